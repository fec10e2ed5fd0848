// The C entries of tavrel.h: each refusal's code with the data untouched
// (guard values), the cases with nothing to do, the same bits as the C++
// entries, and the version.
#include "tavrel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "input_families.h"
#include "tavrel/version.h"
#include "test_bits.h"

namespace {

constexpr double guard = -777.25;
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
// Where the range entry's arguments are those of the whole stack.
constexpr std::int64_t whole = -2;

struct Call {
    std::string name;
    std::int32_t d0, d1, d2;
    std::int64_t first, count;  // whole: the stack entry, not the range entry
    bool null_data;
    int code;
};

// 6 x 5 fibres of 4 values fit the buffer of every call that is not refused
// for its extents.
const Call calls[] = {
    {"negative_rows", -1, 5, 4, whole, whole, false, TAVREL_ERROR_NEGATIVE_EXTENT},
    {"negative_columns", 6, int32_min, 4, whole, whole, false, TAVREL_ERROR_NEGATIVE_EXTENT},
    {"negative_fibre_length", 6, 5, -4, whole, whole, false, TAVREL_ERROR_NEGATIVE_EXTENT},
    {"negative_extent_before_length", -6, 5, 41, whole, whole, false, TAVREL_ERROR_NEGATIVE_EXTENT},
    {"fibre_one_too_long", 6, 5, TAVREL_MAX_FIBRE_LENGTH + 1, whole, whole, false, TAVREL_ERROR_FIBRE_TOO_LONG},
    {"largest_fibre_length", 6, 5, int32_max, whole, whole, false, TAVREL_ERROR_FIBRE_TOO_LONG},
    {"null_data", 6, 5, 4, whole, whole, true, TAVREL_ERROR_NULL_DATA},
    {"range_negative_rows", -1, 5, 4, 0, 1, false, TAVREL_ERROR_NEGATIVE_EXTENT},
    {"range_fibre_too_long", 6, 5, 41, 0, 1, false, TAVREL_ERROR_FIBRE_TOO_LONG},
    {"range_negative_first", 6, 5, 4, -1, 1, false, TAVREL_ERROR_RANGE_OUTSIDE_STACK},
    {"range_negative_count", 6, 5, 4, 0, -1, false, TAVREL_ERROR_RANGE_OUTSIDE_STACK},
    {"range_past_the_end", 6, 5, 4, 29, 2, false, TAVREL_ERROR_RANGE_OUTSIDE_STACK},
    {"empty_range_past_the_end", 6, 5, 4, 31, 0, false, TAVREL_ERROR_RANGE_OUTSIDE_STACK},
    {"range_count_overflows", 6, 5, 4, 1, int64_max, false, TAVREL_ERROR_RANGE_OUTSIDE_STACK},
    {"range_outside_before_null_data", 6, 5, 4, 0, 31, true, TAVREL_ERROR_RANGE_OUTSIDE_STACK},
    {"range_null_data", 6, 5, 4, 3, 1, true, TAVREL_ERROR_NULL_DATA},
    // Nothing to project: success, and data may be null.
    {"empty_stack", 0, 5, 4, whole, whole, true, TAVREL_OK},
    {"fibres_of_no_value", 6, 5, 0, whole, whole, true, TAVREL_OK},
    {"empty_range", 6, 5, 4, 30, 0, true, TAVREL_OK},
    {"range_of_fibres_of_no_value", 6, 5, 0, 2, 3, true, TAVREL_OK},
    {"empty_range_of_an_empty_stack", 0, 0, 4, 0, 0, true, TAVREL_OK},
};

int call_entry(const Call& c, double* data) {
    if (c.first == whole) return tavrel_project_fibre_stack(data, c.d0, c.d1, c.d2);
    return tavrel_project_fibre_range(data, c.d0, c.d1, c.d2, c.first, c.count);
}

TEST(CEntry, ReturnsEachRefusalsCodeAndTouchesNothing) {
    for (const Call& c : calls) {
        std::vector<double> buffer(6 * 5 * 4 + 16, guard);
        const int code = call_entry(c, c.null_data ? nullptr : buffer.data() + 8);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](double v) { return bits_of(v) == bits_of(guard); }))
            << c.name;
    }
}

TEST(CEntry, GivesTheBitsOfTheCppEntries) {
    std::mt19937_64 bits(3);
    const std::int32_t d0 = 9, d1 = 11;
    for (const InputFamily& family : input_families) {
        for (std::int32_t d2 = 1; d2 <= TAVREL_MAX_FIBRE_LENGTH; ++d2) {
            const std::vector<double> stack = family.make(d0, d1, d2, bits());
            std::vector<double> want = stack;
            tavrel::project_fibre_stack(want.data(), d0, d1, d2);

            std::vector<double> got = stack;
            ASSERT_EQ(tavrel_project_fibre_stack(got.data(), d0, d1, d2), TAVREL_OK);
            ASSERT_TRUE(same_bits(got, want)) << family.name << ", d2 = " << d2 << ", stack";

            // Three ranges that cut a vector block of every target.
            got = stack;
            const std::int64_t fibres = std::int64_t{d0} * d1;
            for (const auto& [first, count] : {std::pair<std::int64_t, std::int64_t>{0, 37}, {37, 1}, {38, fibres - 38}})
                ASSERT_EQ(tavrel_project_fibre_range(got.data(), d0, d1, d2, first, count), TAVREL_OK);
            ASSERT_TRUE(same_bits(got, want)) << family.name << ", d2 = " << d2 << ", ranges";
        }
    }
}

TEST(CEntry, ReportsTheVersionOfTheHeaders) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d.%d.%d", TAVREL_VERSION_MAJOR, TAVREL_VERSION_MINOR,
                  TAVREL_VERSION_PATCH);
    EXPECT_STREQ(tavrel_version(), expected);
    EXPECT_STREQ(tavrel_version(), TAVREL_VERSION_STRING);
    static_assert(TAVREL_MAX_FIBRE_LENGTH == tavrel::max_fibre_length, "one limit for C and C++");
}

}  // namespace
