// The gradients of tavrel.h, tavrel_simplex_gradient and
// tavrel_l1_ball_gradient: hand-worked fibres, the product with the
// Jacobian measured by central differences of the projection itself on
// random fibres without ties, every layout and in place with the same
// bits, and each refusal with nothing written.
#include "tavrel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_checks.h"
#include "in_child.h"
#include "test_bits.h"

namespace {

constexpr double guard = -777.25;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One fibre: its input x (read by the l1 ball alone), its projection p, the
// gradient g with respect to p, the radius, and the gradient expected with
// respect to x.
struct GradientCase {
    std::string name;
    bool l1_ball;
    std::vector<double> x, p, g;
    double radius;
    std::vector<double> want;
};

int gradient_of(const GradientCase& c, double* out) {
    const auto n = static_cast<std::int32_t>(c.p.size());
    if (c.l1_ball)
        return tavrel_l1_ball_gradient(out, 1, n, 1, n, c.x.data(), 1, n, c.p.data(), 1, n, c.g.data(), 1, n,
                                       c.radius);
    return tavrel_simplex_gradient(out, 1, n, 1, n, c.p.data(), 1, n, c.g.data(), 1, n);
}

const GradientCase hand_worked[] = {
    // g minus its mean over the support, +0.0 off it.
    {"simplex_two_of_three", false, {}, {0.5, 0.5, 0.0}, {1.0, 3.0, 5.0}, 1.0, {-1.0, 1.0, 0.0}},
    {"simplex_full_support", false, {}, {0.2, 0.3, 0.5}, {1.0, 2.0, 6.0}, 1.0, {-2.0, -1.0, 3.0}},
    {"simplex_one_value_kept", false, {}, {0.0, 1.0, 0.0}, {7.0, 1.0, 2.0}, 1.0, {0.0, 0.0, 0.0}},
    // Any radius: the projection alone says where the support is.
    {"simplex_radius_five", false, {}, {4.0, 0.0, 1.0}, {2.0, 9.0, -4.0}, 5.0, {3.0, 0.0, -3.0}},
    // The zeros of a NaN fibre: no support, zeros and no 0/0.
    {"simplex_empty_support", false, {}, {0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}, 1.0, {0.0, 0.0, 0.0}},
    // A gradient off the support is never summed: NaN and inf there stay out.
    {"simplex_nan_off_support", false, {}, {0.5, 0.0, 0.5}, {1.0, nan, 3.0}, 1.0, {-1.0, 0.0, 1.0}},
    {"simplex_inf_off_support", false, {}, {0.0, 0.5, 0.5}, {-inf, 1.0, 3.0}, 1.0, {0.0, -1.0, 1.0}},
    {"simplex_one_value", false, {}, {1.0}, {4.5}, 1.0, {0.0}},
    // A fibre inside the ball, or on its sphere, is kept: g passes.
    {"l1_inside", true, {0.2, -0.3, 0.0}, {0.2, -0.3, 0.0}, {1.0, 3.0, 5.0}, 1.0, {1.0, 3.0, 5.0}},
    {"l1_on_the_sphere", true, {0.5, -0.5}, {0.5, -0.5}, {1.0, 3.0}, 1.0, {1.0, 3.0}},
    // |x| = (2, 1.5, 0) projects to (0.75, 0.25, 0) (tau 1.25); the signs go
    // both ways: sigma*g = (1, -3), mean -1, so g - sigma*(-1) = (2, 2).
    {"l1_projected", true, {2.0, -1.5, 0.0}, {0.75, -0.25, 0.0}, {1.0, 3.0, 5.0}, 1.0, {2.0, 2.0, 0.0}},
    // |x| = (3, 1, 2) projects to (1.5, 0, 0.5) at radius 2 (tau 1.5):
    // sigma*g = (-4, 2) on the support, mean -1.
    {"l1_projected_radius_two",
     true,
     {-3.0, 1.0, 2.0},
     {-1.5, 0.0, 0.5},
     {4.0, 8.0, 2.0},
     2.0,
     {3.0, 0.0, 3.0}},
    // Just outside the sphere, |x| summing to 1 + 2^-52: projected, though
    // the values barely move.
    {"l1_just_outside",
     true,
     {std::nextafter(0.5, 1.0), -std::nextafter(0.5, 1.0)},
     {0.5, -0.5},
     {1.0, 3.0},
     1.0,
     {2.0, 2.0}},
    // A NaN input makes the sum NaN: projected, here to its zeros.
    {"l1_nan_input", true, {nan, 0.1}, {0.0, 0.0}, {1.0, 3.0}, 1.0, {0.0, 0.0}},
};

TEST(Gradient, GivesTheHandWorkedFibres) {
    for (const GradientCase& c : hand_worked) {
        std::vector<double> got(c.p.size() + 2, guard);
        ASSERT_EQ(gradient_of(c, got.data() + 1), TAVREL_OK) << c.name;
        std::vector<double> want = c.want;
        want.insert(want.begin(), guard);
        want.push_back(guard);
        EXPECT_TRUE(same_bits(got, want)) << c.name;
    }
}

// Random fibres of n values spread far enough apart that no small move
// changes the order or the support.
std::vector<double> spread_fibre(std::mt19937_64& bits, std::int32_t n) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) x[static_cast<std::size_t>(k)] = 0.05 * k + 0.01 * value(bits);
    std::shuffle(x.begin(), x.end(), bits);
    return x;
}

