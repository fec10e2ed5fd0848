// The fibres entries past the stack's limit and at any radius: fibres of
// 41 to 10^5 values and short ones, radii from 1e-6 to 1e6, onto the simplex
// and the l1 ball, in every layout, on every runnable target, each fibre with
// the bits the exact path gives it alone and every guard untouched; the
// radius refused on each side of its limits; a NaN fibre with the bits of
// the exact quicksort run in full; the l1 ball's definition on a table.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "fibre_projection_targets.h"
#include "fibre_sort.h"
#include "input_families.h"
#include "laid_out_fibres.h"
#include "long_fibres.h"
#include "seeded_bits.h"
#include "tavrel.h"
#include "test_bits.h"

// A child process held to a small address space: POSIX, and where the
// tests may start children (not under qemu-user, TAVREL_TESTS_WITHOUT_CHILDREN).
#if !defined(_WIN32) && __has_include(<sys/resource.h>) && !defined(TAVREL_TESTS_WITHOUT_CHILDREN)
#  include <sys/resource.h>
#  define TAVREL_TEST_ADDRESS_LIMIT 1
#else
#  define TAVREL_TEST_ADDRESS_LIMIT 0
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define TAVREL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define TAVREL_TEST_UNDER_ASAN 1
#  endif
#endif
#ifndef TAVREL_TEST_UNDER_ASAN
#  define TAVREL_TEST_UNDER_ASAN 0
#endif

using namespace tavrel::detail;

namespace {

constexpr std::uint64_t seed = 39;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double a_nan = std::numeric_limits<double>::quiet_NaN();

const double radii[] = {1.0, 0.5, 2.0, 1e-6, 1e6};

// Lengths past the stack's limit, and short ones that reach every route of
// the vector path at a radius: blocks and their NaN in the lanes (1 to 5),
// the quicksort in the lanes (6 to 8), the selection and the replay (9 on),
// dense rows, tiles.
const std::int32_t long_lengths[] = {41, 64, 100, 1000};
const std::int32_t short_lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 17, 24, 33, 40};
// The longest fibres, in the layouts of rows and of a stack only.
constexpr std::int32_t longest_length = 100000;
const char* const longest_layouts[] = {"rows", "interleaved", "reversed_rows"};

const char* projection_name(Projection projection) {
    return projection == Projection::simplex ? "simplex" : "l1_ball";
}

// Fibre i of a stack of count fibres (fibre i's value k at i + k*count).
std::vector<double> fibre_of(const std::vector<double>& stack, std::int64_t count, std::int32_t length,
                             std::int64_t i) {
    std::vector<double> fibre(static_cast<std::size_t>(length));
    for (std::int32_t k = 0; k < length; ++k) fibre[k] = stack[static_cast<std::size_t>(i + k * count)];
    return fibre;
}

// The call through the entries' checks, on a target.
int project(CpuTarget target, Projection projection, double radius, double* data, std::int64_t count,
            std::int32_t length, FibreStrides s) {
    return project_on(target, projection, radius, data, count, length, s.value_stride, s.fibre_stride, data,
                      s.value_stride, s.fibre_stride);
}

// Each fibre of the stack projected alone by the exact path.
std::vector<double> alone_on_the_exact_path(const std::vector<double>& stack, std::int64_t count,
                                            std::int32_t length, Projection projection, double radius) {
    std::vector<double> alone = stack;
    for (std::int64_t i = 0; i < count; ++i) {
        std::vector<double> fibre = fibre_of(stack, count, length, i);
        EXPECT_EQ(project(CpuTarget::scalar, projection, radius, fibre.data(), 1, length, {1, length}),
                  TAVREL_OK);
        for (std::int32_t k = 0; k < length; ++k) alone[static_cast<std::size_t>(i + k * count)] = fibre[k];
    }
    return alone;
}

// Empty when every fibre of got holds its bits in want; otherwise the first
// that does not.
std::string first_difference(const std::vector<double>& got, const std::vector<double>& want,
                             const std::vector<double>& before, std::int64_t count, std::int32_t length) {
    for (std::int64_t i = 0; i < count; ++i) {
        const ::testing::AssertionResult same =
            same_bits(fibre_of(got, count, length, i), fibre_of(want, count, length, i));
        if (!same) {
            std::string shown = describe(fibre_of(before, count, length, i));
            if (shown.size() > 2000) shown = shown.substr(0, 2000) + "...";
            std::string message = same.message();
            if (message.size() > 4000) message = message.substr(0, 4000) + "...";
            return "fibre " + std::to_string(i) + " " + shown + "\n" + message;
        }
    }
    return "";
}

