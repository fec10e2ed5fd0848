// The C entries of tavrel.h and the checked C++ entry: each refusal's code
// with the data untouched (guard values), the cases with nothing to do, the
// same bits as the C++ entries, the names of the codes and the version.
#include "tavrel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_checks.h"
#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "in_child.h"
#include "input_families.h"
#include "tavrel/version.h"
#include "test_bits.h"

namespace {

// Two tables of calls, each row carrying the code it must give, drive the refusal tests. The rows
// of the first go through call_entry, which picks the stack or the range entry. The second is
// walked twice: every row through the bare check fibres_refusal, then the refused rows alone
// through the three entries that would write. The other tests take expected bits from another
// entry, or pin version numbers, code names and message texts. Projection is in place, so a test
// that compares two entries gives each its own copy of the input.
constexpr double guard = -777.25;
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
// Where the range entry's arguments are those of the whole stack.
constexpr std::int64_t whole = -2;

// One row: d0 x d1 fibres of d2 values, with the code expected back. With whole in first, count is
// never read. null_data passes a null pointer in place of the buffer, and name only labels a
// failure.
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
    {"fibre_one_too_long", 6, 5, TAVREL_MAX_FIBRE_LENGTH + 1, whole, whole, false,
     TAVREL_ERROR_FIBRE_TOO_LONG},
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

// Only first decides the entry, so a range row must not use -2 there. The row for a negative first
// has -1, which still reaches the range entry.
int call_entry(const Call& c, double* data) {
    if (c.first == whole) return tavrel_project_fibre_stack(data, c.d0, c.d1, c.d2);
    return tavrel_project_fibre_range(data, c.d0, c.d1, c.d2, c.first, c.count);
}

// Several rows break two rules at once and so fix the order of the checks: a negative extent is
// reported before a fibre that is too long, and a range outside the stack before null data.
TEST(CEntry, ReturnsEachRefusalsCodeAndTouchesNothing) {
    for (const Call& c : calls) {
        // The stack takes 6 * 5 * 4 = 120 of the 136 values and starts at index 8, which leaves 8
        // guards before it and 8 after it to show a write just outside.
        std::vector<double> buffer(6 * 5 * 4 + 16, guard);
        const int code = call_entry(c, c.null_data ? nullptr : buffer.data() + 8);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](double v) {
            return bits_of(v) == bits_of(guard);
        })) << c.name;
    }
}

TEST(CEntry, GivesTheBitsOfTheCppEntries) {
    // The standard fixes this generator's sequence, so with a constant seed the draws handed to
    // make are the same in every run.
    std::mt19937_64 bits(3);
    // 99 fibres are an odd number, so vectors of 2, 4 or 8 fibres cannot cover them without a
    // remainder.
    const std::int32_t d0 = 9, d1 = 11;
    for (const InputFamily& family : input_families) {
        for (std::int32_t d2 = 1; d2 <= TAVREL_MAX_FIBRE_LENGTH; ++d2) {
            const std::vector<double> stack = family.make(d0, d1, d2, bits());
            std::vector<double> want = stack;
            // The C++ entry supplies the expected bits, so this test shows that the entries agree,
            // not that the projected values are right.
            tavrel::project_fibre_stack(want.data(), d0, d1, d2);

            std::vector<double> got = stack;
            ASSERT_EQ(tavrel_project_fibre_stack(got.data(), d0, d1, d2), TAVREL_OK);
            ASSERT_TRUE(same_bits(got, want)) << family.name << ", d2 = " << d2 << ", stack";

            // Three ranges that cut a vector block of every target.
            got = stack;
            // Widening d0 first makes the product an int64, the type the range entry's first and
            // count are passed as.
            const std::int64_t fibres = std::int64_t{d0} * d1;
            // The ranges are fibres 0 to 36, 37 alone and 38 to 98: 37 + 1 + 61 = 99, with no gap
            // or overlap, so each fibre is projected exactly once. The first pair spells out its
            // type because bare braces would leave the list's element type undeduced.
            for (const auto& [first, count] :
                 {std::pair<std::int64_t, std::int64_t>{0, 37}, {37, 1}, {38, fibres - 38}})
                ASSERT_EQ(tavrel_project_fibre_range(got.data(), d0, d1, d2, first, count), TAVREL_OK);
            // Compared only after all three ranges, when the whole stack has been projected.
            ASSERT_TRUE(same_bits(got, want)) << family.name << ", d2 = " << d2 << ", ranges";
        }
    }
}