// The projection of x onto the simplex or the l1 ball of radius r.
std::vector<double> projection(bool l1_ball, std::vector<double> x, double r = 1.0) {
    const auto n = static_cast<std::int32_t>(x.size());
    const int code = l1_ball ? tavrel_project_l1_ball(x.data(), 1, n, 1, n, r)
                             : tavrel_project_simplex(x.data(), 1, n, 1, n, r);
    EXPECT_EQ(code, TAVREL_OK);
    return x;
}

// The gradient with respect to x of sum_k g_k P(x)_k, value by value, by
// central differences of the projection: exact up to rounding, since the
// projection is affine near a fibre without ties.
std::vector<double> measured_gradient(bool l1_ball, const std::vector<double>& x,
                                      const std::vector<double>& g, double r) {
    constexpr double h = 1e-6;
    std::vector<double> gradient(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        std::vector<double> up = x, down = x;
        up[k] += h;
        down[k] -= h;
        const std::vector<double> p_up = projection(l1_ball, up, r), p_down = projection(l1_ball, down, r);
        double sum = 0.0;
        for (std::size_t j = 0; j < x.size(); ++j) sum += g[j] * (p_up[j] - p_down[j]);
        gradient[k] = sum / (2 * h);
    }
    return gradient;
}

TEST(Gradient, IsTheProductWithTheJacobianOnRandomFibres) {
    std::mt19937_64 bits(40);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (const bool l1_ball : {false, true}) {
        for (const std::int32_t n : {1, 2, 3, 7, 10, 40, 41, 100}) {
            for (const double r : {1.0, 0.3, 4.0}) {
                std::vector<double> x = spread_fibre(bits, n);
                // Sign changes and a fibre far outside the ball for the l1 ball.
                if (l1_ball)
                    for (double& v : x) v = (bits() & 1 ? -3.0 : 3.0) * v;
                std::vector<double> g(x.size());
                for (double& v : g) v = value(bits);
                const std::vector<double> p = projection(l1_ball, x, r);
                const GradientCase c{"random", l1_ball, x, p, g, r, {}};
                std::vector<double> got(x.size());
                ASSERT_EQ(gradient_of(c, got.data()), TAVREL_OK);
                const std::vector<double> want = measured_gradient(l1_ball, x, g, r);
                for (std::size_t k = 0; k < x.size(); ++k)
                    EXPECT_NEAR(got[k], want[k], 1e-6)
                        << (l1_ball ? "l1" : "simplex") << ", n = " << n << ", r = " << r << ", k = " << k;
            }
        }
    }
}

// count fibres of n values in a buffer of guard values, fibre i's value k at
// base + i*fibre_stride + k*value_stride.
struct Laid {
    std::vector<double> buffer;
    std::ptrdiff_t base;
    std::int64_t value_stride, fibre_stride;

    double& at(std::int64_t i, std::int32_t k) {
        return buffer[static_cast<std::size_t>(base + i * fibre_stride + k * value_stride)];
    }
    double* first() { return buffer.data() + base; }
};

