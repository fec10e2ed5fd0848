// Every compiled CPU target against the exact path, bit for bit, on hard
// fibres and on seeded random stacks, with guard values around every buffer.
// Each test runs once per vector target; a target this CPU cannot run is
// skipped, and the skip message names it.
#include "fibre_projection_targets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "guarded_stack.h"
#include "input_families.h"
#include "seeded_bits.h"
#include "test_bits.h"

using namespace tavrel::detail;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double largest = std::numeric_limits<double>::max();
constexpr double smallest_normal = std::numeric_limits<double>::min();
constexpr double smallest_subnormal = std::numeric_limits<double>::denorm_min();

// Fibre counts around every block width (2 to 16 fibres), a few larger ones
// that leave a tail, counts around one tile of 64 fibres, and several tiles
// (the next one prefetched) with blocks and single fibres after them.
const std::int32_t fibre_counts[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,
                                     14, 15, 16, 17, 31, 33, 63, 64, 70, 127, 128, 129, 203};

// Every fibre length, 1 ... max_fibre_length: each has its own code in the
// vector paths.
std::vector<std::int32_t> fibre_lengths() {
    std::vector<std::int32_t> lengths;
    for (std::int32_t n = 1; n <= max_fibre_length; ++n) lengths.push_back(n);
    return lengths;
}

// `stack` projected by `target`, run inside a buffer with guard values on
// both sides; fails the current test if a guard changed.
std::vector<double> project_on(CpuTarget target, const std::vector<double>& stack, std::int32_t d0,
                               std::int32_t d1, std::int32_t d2) {
    GuardedStack buffer(stack);
    project_fibre_stack_on(target, buffer.data(), d0, d1, d2);
    EXPECT_EQ(buffer.changed_guards(), "") << target_name(target);
    return buffer.stack();
}

std::vector<double> fibre_of(const std::vector<double>& stack, std::int64_t count, std::int32_t d2,
                             std::int64_t i) {
    std::vector<double> fibre;
    for (std::int32_t k = 0; k < d2; ++k) fibre.push_back(stack[static_cast<std::size_t>(i + k * count)]);
    return fibre;
}

// Success when `target` gives the exact path's bits for every fibre of the
// stack; otherwise names the first fibre that differs.
::testing::AssertionResult matches_exact(CpuTarget target, const std::vector<double>& stack, std::int32_t d0,
                                         std::int32_t d1, std::int32_t d2) {
    const std::vector<double> want = project_on(CpuTarget::scalar, stack, d0, d1, d2);
    const std::vector<double> got = project_on(target, stack, d0, d1, d2);
    // The stack as a whole first: cheap, and the usual answer.
    const auto same_value = [](double a, double b) { return bits_of(a) == bits_of(b); };
    if (std::equal(got.begin(), got.end(), want.begin(), same_value)) return ::testing::AssertionSuccess();
    const std::int64_t count = std::int64_t{d0} * d1;
    for (std::int64_t i = 0; i < count; ++i) {
        const ::testing::AssertionResult same =
            same_bits(fibre_of(got, count, d2, i), fibre_of(want, count, d2, i));
        if (!same) {
            return ::testing::AssertionFailure() << d0 << " x " << d1 << " x " << d2 << " stack, fibre " << i
                                                 << " " << describe(fibre_of(stack, count, d2, i)) << "\n"
                                                 << same.message();
        }
    }
    return ::testing::AssertionSuccess();
}

// count fibres, fibre j being `fibre` rotated by j, so that every value of it
// meets every lane position.
std::vector<double> rotated_stack(const std::vector<double>& fibre, std::int32_t count) {
    const std::size_t n = fibre.size();
    std::vector<double> stack(n * static_cast<std::size_t>(count));
    for (std::size_t j = 0; j < static_cast<std::size_t>(count); ++j) {
        for (std::size_t k = 0; k < n; ++k) stack[j + k * count] = fibre[(k + j) % n];
    }
    return stack;
}

struct HardFibre {
    std::string name;
    std::vector<double> values;
};

std::vector<double> long_fibre(double (*value)(int)) {
    std::vector<double> fibre;
    for (int k = 0; k < max_fibre_length; ++k) fibre.push_back(value(k));
    return fibre;
}

