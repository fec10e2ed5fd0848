/*
 * Checks the in-place projection of fibres onto the unit simplex (no negative values, sum 1) down
 * to the last bit, so a change in the order of the arithmetic can fail a test. Single fibres go
 * through project_one, which surrounds them with guard values, and a table gives their expected
 * results. A larger strided stack is then compared fibre by fibre with project_one, so the table's
 * results carry over to other layouts. The remaining tests cover the limits: refused or empty
 * extents, a null buffer, the longest fibre and random stacks full of special values.
 */
#include "fibre_projection.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_stack.h"
#include "test_bits.h"

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Negative, so it cannot be mistaken for a projected value, which is zero or positive.
constexpr double guard = GuardedStack::guard;

// Runs one fibre through a 1 x 1 x n stack with guard values on both sides;
// fails the test if a guard changed.
std::vector<double> project_one(const std::vector<double>& fibre) {
    // The guarded buffer holds a copy, so the caller's fibre keeps its input values and can be
    // compared or reused afterwards.
    GuardedStack buffer(fibre);
    project_fibre_stack(buffer.data(), 1, 1, static_cast<std::int32_t>(fibre.size()));
    EXPECT_EQ(buffer.changed_guards(), "");
    return buffer.stack();
}

// One row of the table: `expected` has the length of `input`, and its values are compared by bits,
// so 0.0 and -0.0 count as different.
struct FibreCase {
    std::string name;
    std::vector<double> input;
    std::vector<double> expected;
};

// Lets GoogleTest print a failing row by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FibreCase& c) { return out << c.name; }

// Where the expected value is not a short constant it is written as the
// arithmetic the threshold search must perform, step by step.
const double tau_mixed = (((-1.0 + 0.6) + 0.5) + 0.1) / 3.0;   // third step of the search
// The running sum starts at -1 and takes values from the largest down; the search stops once sum /
// count is not below the next value. Here -0.5 / 1 is below 0.3 and -0.2 / 2 is below 0.2, so no
// step stops it and all three values count. The additions keep this order because another one may
// round differently.
const double tau_fifths = (0.2 + ((-1.0 + 0.5) + 0.3)) / 3.0;  // fallback
// -0.6 / 1 and -0.2 / 2 are both below 0.4, so all three values count: tau is about 0.0667 and
// each value ends near 1/3.
const double tau_equal = (0.4 + ((-1.0 + 0.4) + 0.4)) / 3.0;   // fallback
// The quotients 4, 4.5, 4.67 and 4.75 all stay below 5, so the full sum of 24 is divided by 5. The
// double 5.0 - 4.8 is slightly above 0.2, which is why the row does not expect 0.2.
const double tau_fives = 24.0 / 5.0;                           // fallback