// Checks, on `target`, every family at each length and radius, in the
// layouts named (empty: every layout), count fibres a call.
void check_lengths(CpuTarget target, Projection projection, const std::vector<std::int32_t>& lengths,
                   std::int64_t count, const std::vector<std::string>& layouts = {}) {
    for (const InputFamily& family : input_families) {
        for (std::int32_t length : lengths) {
            const std::vector<double> before = family.make(static_cast<std::int32_t>(count), 1, length, seed);
            for (double radius : radii) {
                const std::vector<double> want =
                    alone_on_the_exact_path(before, count, length, projection, radius);
                for (const FibreLayout& layout : fibre_layouts) {
                    if (!layouts.empty() &&
                        std::find(layouts.begin(), layouts.end(), layout.name) == layouts.end())
                        continue;
                    const FibreStrides strides = layout.strides(count, length);
                    LaidOutFibres laid_out(before, count, length, strides);
                    ASSERT_EQ(project(target, projection, radius, laid_out.data(), count, length, strides),
                              TAVREL_OK);
                    const std::string fault =
                        first_difference(laid_out.stack(), want, before, count, length) +
                        laid_out.changed_guard();
                    ASSERT_EQ(fault, "") << target_name(target) << ", " << projection_name(projection) << ", "
                                         << layout.name << ", " << family.name << ", " << count
                                         << " fibres of " << length << " values, radius " << radius;
                }
            }
        }
    }
}

std::vector<CpuTarget> runnable_targets() {
    std::vector<CpuTarget> targets;
    for (CpuTarget target : all_cpu_targets) {
        if (is_runnable(target)) targets.push_back(target);
    }
    return targets;
}

class LongFibresOnEveryTarget : public ::testing::TestWithParam<CpuTarget> {};

TEST_P(LongFibresOnEveryTarget, GivesLongFibresTheirLoneBitsAtEveryRadius) {
    for (Projection projection : {Projection::simplex, Projection::l1_ball}) {
        check_lengths(GetParam(), projection, {std::begin(long_lengths), std::end(long_lengths)}, 3);
    }
}

// Lengths past a tile of 64 fibres as well: the route takes fibre after
// fibre, but a fault in its walk would show in the second tile.
TEST_P(LongFibresOnEveryTarget, GivesManyLongFibresTheirLoneBits) {
    check_lengths(GetParam(), Projection::simplex, {41, 100}, 70, {"rows", "interleaved", "values_reversed"});
}

TEST_P(LongFibresOnEveryTarget, GivesTheLongestFibresTheirLoneBits) {
    const std::vector<std::string> layouts(std::begin(longest_layouts), std::end(longest_layouts));
    for (Projection projection : {Projection::simplex, Projection::l1_ball}) {
        check_lengths(GetParam(), projection, {longest_length}, 2, layouts);
    }
}

TEST_P(LongFibresOnEveryTarget, GivesShortFibresTheirLoneBitsAtEveryRadius) {
    for (Projection projection : {Projection::simplex, Projection::l1_ball}) {
        check_lengths(GetParam(), projection, {std::begin(short_lengths), std::end(short_lengths)}, 70);
    }
}

// Out of place: the source is only read, and the fibres written get the
// bits of the projection in place.
TEST_P(LongFibresOnEveryTarget, ProjectsLongFibresIntoAnotherLayout) {
    const std::int64_t count = 5;
    for (Projection projection : {Projection::simplex, Projection::l1_ball}) {
        for (std::int32_t length : {41, 1000}) {
            const std::vector<double> before =
                input_families[8].make(static_cast<std::int32_t>(count), 1, length, seed);
            const std::vector<double> want = alone_on_the_exact_path(before, count, length, projection, 0.5);
            const FibreStrides from = {1, length};
            const FibreStrides to = {count, 1};
            LaidOutFibres source(before, count, length, from);
            LaidOutFibres written(std::vector<double>(before.size(), -1.0), count, length, to);
            ASSERT_EQ(project_on(GetParam(), projection, 0.5, written.data(), count, length, to.value_stride,
                                 to.fibre_stride, source.data(), from.value_stride, from.fibre_stride),
                      TAVREL_OK);
            EXPECT_EQ(
                first_difference(written.stack(), want, before, count, length) + written.changed_guard(), "")
                << projection_name(projection) << ", " << length;
            EXPECT_TRUE(same_bits(source.stack(), before));
            EXPECT_EQ(source.changed_guard(), "");
        }
    }
}