TEST(CEntry, ReportsTheVersionOfTheHeaders) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d.%d.%d", TAVREL_VERSION_MAJOR, TAVREL_VERSION_MINOR,
                  TAVREL_VERSION_PATCH);
    // The string returned at run time must match both the three numbers and the string macro, so a
    // version change has to reach all of them.
    EXPECT_STREQ(tavrel_version(), expected);
    EXPECT_STREQ(tavrel_version(), TAVREL_VERSION_STRING);
    // Version 1.2.0 gives 1 * 10000 + 2 * 100 + 0 = 10200.
    static_assert(TAVREL_VERSION_NUMBER ==
                      TAVREL_VERSION_MAJOR * 10000 + TAVREL_VERSION_MINOR * 100 + TAVREL_VERSION_PATCH,
                  "MAJOR*10000 + MINOR*100 + PATCH");
    // With a minor of 100, version 1.100.0 would give 20000, the same number as 2.0.0.
    static_assert(TAVREL_VERSION_MINOR < 100 && TAVREL_VERSION_PATCH < 100, "the number orders versions");
    // The version that first has tavrel_project_fibres, and tests for it.
    static_assert(TAVREL_VERSION_NUMBER >= 10200, "1.2.0 or later");
    // Several rows of both tables write 41 for one too long, and a message below quotes 40. If the
    // limit changes, those must change with it.
    static_assert(TAVREL_MAX_FIBRE_LENGTH == tavrel::max_fibre_length, "one limit for C and C++");
}

// The # operator takes the argument as it is spelled, before expansion, so each pair holds the
// code's number and its identifier as text.
#define CODE_AND_NAME(code) \
  { code, #code }

TEST(CEntry, NamesEveryReturnCode) {
    const std::pair<int, const char*> codes[] = {
        CODE_AND_NAME(TAVREL_OK),
        CODE_AND_NAME(TAVREL_ERROR_NEGATIVE_EXTENT),
        CODE_AND_NAME(TAVREL_ERROR_FIBRE_TOO_LONG),
        CODE_AND_NAME(TAVREL_ERROR_RANGE_OUTSIDE_STACK),
        CODE_AND_NAME(TAVREL_ERROR_NULL_DATA),
        CODE_AND_NAME(TAVREL_ERROR_NEGATIVE_COUNT),
        CODE_AND_NAME(TAVREL_ERROR_ZERO_STRIDE),
        CODE_AND_NAME(TAVREL_ERROR_STRIDE_OVERFLOW),
        CODE_AND_NAME(TAVREL_ERROR_BAD_RADIUS),
        CODE_AND_NAME(TAVREL_ERROR_OUT_OF_MEMORY),
    };
    for (const auto& [code, name] : codes) EXPECT_STREQ(tavrel_error_name(code), name);
    // The codes are 0 ... 9: the next one on each side and the far ends have
    // no name.
    for (int code : {-1, 10, int32_min, int32_max}) {
        EXPECT_STREQ(tavrel_error_name(code), "unknown tavrel return code") << code;
    }
}

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
// The farthest value a call may reach, in doubles: its offset in bytes must
// fit a pointer difference, 2^63 - 1 bytes on a 64-bit platform.
constexpr std::int64_t largest_reach =
    static_cast<std::int64_t>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double));
static_assert(sizeof(std::ptrdiff_t) != 8 || largest_reach == (std::int64_t{1} << 60) - 1, "2^60 - 1 doubles");
// Half of the first reach refused: two steps of it reach largest_reach + 1.
constexpr std::int64_t half_reach = (largest_reach + 1) / 2;

// One row for the strided entries: value k of fibre i lies at i * fibre_stride + k * value_stride
// from data, and either stride may be negative. For example, both_reach_the_largest_offset has 1 *
// 2^62 + 1 * (2^62 - 1) = 2^63 - 1, the last offset accepted; one more in value_stride is refused.
struct FibresCall {
    std::string name;
    std::int64_t count;
    std::int32_t length;
    std::int64_t value_stride, fibre_stride;
    bool null_data;
    int code;
};

