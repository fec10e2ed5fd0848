// Several threads projecting disjoint ranges of one stack at the same time,
// on every runnable target, give the whole-stack bits. CI runs this program
// once under ThreadSanitizer, which reports any data shared between calls.
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "fibre_ranges.h"
#include "input_families.h"
#include "test_bits.h"

using namespace tavrel::detail;

namespace {

constexpr int thread_count = 4;

// 96 x 40 fibres: 60 tiles of 64, so that the threads overlap in time.
constexpr std::int32_t rows = 96;
constexpr std::int32_t columns = 40;

// Lengths where the vector paths change their way: a block of short fibres,
// the first in tiles, and two vectors per block.
const std::int32_t fibre_lengths[] = {3, 9, 17, 40};

// The stack split at random cuts into ranges, thread t projecting ranges t,
// t + thread_count, ... through `project_range`.
template <class ProjectRange>
void project_on_threads(std::vector<double>& stack, std::int32_t d2, std::mt19937_64& bits,
                        ProjectRange project_range) {
    const std::vector<FibreRange> ranges = split_at(std::int64_t{rows} * columns, {}, 5 * thread_count, bits);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t r = static_cast<std::size_t>(t); r < ranges.size(); r += thread_count)
                project_range(stack.data(), d2, ranges[r]);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

TEST(FibreRangeThreads, DisjointRangesOnSeveralThreadsGiveTheWholeStackBits) {
    std::mt19937_64 bits(20261219);
    for (CpuTarget target : all_cpu_targets) {
        if (!is_runnable(target)) continue;
        for (const InputFamily& family : input_families) {
            for (std::int32_t d2 : fibre_lengths) {
                const std::vector<double> stack = family.make(rows, columns, d2, bits());
                const std::vector<double> want = whole_stack_on(target, stack, rows, columns, d2);
                std::vector<double> got = stack;
                project_on_threads(got, d2, bits, [target](double* data, std::int32_t n, const FibreRange& r) {
                    project_fibre_range_on(target, data, rows, columns, n, r.first, r.count);
                });
                ASSERT_TRUE(same_bits(got, want)) << target_name(target) << ", family " << family.name
                                                  << ", d2 = " << d2;
            }
        }
    }
}

// Through the public entry, whose first calls race to choose the target.
TEST(FibreRangeThreads, ThePublicEntryOnSeveralThreadsGivesTheWholeStackBits) {
    std::mt19937_64 bits(5);
    for (std::int32_t d2 : fibre_lengths) {
        const std::vector<double> stack = input_families[0].make(rows, columns, d2, bits());
        std::vector<double> want = stack;
        tavrel::project_fibre_stack(want.data(), rows, columns, d2);
        std::vector<double> got = stack;
        project_on_threads(got, d2, bits, [](double* data, std::int32_t n, const FibreRange& r) {
            tavrel::project_fibre_range(data, rows, columns, n, r.first, r.count);
        });
        ASSERT_TRUE(same_bits(got, want)) << "d2 = " << d2;
    }
}

}  // namespace