// Short fibres out of place, many enough to fill several of the l1 ball's
// batches, at every radius: fibres inside the ball (copied) and outside it
// (projected) side by side, written into another layout.
TEST_P(LongFibresOnEveryTarget, ProjectsShortFibresIntoAnotherLayout) {
    const std::int64_t count = 500;
    for (Projection projection : {Projection::simplex, Projection::l1_ball}) {
        for (std::int32_t length : {1, 3, 10, 40}) {
            const std::vector<double> before =
                input_families[0].make(static_cast<std::int32_t>(count), 1, length, seed);
            for (double radius : radii) {
                const std::vector<double> want = alone_on_the_exact_path(before, count, length, projection, radius);
                const FibreStrides from = {1, length};
                const FibreStrides to = {count, 1};
                LaidOutFibres source(before, count, length, from);
                LaidOutFibres written(std::vector<double>(before.size(), -1.0), count, length, to);
                ASSERT_EQ(project_on(GetParam(), projection, radius, written.data(), count, length,
                                     to.value_stride, to.fibre_stride, source.data(), from.value_stride,
                                     from.fibre_stride),
                          TAVREL_OK);
                EXPECT_EQ(first_difference(written.stack(), want, before, count, length) +
                              written.changed_guard(),
                          "")
                    << projection_name(projection) << ", " << length << " values, radius " << radius;
                EXPECT_TRUE(same_bits(source.stack(), before));
                EXPECT_EQ(source.changed_guard(), "");
            }
        }
    }
}

