// project_fibre_range against the whole-stack call, bit for bit, on every
// runnable target: every fibre length, every input family, splits that cut
// vector blocks and tiles anywhere, ranges of one fibre and empty ones, with
// guard values around the stack; and the ranges it refuses.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "fibre_ranges.h"
#include "input_families.h"
#include "test_bits.h"

using namespace tavrel::detail;

namespace {

constexpr double guard = -777.25;
constexpr std::size_t guard_count = 16;

// 7 x 29 = 203 fibres: three tiles of 64 and a tail of 11, which ends in a
// partial block on every target.
constexpr std::int32_t rows = 7;
constexpr std::int32_t columns = 29;
constexpr std::int64_t fibres = std::int64_t{rows} * columns;

// Cuts at the edges of vector blocks (2, 4, 8 and 16 fibres) and of tiles
// (64), one either side of them, and inside the tail.
const std::vector<std::int64_t> edge_cuts = {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 192, 193, 202};

// Every fibre alone, the edges, and random cuts: few (long ranges) and many
// (short ones, some empty).
std::vector<std::vector<FibreRange>> splits(std::mt19937_64& bits) {
    std::vector<std::int64_t> every_fibre;
    for (std::int64_t i = 1; i < fibres; ++i) every_fibre.push_back(i);
    return {split_at(fibres, every_fibre, 0, bits), split_at(fibres, edge_cuts, 0, bits),
            split_at(fibres, {}, 3, bits), split_at(fibres, {}, 40, bits), split_at(fibres, {}, 300, bits)};
}

std::vector<CpuTarget> runnable_targets() {
    std::vector<CpuTarget> targets;
    for (CpuTarget target : all_cpu_targets) {
        if (is_runnable(target)) targets.push_back(target);
    }
    return targets;
}

// The stack projected range by range, in the given order, through `project`
// (a target's range entry), inside guard values that must stay as they were.
template <class Project>
std::vector<double> by_ranges(const std::vector<double>& stack, std::vector<FibreRange> ranges,
                              std::mt19937_64& bits, std::int32_t d2, Project project) {
    std::shuffle(ranges.begin(), ranges.end(), bits);
    std::vector<double> buffer(stack.size() + 2 * guard_count, guard);
    std::copy(stack.begin(), stack.end(), buffer.begin() + guard_count);
    for (const FibreRange& range : ranges) project(buffer.data() + guard_count, rows, columns, d2, range);
    for (std::size_t k = 0; k < guard_count; ++k) {
        EXPECT_EQ(bits_of(buffer[k]), bits_of(guard)) << "guard before the stack";
        EXPECT_EQ(bits_of(buffer[buffer.size() - 1 - k]), bits_of(guard)) << "guard after the stack";
    }
    return {buffer.begin() + guard_count, buffer.end() - guard_count};
}

TEST(FibreRange, EverySplitGivesTheWholeStackBitsOnEveryTarget) {
    std::mt19937_64 bits(20261219);
    for (CpuTarget target : runnable_targets()) {
        for (const InputFamily& family : input_families) {
            for (std::int32_t d2 = 1; d2 <= max_fibre_length; ++d2) {
                const std::vector<double> stack = family.make(rows, columns, d2, bits());
                const std::vector<double> want = whole_stack_on(target, stack, rows, columns, d2);
                for (const std::vector<FibreRange>& ranges : splits(bits)) {
                    const std::vector<double> got =
                        by_ranges(stack, ranges, bits, d2,
                                  [target](double* data, std::int32_t d0, std::int32_t d1, std::int32_t n,
                                           const FibreRange& r) {
                                      project_fibre_range_on(target, data, d0, d1, n, r.first, r.count);
                                  });
                    ASSERT_TRUE(same_bits(got, want)) << target_name(target) << ", family " << family.name
                                                      << ", d2 = " << d2 << ", " << ranges.size() << " ranges";
                }
            }
        }
    }
}

// The public entry runs the dispatched target.
TEST(FibreRange, ThePublicEntryGivesTheWholeStackBits) {
    std::mt19937_64 bits(7);
    for (std::int32_t d2 = 1; d2 <= max_fibre_length; ++d2) {
        const std::vector<double> stack = input_families[0].make(rows, columns, d2, bits());
        std::vector<double> want = stack;
        tavrel::project_fibre_stack(want.data(), rows, columns, d2);
        const std::vector<double> got =
            by_ranges(stack, split_at(fibres, edge_cuts, 20, bits), bits, d2,
                      [](double* data, std::int32_t d0, std::int32_t d1, std::int32_t n, const FibreRange& r) {
                          tavrel::project_fibre_range(data, d0, d1, n, r.first, r.count);
                      });
        ASSERT_TRUE(same_bits(got, want)) << "d2 = " << d2;
    }
}

// One range alone: its fibres get the whole-stack bits and every other value
// keeps its own.
TEST(FibreRange, TouchesOnlyTheFibresOfTheRange) {
    std::mt19937_64 bits(11);
    const std::int32_t d2 = 13;
    const std::vector<double> stack = input_families[0].make(rows, columns, d2, bits());
    for (CpuTarget target : runnable_targets()) {
        const std::vector<double> projected = whole_stack_on(target, stack, rows, columns, d2);
        for (const FibreRange& range : split_at(fibres, edge_cuts, 10, bits)) {
            std::vector<double> got = stack;
            project_fibre_range_on(target, got.data(), rows, columns, d2, range.first, range.count);
            for (std::size_t k = 0; k < stack.size(); ++k) {
                const std::int64_t fibre = static_cast<std::int64_t>(k) % fibres;
                const bool inside = fibre >= range.first && fibre < range.first + range.count;
                ASSERT_EQ(bits_of(got[k]), bits_of(inside ? projected[k] : stack[k]))
                    << target_name(target) << ", range [" << range.first << ", +" << range.count << "), value "
                    << k;
            }
        }
    }
}

struct RefusedRange {
    std::string name;
    std::int32_t d0, d1, d2;
    std::int64_t first, count;
};

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

const RefusedRange refused_ranges[] = {
    {"negative_first", rows, columns, 5, -1, 2},
    {"negative_count", rows, columns, 5, 3, -1},
    {"past_the_last_fibre", rows, columns, 5, fibres - 2, 3},
    {"first_past_the_stack", rows, columns, 5, fibres + 1, 0},
    {"count_that_overflows_the_end", rows, columns, 5, 2, int64_max},
    {"first_at_the_largest_index", rows, columns, 5, int64_max, 1},
    {"negative_row_extent", -rows, columns, 5, 0, 1},
    {"negative_fibre_length", rows, columns, -5, 0, 1},
    {"fibre_too_long", rows, columns, max_fibre_length + 1, 0, 1},
};

TEST(FibreRange, TouchesNothingOfARangeItRefuses) {
    for (const RefusedRange& c : refused_ranges) {
        // The buffer holds the largest stack of the table.
        std::vector<double> buffer(static_cast<std::size_t>(fibres) * (max_fibre_length + 1), guard);
        tavrel::project_fibre_range(buffer.data(), c.d0, c.d1, c.d2, c.first, c.count);
        for (CpuTarget target : runnable_targets()) {
            project_fibre_range_on(target, buffer.data(), c.d0, c.d1, c.d2, c.first, c.count);
        }
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](double v) { return bits_of(v) == bits_of(guard); }))
            << c.name;
    }
}

}  // namespace
