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
    sort_ascending(buffer.data() + 1, static_cast<std::int32_t>(c.input.size()));
    EXPECT_TRUE(same_bits({buffer.begin() + 1, buffer.end() - 1}, c.expected));
    EXPECT_EQ(bits_of(buffer.front()), bits_of(-123.0));
    EXPECT_EQ(bits_of(buffer.back()), bits_of(-123.0));
}

INSTANTIATE_TEST_SUITE_P(Cases, SortTable, ::testing::ValuesIn(sort_cases),
                         [](const auto& row) { return row.param.name; });

TEST(MedianOfThree, OrdersThreeValuesAndParksThePivot) {
    std::vector<double> a = {5.0, 1.0, 9.0, 3.0, 7.0};
    EXPECT_EQ(median_of_three(a.data(), 0, 4), 7.0);
    EXPECT_TRUE(same_bits(a, {5.0, 1.0, 3.0, 7.0, 9.0}));
}

TEST(MedianOfThree, UsesTheTruncatedCentreOfAnOffsetRange) {
    // left 2, right 7: centre 4.
    std::vector<double> a = {-9.0, -9.0, 8.0, 1.0, 2.0, 3.0, 4.0, 5.0};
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
        auto by_bits = [](double x, double y) { return bits_of(x) < bits_of(y); };
        std::sort(before.begin(), before.end(), by_bits);
        std::sort(a.begin(), a.end(), by_bits);
        ASSERT_TRUE(same_bits(a, before)) << "n = " << n;
    }
}

// project_fibre_lazily against project_fibre, bit for bit, at every length:
// fibres of few distinct values (ties, signed zeros, infinities, sums that
// overflow) with none, one or several NaNs, and normal random ones. The lazy
// sort stops where the search ends, so these fibres end it at every depth,
// on a NaN summed or met, and in the fallback.
TEST(ProjectFibreLazily, GivesTheExactBits) {
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::infinity(),
                               -1.0,
                               -0.0,
                               0.0,
                               0.25,
                               0.5,
                               1.0,
                               1.7e308,
                               std::numeric_limits<double>::infinity()};
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> special(0, sizeof specials / sizeof specials[0] - 1);
    for (std::int32_t n = 1; n <= max_fibre_length; ++n) {
        std::uniform_int_distribution<std::int32_t> position(0, n - 1);
        for (int trial = 0; trial < 3000; ++trial) {
            std::vector<double> fibre(static_cast<std::size_t>(n));
            const int kind = trial % 3;
            for (double& v : fibre) v = kind == 0 ? specials[special(rng)] : normal(rng);
            // Normal fibres with one NaN, or with two of them, in turn.
            if (kind == 2 || trial % 6 == 1) fibre[position(rng)] = std::numeric_limits<double>::quiet_NaN();
            if (kind == 2 && trial % 2 == 0) fibre[position(rng)] = std::numeric_limits<double>::quiet_NaN();
            std::vector<double> exact = fibre;
            project_fibre(exact.data(), 1, n);
            std::vector<double> lazily = fibre;
            project_fibre_lazily(lazily.data(), 1, n);
            ASSERT_TRUE(same_bits(lazily, exact)) << n << " values: " << describe(fibre);
        }
    }
}

// partition_range_by_lists against partition_range: the same pivot place and
// the same bits everywhere, on ranges of every length at an offset inside a
// larger buffer, of values with many ties, signed zeros, infinities and
// NaNs (as the pivot too), and of normal random values.
TEST(PartitionRangeByLists, MatchesPartitionRange) {
    const double specials[] = {nan, -std::numeric_limits<double>::infinity(), -1.0, -0.0, 0.0, 0.5,
                               1.0, std::numeric_limits<double>::infinity()};
    std::mt19937_64 rng(29);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> special(0, sizeof specials / sizeof specials[0] - 1);
    for (std::int32_t length = 4; length <= max_sorted_range; ++length) {
        for (int trial = 0; trial < 2000; ++trial) {
            const std::int32_t left = trial % 3;
            std::vector<double> buffer(static_cast<std::size_t>(left + length + 2), -123.0);
            for (std::int32_t k = left; k < left + length; ++k)
                buffer[static_cast<std::size_t>(k)] = trial % 4 == 0 ? normal(rng) : specials[special(rng)];
            std::vector<double> by_scans = buffer;
            const std::int32_t i = partition_range(by_scans.data(), left, left + length - 1);
            std::vector<double> by_lists = buffer;
            ASSERT_EQ(partition_range_by_lists(by_lists.data(), left, left + length - 1), i)
                << describe(buffer);
            ASSERT_TRUE(same_bits(by_lists, by_scans)) << describe(buffer);
        }
    }
}

}  // namespace