// A quotient equal to the next value ends the search: {4, 3, 2, 1} gives 4 - 1 = 3, tau is 3 and
// only the first value stays positive. A value of 1e17 swallows the -1, so tau equals the value
// and the result is 0. NaN rows depend on where the sort leaves the NaN: if the search stops
// before reaching it, the other values project normally and the NaN becomes 0; once it is summed,
// tau is NaN and the whole fibre becomes 0.
const FibreCase fibre_cases[] = {
    {"empty_fibre", {}, {}},
    {"one_value", {0.5}, {1.0}},
    {"one_negative_value", {-3.0}, {1.0}},
    {"one_negative_zero", {-0.0}, {1.0}},
    {"one_value_absorbs_the_radius", {1e17}, {0.0}},
    {"already_on_the_simplex", {0.2, 0.3, 0.5}, {0.2 - tau_fifths, 0.3 - tau_fifths, 0.5 - tau_fifths}},
    {"one_large_value", {10.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},
    {"all_negative_tie_at_first_step", {-1.0, -2.0, -3.0}, {1.0, 0.0, 0.0}},
    {"found_at_third_step", {0.6, 0.5, -0.2, 0.1}, {0.6 - tau_mixed, 0.5 - tau_mixed, 0.0, 0.1 - tau_mixed}},
    {"tie_ends_the_search", {4.0, 3.0, 2.0, 1.0}, {1.0, 0.0, 0.0, 0.0}},
    {"three_equal_values", {0.4, 0.4, 0.4}, {0.4 - tau_equal, 0.4 - tau_equal, 0.4 - tau_equal}},
    {"four_zeros", {0.0, 0.0, 0.0, 0.0}, {0.25, 0.25, 0.25, 0.25}},
    {"five_fives_land_above_a_fifth",
     {5.0, 5.0, 5.0, 5.0, 5.0},
     {5.0 - tau_fives, 5.0 - tau_fives, 5.0 - tau_fives, 5.0 - tau_fives, 5.0 - tau_fives}},
    {"negative_zero_is_stored_as_positive_zero", {1.0, -0.0}, {1.0, 0.0}},
    {"two_negative_zeros", {-0.0, -0.0}, {0.5, 0.5}},
    {"subnormal_is_absorbed", {5e-324, 0.0}, {0.5, 0.5}},
    {"nan_sorted_below_the_sum", {2.0, nan, 1.0, 0.0}, {1.0, 0.0, 0.0, 0.0}},
    {"nan_first_never_summed", {nan, 3.0, 1.0, 2.0}, {0.0, 1.0, 0.0, 0.0}},
    {"nan_summed_zeroes_the_fibre", {1.0, nan, 0.5}, {0.0, 0.0, 0.0}},
    {"nan_first_of_three", {nan, 1.0, 2.0}, {0.0, 0.0, 1.0}},
    {"nan_held_between_values_is_summed", {1.0, nan, 2.0}, {0.0, 0.0, 0.0}},
    {"only_nan", {nan}, {0.0}},
    {"positive_infinity", {inf, 1.0, 2.0}, {0.0, 0.0, 0.0}},
    {"negative_infinity", {2.0, -inf, 1.0}, {1.0, 0.0, 0.0}},
    {"both_infinities", {inf, -inf}, {0.0, 0.0}},
    {"huge_values_absorb_the_radius", {1.7e308, 1.7e308, 0.0, 1.0}, {0.0, 0.0, 0.0, 0.0}},
    {"sum_overflows_to_infinity", {1.7e308, 1.7e308, 1.7e308}, {0.0, 0.0, 0.0}},
};

class FibreTable : public ::testing::TestWithParam<FibreCase> {};

TEST_P(FibreTable, ProjectsToTheExpectedBits) {
    const FibreCase& c = GetParam();
    EXPECT_TRUE(same_bits(project_one(c.input), c.expected));
}

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FibreTable, ::testing::ValuesIn(fibre_cases),
                         [](const auto& row) { return row.param.name; });

// Value k of fibre i lies at i + 6k, so fibre 1 is made of elements 1, 7, 13, 19 and 25.
// Projecting such a fibre within the stack must give the same bits as projecting it alone.
TEST(ProjectFibreStack, ProjectsEachStridedFibreOfA2x3x5Stack) {
    constexpr std::int32_t d0 = 2, d1 = 3, d2 = 5, count = d0 * d1;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // One element more than the 30 of the stack, to hold a guard directly behind the last value.
    std::vector<double> stack(count * d2 + 1);
    for (double& v : stack) v = unit(rng);
    stack.back() = guard;
    // The projection overwrites its input, so the original values are kept to rebuild each fibre
    // later.
    const std::vector<double> before = stack;

    project_fibre_stack(stack.data(), d0, d1, d2);

    for (std::int32_t i = 0; i < count; ++i) {
        std::vector<double> fibre, projected;
        for (std::int32_t k = 0; k < d2; ++k) {
            fibre.push_back(before[i + k * count]);
            projected.push_back(stack[i + k * count]);
        }
        EXPECT_TRUE(same_bits(projected, project_one(fibre))) << "fibre " << i;
        double sum = 0.0;
        for (double v : projected) {
            EXPECT_GE(v, 0.0);
            sum += v;
        }
        // The values are rounded one by one, so their sum is only near 1.
        EXPECT_NEAR(sum, 1.0, 1e-12) << "fibre " << i;
    }
    EXPECT_EQ(bits_of(stack.back()), bits_of(guard));
}

// Fibre 0 is {10, 0} and becomes {1, 0}; fibre 1 is {0.5, 0.5}, already on the simplex with tau 0.
// Swapping the stride and the fibre order would give other values.
TEST(ProjectFibreStack, TakesTheStackAsAFibreStackToo) {
    std::vector<double> values = {10.0, 0.5, 0.0, 0.5};  // two fibres of two
    project_fibre_stack(FibreStack{values.data(), 2, 1, 2});
    EXPECT_TRUE(same_bits(values, {1.0, 0.5, 0.0, 0.5}));
}