// The layout of count x n fibres by its strides, the farthest value at most
// one buffer away from the first, negative strides starting from the end.
Laid laid(std::int64_t count, std::int32_t n, std::int64_t value_stride, std::int64_t fibre_stride) {
    const std::int64_t span = (count - 1) * std::llabs(fibre_stride) + (n - 1) * std::llabs(value_stride);
    Laid l{std::vector<double>(static_cast<std::size_t>(span + 9), guard), 4, value_stride, fibre_stride};
    if (value_stride < 0) l.base += (n - 1) * -value_stride;
    if (fibre_stride < 0) l.base += (count - 1) * -fibre_stride;
    return l;
}

struct Layout {
    const char* name;
    std::int64_t value_stride, fibre_stride;  // for count fibres of n values
};

// Fills the fibres of a layout with fibres[i][k].
Laid laid_fibres(const std::vector<std::vector<double>>& fibres, std::int64_t value_stride,
                 std::int64_t fibre_stride) {
    const auto count = static_cast<std::int64_t>(fibres.size());
    const auto n = static_cast<std::int32_t>(fibres[0].size());
    Laid l = laid(count, n, value_stride, fibre_stride);
    for (std::int64_t i = 0; i < count; ++i)
        for (std::int32_t k = 0; k < n; ++k)
            l.at(i, k) = fibres[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
    return l;
}

int gradient_laid(bool l1_ball, Laid& out, Laid& x, Laid& p, Laid& g, std::int64_t count, std::int32_t n) {
    if (l1_ball)
        return tavrel_l1_ball_gradient(out.first(), count, n, out.value_stride, out.fibre_stride, x.first(),
                                       x.value_stride, x.fibre_stride, p.first(), p.value_stride,
                                       p.fibre_stride, g.first(), g.value_stride, g.fibre_stride, 1.0);
    return tavrel_simplex_gradient(out.first(), count, n, out.value_stride, out.fibre_stride, p.first(),
                                   p.value_stride, p.fibre_stride, g.first(), g.value_stride, g.fibre_stride);
}

// Every pair of layouts, the arrays read in one and the gradient written in
// the other, and in place over g and over p (over x too for the l1 ball):
// each fibre's bits as alone (contiguous, which takes the values in pairs;
// the strided layouts take them one by one), and nothing outside the
// fibres written.
class GradientLayouts : public ::testing::TestWithParam<std::int32_t> {};

// Fibres of one value, of an even and of an odd count: values side by side
// go two at a time, with a last one alone where the count is odd.
INSTANTIATE_TEST_SUITE_P(Lengths, GradientLayouts, ::testing::Values(1, 6, 7, 41));

TEST_P(GradientLayouts, GivesTheSameBitsInEveryLayoutAndInPlace) {
    constexpr std::int64_t count = 13;
    const std::int32_t n = GetParam();
    const Layout layouts[] = {
        {"rows", 1, n},       {"stack", count, 1},           {"stepped rows", 2, 3 * n},
        {"reversed", -1, -n}, {"reversed stack", -count, 1},
    };
    std::mt19937_64 bits(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (const bool l1_ball : {false, true}) {
        std::vector<std::vector<double>> x(count), p(count), g(count), want(count);
        for (std::size_t i = 0; i < count; ++i) {
            x[i] = spread_fibre(bits, n);
            if (l1_ball) {
                // Signs both ways; every third fibre inside the ball.
                for (double& v : x[i]) v *= (i % 3 == 0 ? 0.05 : 4.0) * (bits() & 1 ? -1.0 : 1.0);
            }
            p[i] = projection(l1_ball, x[i]);
            g[i].resize(n);
            for (double& v : g[i]) v = value(bits);
            want[i].resize(n);
            ASSERT_EQ(gradient_of({"alone", l1_ball, x[i], p[i], g[i], 1.0, {}}, want[i].data()), TAVREL_OK);
        }
        for (std::size_t f = 0; f < std::size(layouts); ++f) {
            // p in this layout, g and x in the next two: three strides apart.
            const Layout& from = layouts[f];
            const auto read = [&](const std::vector<std::vector<double>>& fibres, std::size_t shift) {
                const Layout& l = layouts[(f + shift) % std::size(layouts)];
                return laid_fibres(fibres, l.value_stride, l.fibre_stride);
            };
            const std::string how = std::string(l1_ball ? "l1: " : "simplex: ") + from.name;
            for (const Layout& to : layouts) {
                Laid lx = read(x, 2), lp = read(p, 0), lg = read(g, 1);
                Laid out = laid(count, n, to.value_stride, to.fibre_stride);
                ASSERT_EQ(gradient_laid(l1_ball, out, lx, lp, lg, count, n), TAVREL_OK);
                EXPECT_TRUE(same_bits(out.buffer, laid_fibres(want, to.value_stride, to.fibre_stride).buffer))
                    << how << " into " << to.name;
            }
            // In place over p (shift 0), g (1) or, for the l1 ball, x (2).
            for (std::size_t over = 0; over < (l1_ball ? 3u : 2u); ++over) {
                Laid read_arrays[3] = {read(p, 0), read(g, 1), read(x, 2)};
                Laid& out = read_arrays[over];
                ASSERT_EQ(
                    gradient_laid(l1_ball, out, read_arrays[2], read_arrays[0], read_arrays[1], count, n),
                    TAVREL_OK);
                EXPECT_TRUE(same_bits(out.buffer, read(want, over).buffer)) << how << ", in place over "
                                                                            << "pgx"[over];
            }
        }
    }
}

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t largest_reach =
    static_cast<std::int64_t>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double));

