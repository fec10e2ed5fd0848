// The fibres entry in every layout a caller hands it: rows, padded rows, the
// stack's interleaved fibres, reversed strides, every other fibre, a column
// block of a wider matrix. Every fibre must get the bits it gets alone
// (tavrel_project_fibre_stack(fibre, 1, 1, length)), at every length, on
// every input family and every runnable target, and every double between and
// around the fibres must keep its guard value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "guarded_stack.h"
#include "input_families.h"
#include "tavrel.h"
#include "test_bits.h"

using namespace tavrel::detail;

namespace {

constexpr std::uint64_t seed = 28;

// One vector tile is 64 fibres: counts inside one block, one full tile, a
// tile and one fibre, several tiles with a tail.
const std::int64_t fibre_counts[] = {1, 7, 64, 65, 200};

// Many tiles, each prefetching the next, on the families where a tile's
// fibres differ most: normal values, and a NaN that sets fibres aside.
constexpr std::int64_t many_tiles = 1000;
const char* const many_tiles_families[] = {"normal", "nan_in_every_block"};

std::vector<std::int64_t> counts_of(const InputFamily& family) {
    std::vector<std::int64_t> counts(std::begin(fibre_counts), std::end(fibre_counts));
    for (const char* name : many_tiles_families) {
        if (std::string(name) == family.name) counts.push_back(many_tiles);
    }
    return counts;
}

// A layout's strides for count fibres of length values, in doubles.
struct Strides {
    std::int64_t value_stride;
    std::int64_t fibre_stride;
};

struct Layout {
    const char* name;
    Strides (*strides)(std::int64_t count, std::int32_t length);
};

const Layout layouts[] = {
    // A row-major count x length matrix (a column-major length x count one).
    {"rows",
     [](std::int64_t, std::int32_t n) {
         return Strides{1, n};
     }},
    // Rows whose leading dimension is 3 more than their length.
    {"padded_rows",
     [](std::int64_t, std::int32_t n) {
         return Strides{1, n + 3};
     }},
    // The stack's own layout: fibres side by side, each value count apart.
    {"interleaved",
     [](std::int64_t count, std::int32_t) {
         return Strides{count, 1};
     }},
    // The rows of a matrix walked backwards: both strides negative.
    {"reversed_rows",
     [](std::int64_t, std::int32_t n) {
         return Strides{-1, -std::int64_t{n}};
     }},
    // The stack walked backwards: both strides negative.
    {"reversed_interleaved",
     [](std::int64_t count, std::int32_t) {
         return Strides{-count, -1};
     }},
    // Every other fibre of an interleaved stack of 2*count fibres.
    {"every_other_fibre",
     [](std::int64_t count, std::int32_t) {
         return Strides{2 * count, 2};
     }},
    // count columns of a row-major length x (count + 5) matrix.
    {"columns_of_a_wider_matrix",
     [](std::int64_t count, std::int32_t) {
         return Strides{count + 5, 1};
     }},
    // Rows with each row's values in reverse order.
    {"values_reversed",
     [](std::int64_t, std::int32_t n) {
         return Strides{-1, n};
     }},
    // Rows from the last to the first.
    {"fibres_reversed",
     [](std::int64_t, std::int32_t n) {
         return Strides{1, -std::int64_t{n}};
     }},
    // Fibres side by side in reverse order.
    {"interleaved_fibres_reversed",
     [](std::int64_t count, std::int32_t) {
         return Strides{count, -1};
     }},
};

// Fibre i of a family's stack of count fibres (stack order: i + k*count).
std::vector<double> fibre_of(const std::vector<double>& stack, std::int64_t count, std::int32_t length,
                             std::int64_t i) {
    std::vector<double> fibre(static_cast<std::size_t>(length));
    for (std::int32_t k = 0; k < length; ++k) fibre[k] = stack[static_cast<std::size_t>(i + k * count)];
    return fibre;
}

// The count fibres of a family and the bits each gets alone.
struct Fibres {
    std::vector<std::vector<double>> before;
    std::vector<std::vector<double>> alone;
};

Fibres make_fibres(const InputFamily& family, std::int64_t count, std::int32_t length) {
    const std::vector<double> stack = family.make(static_cast<std::int32_t>(count), 1, length, seed);
    Fibres fibres;
    for (std::int64_t i = 0; i < count; ++i) {
        std::vector<double> fibre = fibre_of(stack, count, length, i);
        fibres.before.push_back(fibre);
        // The bits tavrel_project_fibre_stack(fibre, 1, 1, length) gives on
        // every target, from the reference; a vector target on one fibre at
        // a time would cost more under an emulator than the checks.
        project_fibre_stack_on(CpuTarget::scalar, fibre.data(), 1, 1, length);
        fibres.alone.push_back(fibre);
    }
    return fibres;
}

// The fibres placed in a layout inside a buffer that holds guard values
// everywhere else: between the fibres, and GuardedStack::guard_count doubles
// before and after the span they cover.
class LaidOutFibres {
public:
    LaidOutFibres(const std::vector<std::vector<double>>& fibres, std::int32_t length, Strides strides)
        : count_(static_cast<std::int64_t>(fibres.size())), length_(length), strides_(strides) {
        // The lowest and highest offsets from fibre 0's first value.
        const std::int64_t last_fibre = (count_ - 1) * strides.fibre_stride;
        const std::int64_t last_value = (length - 1) * strides.value_stride;
        const std::int64_t lowest =
            std::min<std::int64_t>(last_fibre, 0) + std::min<std::int64_t>(last_value, 0);
        const std::int64_t highest =
            std::max<std::int64_t>(last_fibre, 0) + std::max<std::int64_t>(last_value, 0);
        origin_ = static_cast<std::size_t>(GuardedStack::guard_count - lowest);
        buffer_.assign(static_cast<std::size_t>(highest - lowest + 1) + 2 * GuardedStack::guard_count,
                       GuardedStack::guard);
        is_fibre_value_.assign(buffer_.size(), false);
        for (std::int64_t i = 0; i < count_; ++i) {
            for (std::int32_t k = 0; k < length; ++k) {
                buffer_[place(i, k)] = fibres[i][k];
                is_fibre_value_[place(i, k)] = true;
            }
        }
    }