const HardFibre hard_fibres[] = {
    {"one_value", {0.5}},
    {"one_value_absorbs_the_radius", {1e17}},
    {"on_the_simplex", {0.2, 0.3, 0.5}},
    {"tie_ends_the_search", {4.0, 3.0, 2.0, 1.0}},
    // The second step's t equals the next value only after rounding; going
    // on past the tie would give a different last bit.
    {"rounded_tie_ends_the_search", {0.7, 2.0 / 3.0, ((-1.0 + 0.7) + 2.0 / 3.0) / 2.0, -5.0}},
    {"tied_maxima", {3.0, 3.0, 1.0, 3.0, 0.5, 3.0}},
    {"all_equal", {5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0}},
    {"zeros_of_both_signs", {0.0, -0.0, 0.0, -0.0, -0.0}},
    {"negative_zeros", {-0.0, -0.0, -0.0}},
    {"zeros_and_ones", {1.0, 0.0, -0.0, 1.0, 0.0, 1.0}},
    {"threshold_zero", {0.5, 0.5, 0.0, -0.0, -1.0}},
    {"positive_infinity", {inf, 1.0, 2.0}},
    {"negative_infinity", {2.0, -inf, 1.0}},
    {"both_infinities", {inf, -inf}},
    {"two_positive_infinities", {inf, inf, 0.0}},
    {"negative_infinities", {-inf, -inf, 0.5, -inf}},
    {"subnormals", {smallest_subnormal, -smallest_subnormal, 0.0, smallest_normal, 1e-310, -0.0}},
    {"only_subnormals", {smallest_subnormal, 2 * smallest_subnormal, smallest_subnormal}},
    {"huge_values_absorb_the_radius", {1.7e308, 1.7e308, 0.0, 1.0}},
    {"sum_overflows", {1.7e308, 1.7e308, 1.7e308}},
    {"largest_of_both_signs", {largest, -largest, 1e308, -1e308}},
    {"long_descending", long_fibre([](int k) { return static_cast<double>(max_fibre_length - k); })},
    {"long_equal", long_fibre([](int) { return 0.025; })},
    {"long_small_integers", long_fibre([](int k) { return static_cast<double>((k * 7) % 3); })},
    {"long_alternating_signs", long_fibre([](int k) { return k % 2 ? -1.0 / (k + 1) : 1.0 / (k + 1); })},
    {"long_one_winner", long_fibre([](int k) { return k == 23 ? 2.0 : -0.0; })},
};

}  // namespace

// Names the target in gtest's messages; found beside CpuTarget by
// argument-dependent lookup.
namespace tavrel::detail {
void PrintTo(CpuTarget target, std::ostream* out) { *out << target_name(target); }
}  // namespace tavrel::detail

