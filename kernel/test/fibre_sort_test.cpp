/*
 * Checks the sort behind the fibre projection against a table of small inputs, random fibres and
 * inputs with NaN, and its pivot step on worked arrays. The results are compared bit by bit
 * wherever NaN or the sign of a zero matters, since == cannot tell those apart. The last test uses
 * the sort as a reference: it sorts a copy, takes the threshold from it and expects the projection
 * to give the same bits. Random inputs come from fixed seeds, so a failure repeats.
 */
#include "fibre_sort.h"

#include "fibre_projection.h"
#include "fibre_projection_exact.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_bits.h"

using namespace tavrel::detail;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct SortCase {
    std::string name;
    std::vector<double> input;
    std::vector<double> expected;
};

std::ostream& operator<<(std::ostream& out, const SortCase& c) { return out << c.name; }

// Inputs with NaN pin an exact arrangement, not an ascending one: comparisons with NaN are false,
// so in {1.0, nan, 0.5} the 0.5 never passes the NaN. Zeros of either sign compare equal and keep
// their input order.
const SortCase sort_cases[] = {
    {"empty", {}, {}},
    {"one_value", {7.0}, {7.0}},
    {"two_values_by_insertion", {2.0, 1.0}, {1.0, 2.0}},
    {"three_values_by_insertion", {3.0, 1.0, 2.0}, {1.0, 2.0, 3.0}},
    {"reversed_four_one_partition", {4.0, 3.0, 2.0, 1.0}, {1.0, 2.0, 3.0, 4.0}},
    {"five_equal_values", {5.0, 5.0, 5.0, 5.0, 5.0}, {5.0, 5.0, 5.0, 5.0, 5.0}},
    {"signed_zeros_keep_their_order", {0.0, -0.0, 0.0}, {0.0, -0.0, 0.0}},
    {"signed_zeros_keep_their_order_reversed", {-0.0, 0.0, -0.0}, {-0.0, 0.0, -0.0}},
    {"signed_zeros_behind_a_larger_value", {1.0, -0.0, 0.0}, {-0.0, 0.0, 1.0}},
    {"nan_becomes_the_pivot", {2.0, nan, 1.0, 0.0}, {0.0, nan, 1.0, 2.0}},
    {"nan_first_stays_first", {nan, 3.0, 1.0, 2.0}, {nan, 1.0, 2.0, 3.0}},
    {"nan_last_of_three", {3.0, 1.0, nan}, {1.0, 3.0, nan}},
    {"nan_between_three_stops_insertion", {1.0, nan, 0.5}, {1.0, nan, 0.5}},
    {"nan_between_four_stays", {0.3, nan, 0.2, 0.9}, {0.3, nan, 0.2, 0.9}},
    {"nan_first_of_three", {nan, 2.0, 1.0}, {nan, 1.0, 2.0}},
    {"infinities", {1.0, -INFINITY, INFINITY, 0.0, -1.0}, {-INFINITY, -1.0, 0.0, 1.0, INFINITY}},
};

class SortTable : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortTable, SortsToTheExpectedBits) {
    const SortCase& c = GetParam();
    // Guard values on both sides must survive.
    std::vector<double> buffer(c.input.size() + 2, -123.0);
    std::copy(c.input.begin(), c.input.end(), buffer.begin() + 1);
    // With the empty case the two guards are neighbours, and a count of 0 must leave both alone.
    sort_ascending(buffer.data() + 1, static_cast<std::int32_t>(c.input.size()));
    EXPECT_TRUE(same_bits({buffer.begin() + 1, buffer.end() - 1}, c.expected));
    EXPECT_EQ(bits_of(buffer.front()), bits_of(-123.0));
    EXPECT_EQ(bits_of(buffer.back()), bits_of(-123.0));
}

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SortTable, ::testing::ValuesIn(sort_cases),
                         [](const auto& row) { return row.param.name; });

TEST(MedianOfThree, OrdersThreeValuesAndParksThePivot) {
    std::vector<double> a = {5.0, 1.0, 9.0, 3.0, 7.0};
    // First 5, centre 9 and last 7 are ordered to 5, 7, 9; the median 7 then changes places with
    // the 3 just before the last position.
    EXPECT_EQ(median_of_three(a.data(), 0, 4), 7.0);
    EXPECT_TRUE(same_bits(a, {5.0, 1.0, 3.0, 7.0, 9.0}));
}