// Each limit with a case on each side. A row with strides too large for any
// buffer is only accepted, never run.
const FibresCall fibres_calls[] = {
    {"negative_count", -1, 4, 1, 4, false, TAVREL_ERROR_NEGATIVE_COUNT},
    {"smallest_count", int64_min, 4, 1, 4, false, TAVREL_ERROR_NEGATIVE_COUNT},
    {"negative_length", 3, -1, 1, 4, false, TAVREL_ERROR_NEGATIVE_COUNT},
    {"smallest_length", 3, int32_min, 1, 4, false, TAVREL_ERROR_NEGATIVE_COUNT},
    {"negative_count_with_long_fibres", -1, 41, 1, 4, false, TAVREL_ERROR_NEGATIVE_COUNT},
    // Any length is taken: the stack's limit is not the fibres entries'.
    {"longest_stack_length", 3, TAVREL_MAX_FIBRE_LENGTH, 1, 40, false, TAVREL_OK},
    {"one_past_the_stack_length", 3, TAVREL_MAX_FIBRE_LENGTH + 1, 1, 41, false, TAVREL_OK},
    {"largest_length", 3, int32_max, 1, 4, false, TAVREL_OK},
    {"long_fibres_without_fibres", 0, 41, 1, 4, true, TAVREL_OK},
    {"null_data_with_long_fibres", 2, 41, 1, 41, true, TAVREL_ERROR_NULL_DATA},
    {"null_data", 1, 1, 1, 1, true, TAVREL_ERROR_NULL_DATA},
    {"null_data_with_negative_strides", 3, 4, -1, -4, true, TAVREL_ERROR_NULL_DATA},
    // A zero stride is refused only where it is used.
    {"zero_value_stride", 3, 2, 0, 4, false, TAVREL_ERROR_ZERO_STRIDE},
    {"zero_value_stride_one_value", 3, 1, 0, 4, false, TAVREL_OK},
    {"zero_fibre_stride", 2, 4, 1, 0, false, TAVREL_ERROR_ZERO_STRIDE},
    {"zero_fibre_stride_one_fibre", 1, 4, 1, 0, false, TAVREL_OK},
    {"zero_strides_one_value", 1, 1, 0, 0, false, TAVREL_OK},
    {"zero_stride_before_null_data", 2, 4, 1, 0, true, TAVREL_ERROR_ZERO_STRIDE},
    // The farthest value's offset, (count-1)*|fibre_stride| +
    // (length-1)*|value_stride|, at the largest reach and one past it: by
    // the fibre stride, by the value stride, and by their sum.
    {"fibres_reach_the_largest_offset", 2, 1, 1, largest_reach, false, TAVREL_OK},
    {"fibres_reach_one_past_it", 2, 1, 1, largest_reach + 1, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"negative_fibres_reach_one_past_it", 2, 1, 1, -(largest_reach + 1), false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"three_fibres_reach_it", 3, 1, 1, half_reach - 1, false, TAVREL_OK},
    {"three_fibres_reach_past_it", 3, 1, 1, half_reach, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"values_reach_the_largest_offset", 1, 2, -largest_reach, 1, false, TAVREL_OK},
    {"values_reach_one_past_it", 1, 2, -(largest_reach + 1), 1, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"forty_values_reach_past_it", 1, 40, largest_reach / 39 + 1, 1, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"forty_values_reach_it", 1, 40, largest_reach / 39, 1, false, TAVREL_OK},
    {"smallest_value_stride", 1, 2, int64_min, 1, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"both_reach_the_largest_offset", 2, 2, half_reach - 1, -half_reach, false, TAVREL_OK},
    {"both_reach_one_past_it", 2, 2, half_reach, -half_reach, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"fibres_alone_reach_past_it", 2, 2, 1, int64_min, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    // Reaches that fit an int64 count of doubles but not a count of bytes.
    {"largest_int64_fibre_stride", 2, 2, 1, int64_max - 1, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"a_quarter_of_int64_fibre_stride", 2, 2, 1, int64_max / 4, false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"a_negative_quarter", 2, 2, 1, -(int64_max / 4), false, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"stride_overflow_before_null_data", 3, 1, 1, half_reach, true, TAVREL_ERROR_STRIDE_OVERFLOW},
    // Nothing to project: success, whatever the strides and the data.
    {"no_fibres", 0, 4, 0, 0, true, TAVREL_OK},
    {"fibres_of_no_value", 3, 0, 0, 0, true, TAVREL_OK},
    {"no_fibres_huge_strides", 0, 40, int64_min, int64_min, true, TAVREL_OK},
};

TEST(CEntry, ChecksEveryFibresCall) {
    for (const FibresCall& c : fibres_calls) {
        // One double is enough to give a non-null address, because only the check is called here,
        // not a projection.
        double value = 0.5;
        EXPECT_EQ(tavrel::detail::fibres_refusal(c.null_data ? nullptr : &value, c.count, c.length,
                                                 c.value_stride, c.fibre_stride),
                  c.code)
            << c.name << ": " << tavrel_error_name(c.code);
    }
}

// Empty when every value of the buffer still holds the guard.
std::string changed_values(const std::vector<double>& buffer) {
    for (std::size_t k = 0; k < buffer.size(); ++k) {
        if (bits_of(buffer[k]) != bits_of(guard)) return "value " + std::to_string(k) + " was written";
    }
    return "";
}

// The C entry, the silent C++ entry and the checked one, each on a buffer of
// guard values with the first fibre in its middle, in a child process.
TEST(CEntryDeathTest, RefusesEachFibresCallAndTouchesNothing) {
    for (const FibresCall& c : fibres_calls) {
        if (c.code == TAVREL_OK) continue;
        expect_in_child(c.name, [&c]() -> std::string {
            std::vector<double> buffer(64, guard);
            double* data = c.null_data ? nullptr : buffer.data() + 32;
            const int code = tavrel_project_fibres(data, c.count, c.length, c.value_stride, c.fibre_stride);
            if (code != c.code) return std::string("tavrel_project_fibres returned ") + tavrel_error_name(code);
            tavrel::project_fibres(data, c.count, c.length, static_cast<std::ptrdiff_t>(c.value_stride),
                                   static_cast<std::ptrdiff_t>(c.fibre_stride));
            try {
                tavrel::project_fibres_checked(data, c.count, c.length,
                                               static_cast<std::ptrdiff_t>(c.value_stride),
                                               static_cast<std::ptrdiff_t>(c.fibre_stride));
                return "project_fibres_checked did not throw";
            } catch (const std::invalid_argument& refusal) {
                if (std::string(refusal.what()).find(tavrel_error_name(c.code)) == std::string::npos)
                    return std::string("project_fibres_checked said: ") + refusal.what();
            }
            return changed_values(buffer);
        });
    }
}

// Out of place, strides whose byte offsets wrap an address, on either side:
// refused, neither array written, and the source not read past its end (a
// read far outside it would crash the child).
TEST(CEntryDeathTest, RefusesOutOfPlaceStridesThatWrapAnAddress) {
    struct Strides {
        const char* name;
        std::int64_t value_stride, fibre_stride, source_value_stride, source_fibre_stride;
    };
    const Strides wrapping[] = {
        {"a source fibre stride of a quarter of int64", 1, 2, 1, int64_max / 4},
        {"a negative source fibre stride", 1, 2, 1, -(int64_max / 4)},
        {"a source fibre stride of 2^60", 1, 2, 1, std::int64_t{1} << 60},
        {"a source value stride of 2^60", 1, 2, std::int64_t{1} << 60, 2},
        {"a data fibre stride of a quarter of int64", 1, int64_max / 4, 1, 2},
        {"a data fibre stride of int64_max / 8 + 1", 1, int64_max / 8 + 1, 1, 2},
    };
    for (const Strides& c : wrapping) {
        expect_in_child(c.name, [&c]() -> std::string {
            std::vector<double> data(64, guard);
            std::vector<double> source(64, guard);
            const int code = tavrel_project_fibres_into(data.data() + 32, 2, 2, c.value_stride, c.fibre_stride,
                                                        source.data() + 32, c.source_value_stride,
                                                        c.source_fibre_stride);
            if (code != TAVREL_ERROR_STRIDE_OVERFLOW)
                return std::string("tavrel_project_fibres_into returned ") + tavrel_error_name(code);
            tavrel::project_fibres_into(data.data() + 32, 2, 2, static_cast<std::ptrdiff_t>(c.value_stride),
                                        static_cast<std::ptrdiff_t>(c.fibre_stride), source.data() + 32,
                                        static_cast<std::ptrdiff_t>(c.source_value_stride),
                                        static_cast<std::ptrdiff_t>(c.source_fibre_stride));
            const std::string written = changed_values(data);
            return written.empty() ? changed_values(source) : "data: " + written;
        });
    }
}

// The first stride that wraps: two fibres of two values one value apart, the
// second fibre a stride of INT64_MAX - 1 doubles on, which in bytes wraps
// around to the two doubles before the first fibre.
TEST(CEntryDeathTest, RefusesAFibreStrideThatWrapsOntoTheValuesBefore) {
    expect_in_child("INT64_MAX - 1", []() -> std::string {
        std::vector<double> buffer(8, guard);
        const int code = tavrel_project_fibres(buffer.data() + 4, 2, 2, 1, int64_max - 1);
        if (code != TAVREL_ERROR_STRIDE_OVERFLOW) return std::string("returned ") + tavrel_error_name(code);
        return changed_values(buffer);
    });
}

TEST(CEntry, SaysWhatACheckedCallGotWrong) {
    double value = 0.5;
    const auto message = [&](std::int64_t count, std::int32_t length, std::ptrdiff_t value_stride,
                             std::ptrdiff_t fibre_stride, bool null_data) {
        try {
            tavrel::project_fibres_checked(null_data ? nullptr : &value, count, length, value_stride,
                                           fibre_stride);
        } catch (const std::invalid_argument& refusal) {
            return std::string(refusal.what());
        }
        return std::string("no refusal");
    };
    EXPECT_EQ(message(-2, 4, 1, 4, false),
              "tavrel::project_fibres_checked: TAVREL_ERROR_NEGATIVE_COUNT: count is -2 and length 4; both "
              "must be 0 "
              "or more");
    EXPECT_EQ(
        message(2, 3, 0, 3, false),
        "tavrel::project_fibres_checked: TAVREL_ERROR_ZERO_STRIDE: value_stride is 0 with length 3, "
        "fibre_stride 3 with count 2; a stride may be 0 only where it is not used (value_stride when length "
        "is 1, fibre_stride when count is 1)");
    EXPECT_EQ(
        message(2, 3, 1, 3, true),
        "tavrel::project_fibres_checked: TAVREL_ERROR_NULL_DATA: data is null with 2 fibres of 3 values to "
        "project");
    EXPECT_NE(message(3, 1, 1, half_reach, false).find("TAVREL_ERROR_STRIDE_OVERFLOW: the farthest value"),
              std::string::npos);
    // A call that it accepts projects.
    EXPECT_EQ(message(1, 1, 0, 0, false), "no refusal");
    EXPECT_EQ(bits_of(value), bits_of(1.0));
}

// A stride that no value uses may be zero, and the entries then project.
TEST(CEntry, ProjectsWhereAZeroStrideIsNotUsed) {
    const std::vector<double> fibre = {0.25, 2.0, -1.0};
    std::vector<double> alone = fibre;
    // The same three values as a stack of one fibre give the expected bits.
    ASSERT_EQ(tavrel_project_fibre_stack(alone.data(), 1, 1, 3), TAVREL_OK);

    std::vector<double> one_fibre = fibre;
    ASSERT_EQ(tavrel_project_fibres(one_fibre.data(), 1, 3, 1, 0), TAVREL_OK);
    EXPECT_TRUE(same_bits(one_fibre, alone));

    // Fibres of one value each, side by side.
    const std::vector<double> values = {0.25, -3.0, 1e300, std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> each_alone = values;
    // Each value is projected as a stack of its own, so the large value and the NaN are held to
    // what the stack entry makes of them.
    for (double& v : each_alone) ASSERT_EQ(tavrel_project_fibre_stack(&v, 1, 1, 1), TAVREL_OK);
    std::vector<double> side_by_side = values;
    // Four fibres of length 1: value_stride is 0 and unused, while fibre_stride 1 steps from one
    // fibre to the next.
    ASSERT_EQ(tavrel_project_fibres(side_by_side.data(), 4, 1, 0, 1), TAVREL_OK);
    EXPECT_TRUE(same_bits(side_by_side, each_alone));
    // A fixed result, 0.25 to 1.0, so that two entries which both left the data alone would not
    // pass.
    EXPECT_EQ(bits_of(side_by_side[0]), bits_of(1.0));
}

// Out-of-place calls whose two sides are checked in turn: the fibres
// written first, then the fibres read, also where the source is data itself
// with other strides (which is no longer the in-place call). Two fibres of
// three values; a null source, or the source data itself.
struct IntoCall {
    std::string name;
    std::int32_t length;
    std::int64_t value_stride, fibre_stride;
    bool null_data;
    enum Source { separate, none, data_itself } source;
    std::int64_t source_value_stride, source_fibre_stride;
    int code;
};

const IntoCall into_calls[] = {
    {"source_is_data_with_a_zero_fibre_stride", 3, 1, 3, false, IntoCall::data_itself, 1, 0,
     TAVREL_ERROR_ZERO_STRIDE},
    {"source_is_data_with_a_zero_value_stride", 3, 1, 3, false, IntoCall::data_itself, 0, 3,
     TAVREL_ERROR_ZERO_STRIDE},
    {"source_is_data_with_a_wrapping_stride", 3, 1, 3, false, IntoCall::data_itself, 1, int64_max / 4,
     TAVREL_ERROR_STRIDE_OVERFLOW},
    {"data_zero_stride_before_null_source", 3, 1, 0, false, IntoCall::none, 1, 3, TAVREL_ERROR_ZERO_STRIDE},
    {"data_overflow_before_null_source", 3, 1, int64_max / 4, false, IntoCall::none, 1, 3,
     TAVREL_ERROR_STRIDE_OVERFLOW},
    {"data_null_before_source_zero_stride", 3, 1, 3, true, IntoCall::separate, 1, 0, TAVREL_ERROR_NULL_DATA},
    {"long_fibres_with_a_null_source", 41, 1, 41, false, IntoCall::none, 1, 41, TAVREL_ERROR_NULL_DATA},
    {"null_source", 3, 1, 3, false, IntoCall::none, 1, 3, TAVREL_ERROR_NULL_DATA},
    {"source_zero_stride", 3, 1, 3, false, IntoCall::separate, 1, 0, TAVREL_ERROR_ZERO_STRIDE},
    {"source_is_data_with_its_strides", 3, 1, 3, false, IntoCall::data_itself, 1, 3, TAVREL_OK},
};

TEST(CEntry, ChecksTheFibresWrittenThenTheFibresRead) {
    for (const IntoCall& c : into_calls) {
        std::vector<double> data = {0.5, 2.0, -1.0, 3.0, 3.0, 3.0};
        std::vector<double> source = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
        const std::vector<double> data_before = data, source_before = source;
        double* to = c.null_data ? nullptr : data.data();
        const double* from = c.source == IntoCall::none ? nullptr
                              : c.source == IntoCall::data_itself ? data.data()
                                                                  : source.data();
        EXPECT_EQ(tavrel_project_fibres_into(to, 2, c.length, c.value_stride, c.fibre_stride, from,
                                             c.source_value_stride, c.source_fibre_stride),
                  c.code)
            << c.name;
        EXPECT_TRUE(same_bits(source, source_before)) << c.name;
        if (c.code != TAVREL_OK) {
            EXPECT_TRUE(same_bits(data, data_before)) << c.name;
            try {
                tavrel::project_fibres_into_checked(
                    to, 2, c.length, static_cast<std::ptrdiff_t>(c.value_stride),
                    static_cast<std::ptrdiff_t>(c.fibre_stride), from,
                    static_cast<std::ptrdiff_t>(c.source_value_stride),
                    static_cast<std::ptrdiff_t>(c.source_fibre_stride));
                ADD_FAILURE() << c.name << ": project_fibres_into_checked did not throw";
            } catch (const std::invalid_argument& refusal) {
                EXPECT_NE(std::string(refusal.what()).find(tavrel_error_name(c.code)), std::string::npos)
                    << c.name << ": " << refusal.what();
            }
            EXPECT_TRUE(same_bits(data, data_before)) << c.name;
        }
    }
}

// Rows of a 3 x 3 row-major matrix (value stride 1, fibre stride 3)
// projected into a stack of 3 fibres (value stride 3, fibre stride 1) and
// back: the C entry, the C++ entry and the checked one give each fibre the
// bits it gets alone.
TEST(CEntry, ProjectsRowsIntoAStackAsEachFibreAlone) {
    const std::vector<double> rows = {0.5, 2.0, -1.0, 0.2, 0.3, 0.4, 3.0, 0.0, 0.0};
    std::vector<double> alone = rows;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tavrel_project_fibre_stack(alone.data() + 3 * i, 1, 1, 3), TAVREL_OK);
    // The stack holds value k of fibre i at k * 3 + i: alone, transposed.
    std::vector<double> want(9);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) want[k * 3 + i] = alone[i * 3 + k];

    std::vector<double> c_stack(9, guard), cpp_stack(9, guard), checked_stack(9, guard);
    ASSERT_EQ(tavrel_project_fibres_into(c_stack.data(), 3, 3, 3, 1, rows.data(), 1, 3), TAVREL_OK);
    tavrel::project_fibres_into(cpp_stack.data(), 3, 3, 3, 1, rows.data(), 1, 3);
    tavrel::project_fibres_into_checked(checked_stack.data(), 3, 3, 3, 1, rows.data(), 1, 3);
    EXPECT_TRUE(same_bits(c_stack, want));
    EXPECT_TRUE(same_bits(cpp_stack, want));
    EXPECT_TRUE(same_bits(checked_stack, want));

    // And the stack's fibres back into rows, projected again: a projection
    // is its own projection only up to rounding, so compare with the C entry.
    std::vector<double> c_rows(9, guard), cpp_rows(9, guard);
    ASSERT_EQ(tavrel_project_fibres_into(c_rows.data(), 3, 3, 1, 3, rows.data(), 1, 3), TAVREL_OK);
    EXPECT_TRUE(same_bits(c_rows, alone));
    tavrel::project_fibres_into(cpp_rows.data(), 3, 3, 1, 3, c_stack.data(), 3, 1);
    std::vector<double> again = c_stack;
    ASSERT_EQ(tavrel_project_fibres(again.data(), 3, 3, 3, 1), TAVREL_OK);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(bits_of(cpp_rows[i * 3 + k]), bits_of(again[k * 3 + i]));
}