// Fibres whose values leave the candidates behind: ties at the cut, every
// value in the support, infinities, the largest and the smallest doubles,
// and a fibre just long enough for every tail of every target.
TEST_P(LongFibresOnEveryTarget, GivesHardLongFibresTheirLoneBits) {
    struct Case {
        const char* name;
        std::vector<double> (*make)(std::int32_t n);
        double radius;
    };
    const Case cases[] = {
        {"ties_at_the_cut",
         [](std::int32_t n) {
             std::vector<double> v(n, 0.0);
             v[0] = 1.0;
             return v;
         },
         1.0},
        {"constant", [](std::int32_t n) { return std::vector<double>(n, 3.0); }, 2.0},
        {"one_infinity",
         [](std::int32_t n) {
             std::vector<double> v(n, 1.0);
             v[n / 2] = inf;
             return v;
         },
         1.0},
        {"two_infinities",
         [](std::int32_t n) {
             std::vector<double> v(n, 1.0);
             v[1] = inf;
             v[n - 1] = inf;
             return v;
         },
         1.0},
        {"minus_infinities", [](std::int32_t n) { return std::vector<double>(n, -inf); }, 1.0},
        {"largest_doubles",
         [](std::int32_t n) {
             std::vector<double> v(n, 1.0);
             v[3] = std::numeric_limits<double>::max();
             v[7] = v[3];
             return v;
         },
         1.0},
        {"lowest_doubles",
         [](std::int32_t n) { return std::vector<double>(n, std::numeric_limits<double>::lowest()); },
         std::numeric_limits<double>::max()},
        {"subnormal_radius",
         [](std::int32_t n) {
             std::vector<double> v(n);
             for (std::int32_t k = 0; k < n; ++k) v[k] = k % 3;
             return v;
         },
         5e-324},
        {"both_zeros",
         [](std::int32_t n) {
             std::vector<double> v(n);
             for (std::int32_t k = 0; k < n; ++k) v[k] = k % 2 ? -0.0 : 0.0;
             return v;
         },
         1.0},
        // A tie ends the search at step 22, past the steps made one at a
        // time: t = 0.2 exactly, where going on gives 0.20000000000000004.
        {"tie_after_many_steps",
         [](std::int32_t n) {
             std::vector<double> v(n, 0.0);
             for (std::int32_t k = 0; k < 25; ++k) v[k] = k < 22 ? 0.7 : 0.2;
             return v;
         },
         22 * 0.7 - 22 * 0.2},
        {"staircase",
         [](std::int32_t n) {
             std::vector<double> v(n);
             for (std::int32_t k = 0; k < n; ++k) v[k] = 1e-3 * k;
             return v;
         },
         0.01},
    };
    for (const Case& c : cases) {
        for (std::int32_t n : {41, 42, 47, 48, 49, 63, 65, 257}) {
            const std::vector<double> fibre = c.make(n);
            for (Projection projection : {Projection::simplex, Projection::l1_ball}) {
                const std::vector<double> want = alone_on_the_exact_path(fibre, 1, n, projection, c.radius);
                GuardedStack got(fibre);
                ASSERT_EQ(project(GetParam(), projection, c.radius, got.data(), 1, n, {1, n}), TAVREL_OK);
                EXPECT_TRUE(same_bits(got.stack(), want))
                    << c.name << ", " << n << ", " << projection_name(projection);
                EXPECT_EQ(got.changed_guards(), "") << c.name << ", " << n;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, LongFibresOnEveryTarget, ::testing::ValuesIn(runnable_targets()),
                         [](const auto& row) { return std::string(target_name(row.param)); });

// A fibre with a NaN, on every target, gets the bits of the method run in
// full: a copy sorted by the exact quicksort (sort_ascending, as for short
// fibres), the search and the write-back, transcribed here.
TEST(LongNanFibres, GetTheBitsOfTheExactQuicksortRunInFull) {
    SeededBits rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (std::int32_t n : {41, 100, 1000, 20000}) {
        for (double share : {0.001, 0.05, 0.5}) {
            std::vector<double> fibre(static_cast<std::size_t>(n));
            for (double& v : fibre) v = uniform(rng) < share ? a_nan : normal(rng);
            fibre[static_cast<std::size_t>(n / 3)] = a_nan;
            for (double radius : {1.0, 1e6}) {
                std::vector<double> sorted = fibre;
                sort_ascending(sorted.data(), n);
                const double tau = simplex_threshold(sorted.data(), n, radius);
                std::vector<double> want(fibre.size());
                for (std::int32_t k = 0; k < n; ++k) want[k] = fibre[k] - tau > 0.0 ? fibre[k] - tau : 0.0;
                for (CpuTarget target : runnable_targets()) {
                    std::vector<double> got = fibre;
                    ASSERT_EQ(project(target, Projection::simplex, radius, got.data(), 1, n, {1, n}),
                              TAVREL_OK);
                    ASSERT_TRUE(same_bits(got, want))
                        << target_name(target) << ", " << n << " values, NaN share " << share;
                }
            }
        }
    }
}

// The sort of long fibres sorts the same ranges as the sort of short ones:
// the same bits, NaN and both zeros included.
TEST(LongNanFibres, SortAsTheShortFibreSortDoes) {
    SeededBits rng(seed + 1);
    std::uniform_int_distribution<int> kind(0, 9);
    const double values[] = {a_nan, -0.0, 0.0, 1.0, 2.0, -1.0, inf, -inf, 0.5, 1.0};
    for (std::int32_t n : {0, 1, 2, 3, 4, 5, 8, 40, 41, 100, 5000}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> a(static_cast<std::size_t>(n));
            for (double& v : a) v = values[kind(rng)];
            std::vector<double> b = a;
            sort_ascending(a.data(), n);
            sort_ascending_any_length(b.data(), n);
            ASSERT_TRUE(same_bits(b, a)) << n << " values, trial " << trial;
        }
    }
}

// The radius: finite and positive, refused on each side of its limits by
// every entry that takes one, before anything is read or written, even
// with nothing to project.
struct RadiusCase {
    const char* name;
    double radius;
    int code;
};

const RadiusCase radius_cases[] = {
    {"zero", 0.0, TAVREL_ERROR_BAD_RADIUS},
    {"minus_zero", -0.0, TAVREL_ERROR_BAD_RADIUS},
    {"smallest_subnormal", 5e-324, TAVREL_OK},
    {"minus_smallest_subnormal", -5e-324, TAVREL_ERROR_BAD_RADIUS},
    {"negative", -1.0, TAVREL_ERROR_BAD_RADIUS},
    {"largest", DBL_MAX, TAVREL_OK},
    {"infinity", inf, TAVREL_ERROR_BAD_RADIUS},
    {"minus_infinity", -inf, TAVREL_ERROR_BAD_RADIUS},
    {"nan", a_nan, TAVREL_ERROR_BAD_RADIUS},
    {"minus_nan", -a_nan, TAVREL_ERROR_BAD_RADIUS},
    {"one", 1.0, TAVREL_OK},
};

// An entry that takes a radius, on count fibres of length values in rows,
// from `source` where it is out of place.
using RadiusEntry = int (*)(double* data, std::int64_t count, std::int32_t length, const double* source,
                            double radius);

TEST(Radius, IsRefusedOnEachSideOfItsLimitsWithNothingWritten) {
    for (const RadiusCase& c : radius_cases) {
        for (std::int32_t length : {3, 41}) {
            const std::int64_t count = 2;
            std::vector<double> source(static_cast<std::size_t>(count * length));
            for (std::size_t k = 0; k < source.size(); ++k)
                source[k] = 0.1 * static_cast<double>(k % 7) - 0.2;
            const RadiusEntry entries[] = {
                [](double* d, std::int64_t n, std::int32_t l, const double*, double r) {
                    return tavrel_project_simplex(d, n, l, 1, l, r);
                },
                [](double* d, std::int64_t n, std::int32_t l, const double* s, double r) {
                    return tavrel_project_simplex_into(d, n, l, 1, l, s, 1, l, r);
                },
                [](double* d, std::int64_t n, std::int32_t l, const double*, double r) {
                    return tavrel_project_l1_ball(d, n, l, 1, l, r);
                },
                [](double* d, std::int64_t n, std::int32_t l, const double* s, double r) {
                    return tavrel_project_l1_ball_into(d, n, l, 1, l, s, 1, l, r);
                },
            };
            for (std::size_t e = 0; e < std::size(entries); ++e) {
                GuardedStack data(source);
                const GuardedStack from(source);
                EXPECT_EQ(entries[e](data.data(), count, length,
                                     from.buffer().data() + GuardedStack::guard_count, c.radius),
                          c.code)
                    << c.name << ", entry " << e << ", length " << length;
                if (c.code != TAVREL_OK) {
                    EXPECT_TRUE(same_bits(data.stack(), source)) << c.name << ", entry " << e;
                    // Refused with nothing to project too.
                    EXPECT_EQ(entries[e](nullptr, 0, length, nullptr, c.radius), c.code) << c.name;
                }
                EXPECT_EQ(data.changed_guards(), "") << c.name;
            }
        }
    }
}

// The C++ forms throw what the code says.
TEST(Radius, IsNamedInTheCheckedFormsRefusal) {
    double value = 0.5;
    try {
        tavrel::project_simplex_checked(&value, 1, 1, 1, 1, -0.0);
        ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "tavrel::project_simplex_checked: TAVREL_ERROR_BAD_RADIUS: radius is -0; a radius must be "
                  "finite and "
                  "positive");
    }
    EXPECT_THROW(tavrel::project_l1_ball_into_checked(&value, 1, 1, 1, 1, &value, 1, 1, a_nan),
                 std::invalid_argument);
    EXPECT_EQ(bits_of(value), bits_of(0.5));
    tavrel::project_simplex_checked(&value, 1, 1, 1, 1, 2.0);
    EXPECT_EQ(bits_of(value), bits_of(2.0));
}

// Radius 1 is the fibres entry, at every length, the stack's limit and one
// past it included.
TEST(Radius, OneIsTheFibresEntry) {
    for (std::int32_t length : {3, 40, 41, 1000}) {
        const std::vector<double> before = input_families[0].make(4, 1, length, seed);
        std::vector<double> simplex = before;
        std::vector<double> fibres = before;
        ASSERT_EQ(tavrel_project_simplex(simplex.data(), 4, length, 4, 1, 1.0), TAVREL_OK);
        ASSERT_EQ(tavrel_project_fibres(fibres.data(), 4, length, 4, 1), TAVREL_OK);
        EXPECT_TRUE(same_bits(fibres, simplex)) << length;
        EXPECT_TRUE(same_bits(fibres, alone_on_the_exact_path(before, 4, length, Projection::simplex, 1.0)));
    }
}

// Hand-worked fibres: the radius enters the running sum only, and the l1
// ball keeps a fibre inside it, restores the signs and writes zeros as +0.0.
struct HandCase {
    const char* name;
    Projection projection;
    double radius;
    std::vector<double> input;
    std::vector<double> want;
};

const HandCase hand_cases[] = {
    {"one_value_becomes_the_radius", Projection::simplex, 2.0, {0.5}, {2.0}},
    {"the_radius_scales_the_support", Projection::simplex, 3.0, {10.0, 0.0, 0.0}, {3.0, 0.0, 0.0}},
    {"a_large_radius_raises_every_value", Projection::simplex, 4.0, {1.0, 1.0}, {2.0, 2.0}},
    {"a_small_radius_keeps_the_largest",
     Projection::simplex,
     0.5,
     {0.75, 0.5, -0.25, 0.125},
     {0.375, 0.125, 0.0, 0.0}},
    {"inside_the_ball_unchanged", Projection::l1_ball, 1.0, {0.25, -0.5, -0.0}, {0.25, -0.5, -0.0}},
    // On the sphere: left as it is, -0.0 included, which a projection would
    // write as +0.0.
    {"on_the_sphere_unchanged", Projection::l1_ball, 1.0, {0.5, -0.5, -0.0}, {0.5, -0.5, -0.0}},
    {"outside_signs_restored", Projection::l1_ball, 1.0, {2.0, -2.0}, {0.5, -0.5}},
    {"outside_zeros_are_plus_zero", Projection::l1_ball, 1.0, {-3.0, 4.0, -0.0}, {0.0, 1.0, 0.0}},
    {"outside_negative_largest", Projection::l1_ball, 2.0, {1.0, -5.0}, {0.0, -2.0}},
    {"nan_makes_the_sum_nan", Projection::l1_ball, 1.0, {a_nan, 1.0, 2.0}, {0.0, 0.0, 1.0}},
    {"nan_summed_zeros_all", Projection::l1_ball, 1.0, {1.0, a_nan, -2.0}, {0.0, 0.0, 0.0}},
    {"infinity_outside", Projection::l1_ball, 1.0, {-inf, 1.0}, {0.0, 0.0}},
};

TEST(HandCases, GiveTheirBitsOnEveryTarget) {
    for (const HandCase& c : hand_cases) {
        const auto n = static_cast<std::int32_t>(c.input.size());
        for (CpuTarget target : runnable_targets()) {
            std::vector<double> got = c.input;
            ASSERT_EQ(project(target, c.projection, c.radius, got.data(), 1, n, {1, n}), TAVREL_OK);
            EXPECT_TRUE(same_bits(got, c.want)) << c.name << ", " << target_name(target);
        }
    }
}

#if TAVREL_TEST_ADDRESS_LIMIT && !TAVREL_TEST_UNDER_ASAN
// A call whose scratch space the heap refuses returns its code and writes
// nothing, and the C++ form throws std::bad_alloc. Run in a child process
// whose address space is held to 1 GB, where 2^27 values' scratch (2 GB)
// cannot be had; the fibre is never read.
// The child's calls: exits 0 when both report the refusal and the value is
// as it was.
[[noreturn]] void call_with_little_address_space() {
    const rlimit limit = {rlim_t{1} << 30, rlim_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
    double value = 0.5;
    const std::int32_t length = std::int32_t{1} << 27;
    const int code = tavrel_project_simplex(&value, 1, length, 1, 1, 1.0);
    bool threw = false;
    try {
        tavrel::project_l1_ball_checked(&value, 1, length, 1, 1, 1.0);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    std::exit(code == TAVREL_ERROR_OUT_OF_MEMORY && threw && bits_of(value) == bits_of(0.5) ? 0 : 1);
}

TEST(ScratchSpace, RefusedByTheHeapIsReportedWithNothingWritten) {
    EXPECT_EXIT(call_with_little_address_space(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