// One call: 3 fibres of 4 values in rows, but for the array `which` (0 the
// gradient written, 1 the input x, 2 the projections p, 3 the gradient g)
// that gets `stride` as its fibre stride, or null data; and the radius.
struct Refusal {
    std::string name;
    bool l1_ball;
    std::int64_t count;
    std::int32_t length;
    int which;
    std::int64_t stride;
    bool null;
    double radius;
    int code;
};

const double smallest_subnormal = std::numeric_limits<double>::denorm_min();
const double largest = std::numeric_limits<double>::max();

// Each limit with a case on each side; the rows with nothing to do or an
// accepted stride are run too, in a buffer that holds them.
const Refusal refusals[] = {
    {"negative_count", false, -1, 4, 0, 4, false, 1.0, TAVREL_ERROR_NEGATIVE_COUNT},
    {"negative_length", false, 3, -1, 0, 4, false, 1.0, TAVREL_ERROR_NEGATIVE_COUNT},
    {"no_fibres_null_arrays", false, 0, 4, 0, 4, true, 1.0, TAVREL_OK},
    {"no_values_null_arrays", true, 3, 0, 3, 4, true, 1.0, TAVREL_OK},
    {"fibres_longer_than_the_projections_buffers", false, 3, TAVREL_MAX_FIBRE_LENGTH + 1, 0,
     TAVREL_MAX_FIBRE_LENGTH + 1, false, 1.0, TAVREL_OK},
    {"zero_stride_written", false, 3, 4, 0, 0, false, 1.0, TAVREL_ERROR_ZERO_STRIDE},
    {"zero_stride_projections", false, 3, 4, 2, 0, false, 1.0, TAVREL_ERROR_ZERO_STRIDE},
    {"zero_stride_gradient", false, 3, 4, 3, 0, false, 1.0, TAVREL_ERROR_ZERO_STRIDE},
    {"zero_stride_input", true, 3, 4, 1, 0, false, 1.0, TAVREL_ERROR_ZERO_STRIDE},
    {"zero_stride_one_fibre", true, 1, 4, 1, 0, false, 1.0, TAVREL_OK},
    {"null_written", true, 3, 4, 0, 4, true, 1.0, TAVREL_ERROR_NULL_DATA},
    {"null_input", true, 3, 4, 1, 4, true, 1.0, TAVREL_ERROR_NULL_DATA},
    {"null_projections", false, 3, 4, 2, 4, true, 1.0, TAVREL_ERROR_NULL_DATA},
    {"null_gradient", true, 3, 4, 3, 4, true, 1.0, TAVREL_ERROR_NULL_DATA},
    // The reach (count-1)*|fibre_stride| + (length-1)*|value_stride| one past
    // the largest (reaching it is accepted: TakesTheLargestReach).
    {"reach_of_projections_past_the_largest", false, 2, 4, 2, largest_reach - 2, false, 1.0,
     TAVREL_ERROR_STRIDE_OVERFLOW},
    {"reach_of_gradient_past_it", true, 2, 4, 3, -(largest_reach - 2), false, 1.0,
     TAVREL_ERROR_STRIDE_OVERFLOW},
    {"smallest_stride_input", true, 2, 4, 1, int64_min, false, 1.0, TAVREL_ERROR_STRIDE_OVERFLOW},
    {"written_before_projections", false, 3, 4, 0, 0, false, 1.0, TAVREL_ERROR_ZERO_STRIDE},
    {"zero_radius", true, 3, 4, 0, 4, false, 0.0, TAVREL_ERROR_BAD_RADIUS},
    {"negative_zero_radius", true, 3, 4, 0, 4, false, -0.0, TAVREL_ERROR_BAD_RADIUS},
    {"negative_radius", true, 3, 4, 0, 4, false, -1.0, TAVREL_ERROR_BAD_RADIUS},
    {"nan_radius", true, 3, 4, 0, 4, false, nan, TAVREL_ERROR_BAD_RADIUS},
    {"infinite_radius", true, 3, 4, 0, 4, false, inf, TAVREL_ERROR_BAD_RADIUS},
    {"bad_radius_before_all_else", true, -1, 4, 0, 0, true, inf, TAVREL_ERROR_BAD_RADIUS},
    {"bad_radius_with_nothing_to_do", true, 0, 4, 0, 4, true, nan, TAVREL_ERROR_BAD_RADIUS},
    {"smallest_radius", true, 3, 4, 0, 4, false, smallest_subnormal, TAVREL_OK},
    {"largest_radius", true, 3, 4, 0, 4, false, largest, TAVREL_OK},
};