namespace {

class EveryTarget : public ::testing::TestWithParam<CpuTarget> {
protected:
    void SetUp() override {
        if (!is_runnable(GetParam()))
            GTEST_SKIP() << target_name(GetParam()) << " cannot run on this CPU or build";
    }
};

TEST_P(EveryTarget, MatchesTheExactPathOnHardFibres) {
    for (const HardFibre& fibre : hard_fibres) {
        const std::int32_t n = static_cast<std::int32_t>(fibre.values.size());
        for (std::int32_t count : fibre_counts) {
            EXPECT_TRUE(matches_exact(GetParam(), rotated_stack(fibre.values, count), count, 1, n))
                << fibre.name;
        }
    }
}

// Fibres of n values whose threshold search ends at a chosen step: `steps`
// leaders (values 0 ... steps-1) and the rest after them. With leaders of 1.0
// the search's t at step l is (l - 1) / l, below the next leader, so the
// search reaches step `steps` and there meets the first value after the
// leaders; steps == n is the fallback. The long fibres' selection of the
// largest values decides the first steps alone and hands the rest to the
// full sort, so these rows cross that boundary at every length.
struct SearchEnd {
    std::string name;
    double (*value)(std::int32_t steps, std::int32_t k);
};

double threshold_at(std::int32_t steps) { return (static_cast<double>(steps) - 1.0) / steps; }

const SearchEnd search_ends[] = {
    {"far_below", [](std::int32_t steps, std::int32_t k) { return k < steps ? 1.0 : -10.0; }},
    {"tied_with_the_threshold",
     [](std::int32_t steps, std::int32_t k) {
         return k < steps ? 1.0 : k == steps ? threshold_at(steps) : -10.0;
     }},
    // Not a tie: the search goes on for one more step.
    {"just_above_the_threshold",
     [](std::int32_t steps, std::int32_t k) {
         return k < steps ? 1.0 : k == steps ? std::nextafter(threshold_at(steps), inf) : -10.0;
     }},
    {"just_below_the_threshold",
     [](std::int32_t steps, std::int32_t k) {
         return k < steps ? 1.0 : k == steps ? std::nextafter(threshold_at(steps), -inf) : -10.0;
     }},
    {"zeros_of_both_signs",
     [](std::int32_t steps, std::int32_t k) { return k < steps ? 1.0
                                                     : k % 2   ? -0.0
                                                               : 0.0; }},
    {"negative_infinities", [](std::int32_t steps, std::int32_t k) { return k < steps ? 1.0 : -inf; }},
    {"infinite_leaders", [](std::int32_t steps, std::int32_t k) { return k < steps ? inf : 0.5; }},
    {"equal_leaders_and_rest", [](std::int32_t steps, std::int32_t k) { return k < steps ? 0.75 : 0.25; }},
};

// `count` fibres of length n from `family`, fibre j ending at step
// steps_of(j) with its values rotated by j, so that the leaders meet every
// position and lane.
template <class StepsOf>
std::vector<double> search_end_stack(const SearchEnd& family, std::int32_t n, std::int32_t count,
                                     StepsOf steps_of) {
    std::vector<double> stack(static_cast<std::size_t>(n) * count);
    for (std::int32_t j = 0; j < count; ++j) {
        for (std::int32_t k = 0; k < n; ++k) {
            stack[static_cast<std::size_t>(j + ((k + j) % n) * count)] = family.value(steps_of(j), k);
        }
    }
    return stack;
}

TEST_P(EveryTarget, MatchesTheExactPathWhereverTheSearchEnds) {
    // A tile and a tail of blocks and single fibres.
    constexpr std::int32_t count = 70;
    for (const SearchEnd& family : search_ends) {
        for (std::int32_t n : fibre_lengths()) {
            // Every lane of a block ends at the same step ...
            for (std::int32_t steps = 1; steps <= n; ++steps) {
                const std::vector<double> stack =
                    search_end_stack(family, n, count, [steps](std::int32_t) { return steps; });
                ASSERT_TRUE(matches_exact(GetParam(), stack, count, 1, n))
                    << family.name << ", step " << steps;
            }
            // ... or neighbouring lanes end at different steps.
            const std::vector<double> mixed =
                search_end_stack(family, n, count, [n](std::int32_t j) { return 1 + (j * 3) % n; });
            ASSERT_TRUE(matches_exact(GetParam(), mixed, count, 1, n)) << family.name << ", mixed steps";
        }
    }
}

// A NaN at every position of every fibre length, in one fibre of a stack
// whose other fibres hold none; the fibre moves through the lanes, blocks,
// the tile and the tail.
TEST_P(EveryTarget, MatchesTheExactPathWithNanInEveryPosition) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    constexpr std::int32_t count = 70;
    for (std::int32_t n : fibre_lengths()) {
        for (std::int32_t position = 0; position < n; ++position) {
            std::vector<double> stack(static_cast<std::size_t>(n) * count);
            for (double& v : stack) v = normal(rng);
            const std::int32_t fibre = (position * 29 + n) % count;
            stack[static_cast<std::size_t>(fibre + position * count)] = nan;
            ASSERT_TRUE(matches_exact(GetParam(), stack, count, 1, n)) << "NaN at " << position;
        }
    }
}

// What a fibre of n values with a NaN holds at value k, given a random value
// `noise` of its own there.
struct NanPattern {
    std::string name;
    double (*value)(std::int32_t n, std::int32_t k, double noise);
};

const double negative_nan = -nan;
const double signalling_nan = std::numeric_limits<double>::signaling_NaN();