    // Fibre 0's first value.
    double* data() { return buffer_.data() + origin_; }

    // Empty when every fibre holds `want` and every other double its guard;
    // otherwise names the first fibre or guard that does not.
    std::string differences(const std::vector<std::vector<double>>& want) const {
        for (std::int64_t i = 0; i < count_; ++i) {
            std::vector<double> got(static_cast<std::size_t>(length_));
            for (std::int32_t k = 0; k < length_; ++k) got[k] = buffer_[place(i, k)];
            const ::testing::AssertionResult same = same_bits(got, want[i]);
            if (!same) return "fibre " + std::to_string(i) + ": " + same.message();
        }
        for (std::size_t p = 0; p < buffer_.size(); ++p) {
            if (!is_fibre_value_[p] && bits_of(buffer_[p]) != bits_of(GuardedStack::guard)) {
                std::ostringstream out;
                out << "the guard at buffer position " << p << " (fibre 0 at " << origin_ << ") holds "
                    << buffer_[p];
                return out.str();
            }
        }
        return "";
    }

private:
    std::size_t place(std::int64_t i, std::int32_t k) const {
        return static_cast<std::size_t>(static_cast<std::int64_t>(origin_) + i * strides_.fibre_stride +
                                        k * strides_.value_stride);
    }

    std::int64_t count_;
    std::int32_t length_;
    Strides strides_;
    std::size_t origin_ = 0;
    std::vector<double> buffer_;
    std::vector<bool> is_fibre_value_;
};

// Projects with `project` every layout at every length and count, on the
// families `wanted` (empty: every family), and checks the bits and the
// guards.
template <typename Project>
void check_every_layout(const std::string& path, Project project,
                        const std::vector<std::string>& wanted = {}) {
    for (const InputFamily& family : input_families) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), family.name) == wanted.end()) continue;
        for (std::int32_t length = 1; length <= max_fibre_length; ++length) {
            for (std::int64_t count : counts_of(family)) {
                const Fibres fibres = make_fibres(family, count, length);
                for (const Layout& layout : layouts) {
                    const Strides strides = layout.strides(count, length);
                    LaidOutFibres laid_out(fibres.before, length, strides);
                    project(laid_out.data(), count, length, strides);
                    const std::string differences = laid_out.differences(fibres.alone);
                    ASSERT_EQ(differences, "") << path << ", " << layout.name << ", " << family.name << ", "
                                               << count << " fibres of " << length << " values";
                }
            }
        }
    }
}

class EveryRunnableTarget : public ::testing::TestWithParam<CpuTarget> {};

TEST_P(EveryRunnableTarget, GivesEveryFibreItsLoneBitsInEveryLayout) {
    const CpuTarget target = GetParam();
    check_every_layout(target_name(target),
                       [target](double* data, std::int64_t count, std::int32_t length, Strides s) {
                           project_fibres_on(target, data, count, length, s.value_stride, s.fibre_stride);
                       });
}

// Every target this build holds and this CPU runs, scalar included.
std::vector<CpuTarget> runnable_targets() {
    std::vector<CpuTarget> targets;
    for (CpuTarget target : all_cpu_targets) {
        if (is_runnable(target)) targets.push_back(target);
    }
    return targets;
}

INSTANTIATE_TEST_SUITE_P(Targets, EveryRunnableTarget, ::testing::ValuesIn(runnable_targets()),
                         [](const auto& row) { return std::string(target_name(row.param)); });

// The public entry on the dispatched target, which TAVREL_TARGET chooses:
// CTest runs this test once for each target's name. The test above has
// checked each target on every family; here the families that reach the
// vector path's special cases are enough (ties, a NaN set aside).
TEST(DispatchedTarget, GivesEveryFibreItsLoneBitsInEveryLayout) {
    const char* requested = std::getenv("TAVREL_TARGET");
    std::cout << "[ target   ] TAVREL_TARGET=" << (requested ? requested : "(unset)") << ": "
              << tavrel_target() << "\n";
    check_every_layout(
        "tavrel_project_fibres",
        [](double* data, std::int64_t count, std::int32_t length, Strides s) {
            ASSERT_EQ(tavrel_project_fibres(data, count, length, s.value_stride, s.fibre_stride), TAVREL_OK);
        },
        {"normal", "few_distinct", "nan_in_every_block"});
}

}  // namespace