// Each refusal in a child process (an accepted call on a wrong stride would
// crash it): the code, and the four arrays' buffers untouched.
TEST(GradientDeathTest, RefusesEachCallAndTouchesNothing) {
    for (const Refusal& c : refusals) {
        expect_in_child(c.name, [&c]() -> std::string {
            std::vector<std::vector<double>> buffers(4, std::vector<double>(200, guard));
            double* arrays[4];
            std::int64_t strides[4];
            for (int a = 0; a < 4; ++a) {
                arrays[a] = c.null && a == c.which ? nullptr : buffers[a].data() + 24;
                strides[a] = a == c.which ? c.stride : 4;
            }
            // The accepted rows read and write; they read guards, so write
            // only where they must: the refused ones must write nothing.
            const int code =
                c.l1_ball ? tavrel_l1_ball_gradient(arrays[0], c.count, c.length, 1, strides[0], arrays[1], 1,
                                                    strides[1], arrays[2], 1, strides[2], arrays[3], 1,
                                                    strides[3], c.radius)
                          : tavrel_simplex_gradient(arrays[0], c.count, c.length, 1, strides[0], arrays[2], 1,
                                                    strides[2], arrays[3], 1, strides[3]);
            if (code != c.code) return std::string("returned ") + tavrel_error_name(code);
            if (code == TAVREL_OK) return "";
            for (const auto& buffer : buffers)
                for (double v : buffer)
                    if (bits_of(v) != bits_of(guard)) return "an array was written";
            return "";
        });
    }
}

// The reach at the largest offset, which the death test cannot run, is
// accepted for each array; one more is refused (RefusesEachCall...).
TEST(Gradient, TakesTheLargestReach) {
    double v = 0.5;
    for (int which = 0; which < 4; ++which) {
        std::int64_t strides[4] = {4, 4, 4, 4};
        strides[which] = largest_reach - 3;
        EXPECT_EQ(
            tavrel::detail::gradient_refusal(&v, 2, 4, 1, strides[0],
                                             {{&v, 1, strides[1]}, {&v, 1, strides[2]}, {&v, 1, strides[3]}}),
            TAVREL_OK)
            << which;
        strides[which] += 1;
        EXPECT_EQ(
            tavrel::detail::gradient_refusal(&v, 2, 4, 1, strides[0],
                                             {{&v, 1, strides[1]}, {&v, 1, strides[2]}, {&v, 1, strides[3]}}),
            TAVREL_ERROR_STRIDE_OVERFLOW)
            << which;
    }
}

}  // namespace