const NanPattern nan_patterns[] = {
    {"nan_first", [](std::int32_t, std::int32_t k, double noise) { return k == 0 ? nan : noise; }},
    {"nan_in_the_middle",
     [](std::int32_t n, std::int32_t k, double noise) { return k == n / 2 ? nan : noise; }},
    {"nan_last", [](std::int32_t n, std::int32_t k, double noise) { return k == n - 1 ? nan : noise; }},
    {"nan_beside_positive_infinity",
     [](std::int32_t n, std::int32_t k, double noise) {
         return k == n / 2 ? nan : k == (n / 2 + 1) % n ? inf : noise;
     }},
    {"nan_beside_negative_infinity",
     [](std::int32_t n, std::int32_t k, double noise) {
         return k == n / 2 ? nan : k == (n / 2 + 1) % n ? -inf : noise;
     }},
    // The lane of a fibre set aside is made -inf: here its numbers are too.
    {"nan_among_negative_infinities",
     [](std::int32_t n, std::int32_t k, double) { return k == n / 2 ? nan : -inf; }},
    // A masked fibre (NaN alone): not set aside, its lane writes the exact result.
    {"nan_alone", [](std::int32_t, std::int32_t, double) { return nan; }},
    {"nan_of_other_signs_and_payloads_alone",
     [](std::int32_t, std::int32_t k, double) {
         return k % 3 == 0 ? negative_nan : k % 3 == 1 ? signalling_nan : nan;
     }},
    // The one number decides that the fibre is set aside.
    {"one_number_among_nans",
     [](std::int32_t n, std::int32_t k, double noise) { return k == n - 1 ? noise : nan; }},
    {"several_nans", [](std::int32_t, std::int32_t k, double noise) { return k % 3 == 1 ? nan : noise; }},
    {"nan_of_other_signs_and_payloads",
     [](std::int32_t, std::int32_t k, double noise) {
         return k % 4 == 1 ? negative_nan : k % 4 == 3 ? signalling_nan : noise;
     }},
    {"nan_among_ties", [](std::int32_t n, std::int32_t k, double) { return k == n / 2 ? nan : 0.5; }},
    {"nans_among_small_integers", [](std::int32_t, std::int32_t k,
                                     double) { return k % 4 == 2 ? nan : static_cast<double>((k * 7) % 3); }},
};

// Which fibres j of a stack of `count` hold the pattern; the others hold
// random values.
struct NanLayout {
    std::string name;
    std::int32_t count;
    bool (*holds)(std::int32_t j, std::int32_t count);
};

// One fibre in each group of g, at a place that moves by one from group to
// group: in a block of g fibres one fibre with a NaN, at every lane in turn,
// and every lane of a narrower block too.
template <std::int32_t g>
bool one_in_each_group(std::int32_t j, std::int32_t) {
    return j % g == (j / g) % g;
}

// Counts of one, two or four whole tiles and a short one of 37 fibres; for
// fibres of 1 ... 8 values they leave 1 or 5 fibres after the blocks (of 4,
// 8 or 16 fibres) to the exact path.
const NanLayout nan_layouts[] = {
    // Two whole tiles of 64 fibres set aside at once, a short tile and the
    // exact path's tail.
    {"every_fibre", 2 * 64 + 37, [](std::int32_t, std::int32_t) { return true; }},
    {"every_fibre_of_a_stack_shorter_than_a_block", 3, [](std::int32_t, std::int32_t) { return true; }},
    {"one_in_each_group_of_4", 64 + 37, one_in_each_group<4>},
    {"one_in_each_group_of_8", 64 + 37, one_in_each_group<8>},
    {"one_in_each_group_of_16", 4 * 64 + 37, one_in_each_group<16>},
    // The short tile's end, the last block and the exact path's tail.
    {"last_fibres", 64 + 37, [](std::int32_t j, std::int32_t count) { return j >= count - 13; }},
};

// Fibres with a NaN and a number are set aside, projected by the exact path
// and written after their block or tile; fibres of NaN alone stay in their
// lane. Every pattern, in every layout, at every length.
TEST_P(EveryTarget, SetsAsideEveryFibreWithANan) {
    SeededBits bits(17);
    for (const NanPattern& pattern : nan_patterns) {
        for (const NanLayout& layout : nan_layouts) {
            for (std::int32_t n : fibre_lengths()) {
                const std::int32_t count = layout.count;
                std::vector<double> stack(static_cast<std::size_t>(n) * count);
                for (std::int32_t j = 0; j < count; ++j) {
                    const bool patterned = layout.holds(j, count);
                    for (std::int32_t k = 0; k < n; ++k) {
                        // Uniform in [-1, 1), exact.
                        const double noise = static_cast<double>(bits() >> 11) * 0x1.0p-52 - 1.0;
                        stack[static_cast<std::size_t>(j + k * count)] =
                            patterned ? pattern.value(n, k, noise) : noise;
                    }
                }
                ASSERT_TRUE(matches_exact(GetParam(), stack, count, 1, n))
                    << pattern.name << ", " << layout.name;
            }
        }
    }
}

// The special values whose every arrangement the test below tries at fibre
// lengths shortest ... longest: fewer kinds as fibres grow, so that no
// length takes more than about half a million arrangements.
struct SpecialValues {
    std::int32_t shortest, longest;
    std::vector<double> kinds;
};