// The checked entries of the stack and of a range say what was wrong.
TEST(CEntry, SaysWhatACheckedStackCallGotWrong) {
    std::vector<double> stack(12, 0.5);
    const auto message = [&](auto call) {
        try {
            call();
        } catch (const std::invalid_argument& refusal) {
            return std::string(refusal.what());
        }
        return std::string("no refusal");
    };
    EXPECT_EQ(message([&] { tavrel::project_fibre_stack_checked(stack.data(), 2, -3, 2); }),
              "tavrel::project_fibre_stack_checked: TAVREL_ERROR_NEGATIVE_EXTENT: the extents are 2 x -3 x 2; "
              "each must be 0 or more");
    EXPECT_EQ(message([&] { tavrel::project_fibre_stack_checked(stack.data(), 1, 1, 41); }),
              "tavrel::project_fibre_stack_checked: TAVREL_ERROR_FIBRE_TOO_LONG: d2 is 41; a fibre holds at "
              "most 40 values");
    EXPECT_EQ(message([&] { tavrel::project_fibre_stack_checked(nullptr, 2, 3, 2); }),
              "tavrel::project_fibre_stack_checked: TAVREL_ERROR_NULL_DATA: data is null with a 2 x 3 x 2 "
              "stack to project");
    EXPECT_EQ(message([&] { tavrel::project_fibre_range_checked(stack.data(), 2, 3, 2, 5, 2); }),
              "tavrel::project_fibre_range_checked: TAVREL_ERROR_RANGE_OUTSIDE_STACK: the range of 2 fibres "
              "from fibre 5 is not inside the 2 x 3 x 2 stack, whose fibres are 0 ... d0*d1-1");
    EXPECT_TRUE(std::all_of(stack.begin(), stack.end(), [](double v) { return v == 0.5; }));
    EXPECT_EQ(message([&] { tavrel::project_fibre_range_checked(stack.data(), 2, 3, 2, 4, 2); }), "no refusal");
    EXPECT_EQ(message([&] { tavrel::project_fibre_stack_checked(stack.data(), 2, 3, 2); }), "no refusal");
    EXPECT_EQ(stack[0], 0.5);
    // An out-of-place refusal names the side at fault.
    EXPECT_NE(message([&] { tavrel::project_fibres_into_checked(stack.data(), 2, 3, 1, 3, nullptr, 1, 3); })
                  .find("TAVREL_ERROR_NULL_DATA: source is null with 2 fibres of 3 values"),
              std::string::npos);
    EXPECT_NE(message([&] { tavrel::project_fibres_into_checked(stack.data(), 2, 3, 1, 3, stack.data() + 6, 0, 3); })
                  .find("TAVREL_ERROR_ZERO_STRIDE: source: value_stride is 0"),
              std::string::npos);
    EXPECT_NE(message([&] { tavrel::project_fibres_into_checked(stack.data(), 2, 3, 1, 0, nullptr, 0, 3); })
                  .find("TAVREL_ERROR_ZERO_STRIDE: data: value_stride is 1"),
              std::string::npos);
}

}  // namespace