TEST(MedianOfThree, UsesTheTruncatedCentreOfAnOffsetRange) {
    // left 2, right 7: centre 4.
    std::vector<double> a = {-9.0, -9.0, 8.0, 1.0, 2.0, 3.0, 4.0, 5.0};
    // The centre is (2 + 7) / 2 = 4, so 8, 2 and 5 are ordered to 2, 5, 8 and the 5 is exchanged
    // with the 4 at index 6.
    EXPECT_EQ(median_of_three(a.data(), 2, 7), 5.0);
    EXPECT_TRUE(same_bits(a, {-9.0, -9.0, 2.0, 1.0, 4.0, 3.0, 5.0, 8.0}));
}

TEST(SortAscending, MatchesStdSortOnRandomFibresOfEveryLength) {
    std::mt19937_64 rng(20261218);
    std::uniform_int_distribution<int> small(-4, 4);  // many ties
    std::normal_distribution<double> normal;
    for (int n = 0; n <= 40; ++n) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<double> a(static_cast<std::size_t>(n));
            // Odd trials draw normal values, even ones small integers.
            for (double& v : a) v = trial % 2 ? normal(rng) : small(rng);
            std::vector<double> expected = a;
            std::sort(expected.begin(), expected.end());
            sort_ascending(a.data(), n);
            ASSERT_EQ(a, expected) << "n = " << n << ", trial " << trial;
        }
    }
}

TEST(SortAscending, KeepsEveryValueWhenNanIsPresent) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> pick(0, 5);
    for (int n = 1; n <= 40; ++n) {
        std::vector<double> a(static_cast<std::size_t>(n));
        for (double& v : a) v = pick(rng) == 0 ? nan : pick(rng);
        std::vector<double> before = a;
        sort_ascending(a.data(), n);
        // Ordering by bits is total even with NaN, which std::sort needs. Sorting both sides this
        // way checks that no value is lost or doubled, not where the NaNs end up.
        auto by_bits = [](double x, double y) { return bits_of(x) < bits_of(y); };
        std::sort(before.begin(), before.end(), by_bits);
        std::sort(a.begin(), a.end(), by_bits);
        ASSERT_TRUE(same_bits(a, before)) << "n = " << n;
    }
}

// A lone fibre of up to 6 values without NaN is sorted for its threshold by
// a network of exchanges, not by the quicksort and the insertion sort:
// every arrangement of values with ties, both zeros, a subnormal, huge
// values and both infinities projects as the fibre sort and the search
// would have it (up to 5 values from ten values, 6 values from seven).
TEST(ShortFibres, ProjectAsTheFibreSortWouldHaveThem) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {-inf, -0.0, 0.0, 0.5, 1.0, 1.7e308, inf, -1.5, 5e-324, 0.25};
    for (int n = 1; n <= 6; ++n) {
        // Ten values at length 6 would make 1,000,000 arrangements; the first seven make 117,649.
        const int kinds = n <= 5 ? static_cast<int>(std::size(values)) : 7;
        int arrangements = 1;
        for (int k = 0; k < n; ++k) arrangements *= kinds;
        for (int a = 0; a < arrangements; ++a) {
            std::vector<double> fibre(static_cast<std::size_t>(n));
            // The digits of a in base kinds pick the values, lowest digit first: with n = 2 and
            // ten kinds, a = 12 gives {0.0, -0.0}.
            for (int k = 0, rest = a; k < n; ++k, rest /= kinds) fibre[k] = values[rest % kinds];
            std::vector<double> sorted = fibre;
            sort_ascending(sorted.data(), n);
            const double tau = simplex_threshold(sorted.data(), n, 1.0);
            std::vector<double> expected(fibre.size());
            // A difference that is NaN, as from inf - inf, fails the comparison and gives 0.0, and
            // no result is -0.0.
            for (int k = 0; k < n; ++k) expected[k] = fibre[k] - tau > 0.0 ? fibre[k] - tau : 0.0;
            std::vector<double> projected(fibre.size());
            project_fibre_into(fibre.data(), 1, projected.data(), 1, n);
            ASSERT_TRUE(same_bits(projected, expected)) << "n = " << n << ", arrangement " << a;
        }
    }
}

}  // namespace