const SpecialValues special_values[] = {
    // A NaN among numbers (set aside) or alone (left in its lane), ties,
    // signed zeros, infinities and sums that overflow.
    {1, 6, {nan, -inf, -1.0, -0.0, 0.0, 0.5, 1.0, 1.7e308, inf}},
    // The -inf that a set-aside fibre's lane is made, among real infinities.
    {7, 7, {nan, -inf, 0.0, 1.0, inf}},
    // The longest fibres projected in place.
    {8, 8, {nan, -inf, 0.0, 1.0}},
    // The first fibres in tiles.
    {9, 10, {nan, 0.0, 1.0}},
    // The first fibres with a selection of the largest 8 values. A network
    // or selection that puts a value in the wrong place does so for some
    // fibre of zeros and ones (the 0-1 principle), and the search then adds
    // a different count of ones; from 8 ones on it runs past the selection's
    // steps into the full sort.
    {11, 14, {0.0, 1.0}},
};

// Every arrangement of special values at every fibre length up to 14. It
// stops there to stay within a few seconds in the sanitizer build: even of
// two kinds the arrangements double with each further value, and 15 ... 17
// values (the last fibres with two vectors per block and the first with one)
// would add two thirds again to the values it projects. The search's ends at
// every step of every length are tried by
// MatchesTheExactPathWhereverTheSearchEnds. Each stack holds every
// arrangement of its length once, then again shifted by a few fibres, so that
// each one meets several lanes.
TEST_P(EveryTarget, MatchesTheExactPathOnEveryArrangementOfSpecialValues) {
    for (const SpecialValues& row : special_values) {
        const std::int32_t kinds = static_cast<std::int32_t>(row.kinds.size());
        for (std::int32_t n = row.shortest; n <= row.longest; ++n) {
            std::int32_t arrangements = 1;
            for (std::int32_t k = 0; k < n; ++k) arrangements *= kinds;
            for (std::int32_t shift : {0, 1, 3}) {
                const std::int32_t count = arrangements + shift;
                std::vector<double> stack(static_cast<std::size_t>(n) * count);
                for (std::int32_t j = 0; j < count; ++j) {
                    std::int32_t digits = (j + arrangements - shift) % arrangements;
                    for (std::int32_t k = 0; k < n; ++k, digits /= kinds)
                        stack[static_cast<std::size_t>(j + k * count)] = row.kinds[digits % kinds];
                }
                ASSERT_TRUE(matches_exact(GetParam(), stack, count, 1, n)) << n << " values, shift " << shift;
            }
        }
    }
}

TEST_P(EveryTarget, MatchesTheExactPathForEveryLengthAndCount) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    for (std::int32_t n = 0; n <= max_fibre_length; ++n) {
        for (std::int32_t count : fibre_counts) {
            std::vector<double> stack(static_cast<std::size_t>(n) * count);
            for (double& v : stack) v = normal(rng);
            ASSERT_TRUE(matches_exact(GetParam(), stack, count, 1, n));
        }
    }
}

TEST_P(EveryTarget, MatchesTheExactPathOnStacksOfSeveralColumns) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (std::int32_t n : {1, 3, 10, 40}) {
        for (const auto& [d0, d1] :
             {std::pair{3, 11}, std::pair{7, 5}, std::pair{64, 64}, std::pair{1, 17}}) {
            std::vector<double> stack(static_cast<std::size_t>(d0) * d1 * n);
            for (double& v : stack) v = unit(rng);
            ASSERT_TRUE(matches_exact(GetParam(), stack, d0, d1, n));
        }
    }
}

struct RandomFamily {
    std::string name;
    double (*draw)(std::mt19937_64&);
};

double draw_special(std::mt19937_64& rng, bool with_nan) {
    static const double specials[] = {
        inf,     -inf, 0.0, -0.0, smallest_subnormal, -smallest_subnormal, smallest_normal, 1e308, -1e308,
        largest, 1.0,  0.5, nan};
    const std::size_t choices = sizeof specials / sizeof specials[0] - (with_nan ? 0 : 1);
    return specials[std::uniform_int_distribution<std::size_t>(0, choices - 1)(rng)];
}