TEST(ProjectFibreStack, LeavesEverythingPastTheStackAlone) {
    // The first 2 x 2 x 3 block of a 2 x 2 x 3 x 2 array.
    std::vector<double> values(24, 3.0);
    project_fibre_stack(values.data(), 2, 2, 3);
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Each fibre is three 3.0s, so tau is (9 - 1) / 3. The expected value is written as that
        // subtraction because its bits differ from those of 1.0 / 3.0.
        EXPECT_EQ(bits_of(values[k]), bits_of(k < 12 ? 3.0 - 8.0 / 3.0 : 3.0)) << "value " << k;
    }
}

struct ExtentCase {
    std::string name;
    std::int32_t d0, d1, d2;
};

std::ostream& operator<<(std::ostream& out, const ExtentCase& c) { return out << c.name; }

// Stacks with nothing to project, and stacks the kernel refuses: none may
// touch the buffer (the buffer is larger than any of them could address
// through the 32-bit product of the extents).
const ExtentCase untouched_cases[] = {
    {"empty_third_extent", 2, 2, 0},
    {"no_rows", 0, 3, 4},
    {"no_columns", 3, 0, 4},
    {"third_extent_above_capacity", 1, 1, max_fibre_length + 1},
    {"largest_third_extent", 1, 1, 2147483647},
    {"negative_third_extent", 2, 2, -1},
    {"negative_rows", -1, 2, 3},
    {"negative_columns", 2, -1, 3},
    {"two_negative_extents_with_a_positive_product", -1, -1, 3},
    {"smallest_extents", -2147483647 - 1, -2147483647 - 1, 1},
};

class UntouchedStack : public ::testing::TestWithParam<ExtentCase> {};

// The extents must be checked one by one: -1 x -1 has the product 1, which would pass as one fibre
// of three values if only the product were tested.
TEST_P(UntouchedStack, ReadsAndWritesNothing) {
    const ExtentCase& c = GetParam();
    std::vector<double> buffer(200, guard);
    project_fibre_stack(buffer.data(), c.d0, c.d1, c.d2);
    for (double v : buffer) ASSERT_EQ(bits_of(v), bits_of(guard));
}

INSTANTIATE_TEST_SUITE_P(Cases, UntouchedStack, ::testing::ValuesIn(untouched_cases),
                         [](const auto& row) { return row.param.name; });

TEST(ProjectFibreStack, AcceptsANullBufferWhenThereIsNothingToProject) {
    // Any read or write through the null pointer ends the test program.
    project_fibre_stack(nullptr, 0, 0, 0);
    project_fibre_stack(nullptr, 0, 5, 3);
    project_fibre_stack(nullptr, 4, 4, 0);
    // 65536 x 65536 wraps to 0 in 32 bits; the zero third extent alone already means there is no
    // work.
    project_fibre_stack(nullptr, 65536, 65536, 0);  // 2^32 fibres, none of them has a value
}

// The accepted side of the length limit; one more value is refused in untouched_cases. The largest
// value gives tau = 2 - 1 = 1, so it becomes 1 and the zeros stay 0.
TEST(ProjectFibreStack, ProjectsTheLongestFibre) {
    std::vector<double> fibre(max_fibre_length, 0.0);
    fibre[17] = 2.0;
    std::vector<double> expected(max_fibre_length, 0.0);
    expected[17] = 1.0;
    EXPECT_TRUE(same_bits(project_one(fibre), expected));
}

TEST(ProjectFibreStack, EveryWrittenValueIsPositiveOrPositiveZero) {
    std::mt19937_64 rng(99);
    const double specials[] = {nan, inf, -inf, 0.0, -0.0, 5e-324, -5e-324, 1e308, -1e308, 1.0, 0.5};
    // Serves both as the 3 in 11 chance of a special value and as the index into `specials`, so
    // its upper bound must follow the size of that array.
    std::uniform_int_distribution<int> pick(0, 10);
    std::normal_distribution<double> normal;
    for (int n = 1; n <= max_fibre_length; ++n) {
        std::vector<double> stack(static_cast<std::size_t>(n) * 7);
        for (double& v : stack) v = pick(rng) < 3 ? specials[pick(rng)] : normal(rng);
        // Seven fibres side by side, so consecutive values of a fibre are seven doubles apart, for
        // every length up to the maximum.
        project_fibre_stack(stack.data(), 7, 1, n);
        for (double v : stack) {
            ASSERT_FALSE(std::isnan(v));
            // The sign bit also catches -0.0, which a comparison with 0.0 would let through.
            ASSERT_FALSE(std::signbit(v));
        }
    }
}

}  // namespace