const RandomFamily random_families[] = {
    {"normal", [](std::mt19937_64& rng) { return std::normal_distribution<double>()(rng); }},
    {"uniform", [](std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }},
    {"small_integers",
     [](std::mt19937_64& rng) {
         return static_cast<double>(std::uniform_int_distribution<int>(-2, 3)(rng));
     }},
    {"zeros_and_ones",
     [](std::mt19937_64& rng) { return std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 1.0 : -0.0; }},
    {"wide_magnitudes",
     [](std::mt19937_64& rng) {
         return std::ldexp(std::normal_distribution<double>()(rng),
                           std::uniform_int_distribution<int>(-1070, 1020)(rng));
     }},
    {"specials_without_nan",
     [](std::mt19937_64& rng) {
         return std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? draw_special(rng, false)
                                                                   : std::normal_distribution<double>()(rng);
     }},
    {"rare_specials_with_nan",
     [](std::mt19937_64& rng) {
         return std::uniform_int_distribution<int>(0, 99)(rng) == 0 ? draw_special(rng, true)
                                                                    : std::normal_distribution<double>()(rng);
     }},
    // Several NaNs in most long fibres, among ties: NaN pivots, NaNs that
    // meet in a partition, and the highest NaN anywhere.
    {"nan_among_ties",
     [](std::mt19937_64& rng) {
         return std::uniform_int_distribution<int>(0, 4)(rng) == 0
                    ? nan
                    : static_cast<double>(std::uniform_int_distribution<int>(-2, 3)(rng));
     }},
    {"half_nan",
     [](std::mt19937_64& rng) {
         return std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? nan
                                                                   : std::normal_distribution<double>()(rng);
     }},
};

TEST_P(EveryTarget, MatchesTheExactPathOnRandomStacks) {
    for (const RandomFamily& family : random_families) {
        std::mt19937_64 rng(2024);
        for (std::int32_t n : fibre_lengths()) {
            constexpr std::int32_t d0 = 37, d1 = 3;
            std::vector<double> stack(static_cast<std::size_t>(d0) * d1 * n);
            for (double& v : stack) v = family.draw(rng);
            EXPECT_TRUE(matches_exact(GetParam(), stack, d0, d1, n)) << family.name;
        }
    }
}

// The benchmark's named input families (nearly equal values, values nearly
// or exactly on the simplex, sorted fibres, ties, a NaN fibre in every block,
// ...) at every length, each count of fibres a new stack.
TEST_P(EveryTarget, MatchesTheExactPathOnEveryInputFamily) {
    constexpr std::uint64_t seed = 31;
    for (const InputFamily& family : input_families) {
        for (std::int32_t n : fibre_lengths()) {
            for (std::int32_t count : fibre_counts) {
                ASSERT_TRUE(matches_exact(GetParam(), family.make(count, 1, n, seed), count, 1, n))
                    << family.name;
            }
        }
    }
}

// Runs of fibres from two families in turn along one stack: long runs of
// fibres whose search goes past the selection send the tiles after them
// straight to the full sort, and the runs of other fibres after them (normal
// ones, NaN among them) are then projected on the full sort, until a tile
// tries the selection again. The runs are as long as several of those spells.
TEST_P(EveryTarget, MatchesTheExactPathWhereTheFamilyChangesAlongTheStack) {
    constexpr std::uint64_t seed = 37;
    constexpr std::int32_t count = 64 * 100;
    constexpr std::int32_t run = 64 * 23 + 5;
    const std::pair<const char*, const char*> pairs[] = {{"nearly_equal", "normal"},
                                                         {"on_the_simplex", "nan_in_every_block"},
                                                         {"nan_in_every_block", "few_distinct"}};
    const auto family_named = [](const char* name) {
        for (const InputFamily& family : input_families) {
            if (std::string(family.name) == name) return family.make;
        }
        return input_families[0].make;
    };
    for (const auto& [first, second] : pairs) {
        for (std::int32_t n : fibre_lengths()) {
            const std::vector<double> a = family_named(first)(count, 1, n, seed);
            const std::vector<double> b = family_named(second)(count, 1, n, seed + 1);
            std::vector<double> stack = a;
            for (std::int64_t i = 0; i < count; ++i) {
                if ((i / run) % 2 == 0) continue;
                for (std::int32_t k = 0; k < n; ++k) stack[i + k * count] = b[i + k * count];
            }
            ASSERT_TRUE(matches_exact(GetParam(), stack, count, 1, n)) << first << " then " << second;
        }
    }
}

// Stacks of short fibres with enough values (2^18) that their blocks
// prefetch the rows a few tiles ahead, and stacks just short of that: the
// blocks whose rows ahead are prefetched, the last ones, whose are not, and
// the fibres after the last whole block.
TEST_P(EveryTarget, MatchesTheExactPathOnLargeStacksOfShortFibres) {
    constexpr std::uint64_t seed = 41;
    constexpr std::int64_t prefetched_values = std::int64_t{1} << 18;
    for (const InputFamily& family : input_families) {
        const std::string name = family.name;
        if (name != "normal" && name != "nan_in_every_block") continue;
        for (std::int32_t n : {1, 2, 3, 5, 8}) {
            const auto fewest = static_cast<std::int32_t>((prefetched_values + n - 1) / n);
            for (std::int32_t count : {fewest - 1, fewest + 37}) {
                ASSERT_TRUE(matches_exact(GetParam(), family.make(count, 1, n, seed), count, 1, n))
                    << family.name << ", " << count << " fibres of " << n << " values";
            }
        }
    }
}

// The refusals of project_fibre_stack hold on every target.
TEST_P(EveryTarget, TouchesNothingOfAStackItRefuses) {
    std::vector<double> buffer(64, GuardedStack::guard);
    project_fibre_stack_on(GetParam(), buffer.data(), 4, 4, max_fibre_length + 1);
    project_fibre_stack_on(GetParam(), buffer.data(), -4, 4, 3);
    project_fibre_stack_on(GetParam(), buffer.data(), 4, 4, 0);
    for (double v : buffer) ASSERT_EQ(bits_of(v), bits_of(GuardedStack::guard));
}

// The vector targets of this build's architecture; those of another one
// could not run on any CPU this build runs on.
std::vector<CpuTarget> vector_targets() {
    std::vector<CpuTarget> targets;
    for (CpuTarget target : all_cpu_targets) {
        if (target != CpuTarget::scalar && is_compiled(target)) targets.push_back(target);
    }
    return targets;
}

// A build for an architecture without vector targets has none to run.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryTarget);
INSTANTIATE_TEST_SUITE_P(Targets, EveryTarget, ::testing::ValuesIn(vector_targets()),
                         [](const auto& row) { return std::string(target_name(row.param)); });

TEST(Dispatch, UsesARunnableTarget) {
    for (CpuTarget target : all_cpu_targets) {
        std::cout << "[ target   ] " << target_name(target)
                  << (is_compiled(target) ? " compiled" : " not compiled")
                  << (is_runnable(target) ? ", runnable" : ", not runnable") << "\n";
    }
    std::cout << "[ target   ] project_fibre_stack uses " << target_name(dispatched_target()) << "\n";
    EXPECT_TRUE(is_runnable(dispatched_target()));
    EXPECT_TRUE(is_runnable(CpuTarget::scalar));
}

// SSE2 is the x86-64 baseline and NEON the AArch64 one: every build for
// either architecture holds its baseline target, every CPU of it runs it, and
// so the dispatch never settles for the exact path. A build that lost its
// vector targets fails here instead of skipping every test above.
void expect_baseline_target(CpuTarget baseline) {
    EXPECT_TRUE(is_compiled(baseline));
    EXPECT_TRUE(is_runnable(baseline));
    EXPECT_NE(requested_target(nullptr), CpuTarget::scalar);
}

TEST(Dispatch, HoldsTheSse2TargetOnX86_64) {
#if TAVREL_ON_X86_64
    expect_baseline_target(CpuTarget::sse2);
#else
    GTEST_SKIP() << "not an x86-64 build";
#endif
}

TEST(Dispatch, HoldsTheNeonTargetOnAArch64) {
#if TAVREL_ON_AARCH64
    expect_baseline_target(CpuTarget::neon);
#else
    GTEST_SKIP() << "not an AArch64 build";
#endif
}

TEST(Dispatch, ReadsEachTargetsName) {
    for (CpuTarget target : all_cpu_targets) {
        CpuTarget read = CpuTarget::scalar;
        EXPECT_TRUE(target_from_name(target_name(target), read)) << target_name(target);
        EXPECT_EQ(read, target);
    }
    CpuTarget read = CpuTarget::scalar;
    EXPECT_TRUE(target_from_name("AVX512", read));
    EXPECT_EQ(read, CpuTarget::avx512);
    EXPECT_TRUE(target_from_name("Sse2", read));
    EXPECT_EQ(read, CpuTarget::sse2);
}

TEST(Dispatch, RefusesNamesOfNoTarget) {
    // Near misses on either side of a name, the internal name of the scalar
    // target before it was renamed, and names of features that no target is.
    for (const char* name :
         {"", "avx", "avx5120", "avx2 ", " avx2", "sse", "neon64", "exact", "fma", "auto"}) {
        CpuTarget read = CpuTarget::avx2;
        EXPECT_FALSE(target_from_name(name, read)) << '"' << name << '"';
        EXPECT_EQ(read, CpuTarget::avx2) << '"' << name << '"';
    }
    CpuTarget read = CpuTarget::avx2;
    EXPECT_FALSE(target_from_name(nullptr, read));
}

// TAVREL_TARGET picks a runnable target, and anything else falls back to the
// widest runnable one.
TEST(Dispatch, TakesTheRequestedTargetWhenItIsRunnable) {
    const CpuTarget widest = requested_target(nullptr);
    EXPECT_TRUE(is_runnable(widest));
    for (CpuTarget target : all_cpu_targets) {
        const CpuTarget got = requested_target(target_name(target));
        EXPECT_EQ(got, is_runnable(target) ? target : widest) << target_name(target);
    }
    for (const char* name : {"", "unknown", "exact", "avx1024"})
        EXPECT_EQ(requested_target(name), widest) << name;
    EXPECT_EQ(requested_target("SCALAR"), CpuTarget::scalar);
}

// CTest runs this test in processes of their own with TAVREL_TARGET set to
// each name (kernel/CMakeLists.txt); in the others it is usually unset.
TEST(Dispatch, FollowsTavrelTarget) {
    const char* requested = std::getenv("TAVREL_TARGET");
    std::cout << "[ target   ] TAVREL_TARGET=" << (requested ? requested : "(unset)") << ": "
              << target_name(dispatched_target()) << "\n";
    EXPECT_EQ(dispatched_target(), requested_target(requested));
    EXPECT_STREQ(tavrel_target(), target_name(requested_target(requested)));
    CpuTarget named = CpuTarget::scalar;
    if (target_from_name(requested, named) && is_runnable(named)) {
        EXPECT_EQ(dispatched_target(), named);
    }
}

// The widest target the CPU runs, by the targets' widths: AVX-512 over AVX2
// over SSE2 on x86-64, NEON on AArch64, the exact path elsewhere.
CpuTarget widest_target_by_width() {
    for (CpuTarget target : {CpuTarget::avx512, CpuTarget::avx2, CpuTarget::sse2, CpuTarget::neon}) {
        if (is_runnable(target)) return target;
    }
    return CpuTarget::scalar;
}

// Without TAVREL_TARGET, or with a name that picks nothing, the entries run
// the widest target: CTest runs this test once with the variable unset.
TEST(Dispatch, DefaultsToTheWidestRunnableTarget) {
    const CpuTarget widest = widest_target_by_width();
    EXPECT_EQ(requested_target(nullptr), widest) << target_name(requested_target(nullptr));
    EXPECT_EQ(requested_target(""), widest);
    EXPECT_EQ(requested_target("no_such_target"), widest);
    if (std::getenv("TAVREL_TARGET") == nullptr) {
        EXPECT_STREQ(tavrel_target(), target_name(widest));
        EXPECT_EQ(dispatched_target(), widest);
    }
}

// Sets an environment variable, on POSIX and on Windows.
void set_variable(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

void unset_variable(const char* name) {
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// TAVREL_TARGET is read on the first call and kept: a change after it, to a
// target that would otherwise be picked, changes nothing.
TEST(Dispatch, ReadsTavrelTargetOnce) {
    const char* before = std::getenv("TAVREL_TARGET");
    const std::string kept = before ? before : "";
    const std::string first = tavrel_target();
    const CpuTarget other = dispatched_target() == CpuTarget::scalar ? widest_target_by_width() : CpuTarget::scalar;
    if (other == dispatched_target()) GTEST_SKIP() << "this build runs one target only";
    set_variable("TAVREL_TARGET", target_name(other));
    EXPECT_EQ(requested_target(std::getenv("TAVREL_TARGET")), other);
    EXPECT_STREQ(tavrel_target(), first.c_str());
    EXPECT_STREQ(target_name(dispatched_target()), first.c_str());
    if (before) {
        set_variable("TAVREL_TARGET", kept.c_str());
    } else {
        unset_variable("TAVREL_TARGET");
    }
}

TEST(Dispatch, ProjectFibreStackMatchesTheExactPath) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::vector<double> stack(static_cast<std::size_t>(33) * 10);
    for (double& v : stack) v = normal(rng);
    std::vector<double> exact = stack;
    project_fibre_stack(stack.data(), 33, 1, 10);
    project_fibre_stack_exact(exact.data(), 33, 1, 10);
    EXPECT_TRUE(same_bits(stack, exact));
}

}  // namespace
