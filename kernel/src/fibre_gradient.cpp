// The backward of the projections, tavrel_simplex_gradient and
// tavrel_l1_ball_gradient of tavrel.h: each checks its call
// (fibre_checks.h), then walks the fibres one after another. A fibre's
// gradient is two passes over its values, a sum over the support and a
// write, with nothing sorted and nothing allocated, so fibres of any length
// take the same path; values side by side go two at a time. Built into the
// library and the Python package only, which serve callers that
// differentiate.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fibre_checks.h"
#include "fibre_projection_exact.h"
#include "long_fibres.h"
#include "tavrel.h"

namespace tavrel::detail {
namespace {

// One array's fibres: the first value and the strides, in doubles.
template <typename Value>
struct Fibres {
    Value* first;
    std::ptrdiff_t value_stride;
    std::ptrdiff_t fibre_stride;

    Value* fibre(std::int64_t i) const { return first + static_cast<std::ptrdiff_t>(i) * fibre_stride; }
};

template <typename Value>
Fibres<Value> fibres_of(Value* first, std::int64_t value_stride, std::int64_t fibre_stride) {
    return {first, static_cast<std::ptrdiff_t>(value_stride), static_cast<std::ptrdiff_t>(fibre_stride)};
}

// v where `where`, else +0.0, and v with its sign flipped where `where`,
// by the bits: the support is as unpredictable as the input, and branches
// on it (which the compiler makes of ?:) cost several times the arithmetic.
// Neither multiplies, so an infinite or NaN v off the support stays out.
double kept_where(double v, bool where) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= std::uint64_t{0} - static_cast<std::uint64_t>(where);
    std::memcpy(&v, &bits, sizeof bits);
    return v;
}

double negated_where(double v, bool where) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= static_cast<std::uint64_t>(where) << 63;
    std::memcpy(&v, &bits, sizeof bits);
    return v;
}

// The support of a projection's value p: p > 0, and for the l1 ball
// (Signed) p < 0 too, where sigma is -1.
template <bool Signed>
bool in_support(double p) {
    return Signed ? p != 0.0 : p > 0.0;
}

// Writes the gradient of one fibre of n values from its projection p and
// the gradient g with respect to p: g_k - sigma_k * m on the support, m the
// mean of sigma_k * g_k there, and +0.0 off it; sigma_k is 1 where p_k > 0
// and, for the l1 ball (Signed), -1 where p_k < 0. The sum is that of two
// partial sums from +0.0, of the even and of the odd k, each in storage
// order (which two lanes of a vector add as fast as one), even + odd;
// adding +0.0 off the support leaves a partial sum's bits as they are.
// Value k of `to` is written after p_k and g_k are read, so `to` may be
// either of them (same stride).
template <bool Signed>
void fibre_gradient(double* to, std::ptrdiff_t to_stride, const double* p, std::ptrdiff_t p_stride,
                    const double* g, std::ptrdiff_t g_stride, std::int32_t n) {
    double sums[2] = {0.0, 0.0};
    std::int32_t support = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        const double pk = p[k * p_stride];
        sums[k & 1] += kept_where(negated_where(g[k * g_stride], Signed && pk < 0.0), in_support<Signed>(pk));
        support += in_support<Signed>(pk);
    }
    const double mean = support > 0 ? (sums[0] + sums[1]) / static_cast<double>(support) : 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
        const double pk = p[k * p_stride];
        to[k * to_stride] =
            kept_where(g[k * g_stride] - negated_where(mean, Signed && pk < 0.0), in_support<Signed>(pk));
    }
}

#if defined(__GNUC__)
// Two doubles side by side, and a mask of each, with GCC's and Clang's
// vector extensions (SSE2 on x86-64, NEON on AArch64): fibre_gradient's
// steps two values at a time, its partial sums in the two lanes.
typedef double DoublePair __attribute__((vector_size(16)));
typedef std::int64_t MaskPair __attribute__((vector_size(16)));

DoublePair load_pair(const double* from) {
    DoublePair pair;
    std::memcpy(&pair, from, sizeof pair);
    return pair;
}

// The pair's bits where mask, +0.0 elsewhere; and its signs flipped where
// flip.
DoublePair kept_where(DoublePair v, MaskPair mask) {
    MaskPair bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= mask;
    std::memcpy(&v, &bits, sizeof bits);
    return v;
}

DoublePair negated_where(DoublePair v, MaskPair flip) {
    const MaskPair sign_bits = {std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::min()};
    MaskPair bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= flip & sign_bits;
    std::memcpy(&v, &bits, sizeof bits);
    return v;
}

// fibre_gradient for fibres whose three arrays hold their values side by
// side (unit strides), with the same bits.
template <bool Signed>
void fibre_gradient_in_pairs(double* to, const double* p, const double* g, std::int32_t n) {
    const DoublePair zeros = {0.0, 0.0};
    DoublePair sums = zeros;
    MaskPair counts = {0, 0};
    std::int32_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const DoublePair pk = load_pair(p + k);
        const MaskPair in = Signed ? pk != zeros : pk > zeros;  // -1 where true
        sums += kept_where(negated_where(load_pair(g + k), pk < zeros && Signed), in);
        counts -= in;
    }
    double even = sums[0];
    std::int32_t support = static_cast<std::int32_t>(counts[0] + counts[1]);
    if (k < n) {  // the last value, at an even k
        even += kept_where(negated_where(g[k], Signed && p[k] < 0.0), in_support<Signed>(p[k]));
        support += in_support<Signed>(p[k]);
    }
    const double mean = support > 0 ? (even + sums[1]) / static_cast<double>(support) : 0.0;
    const DoublePair means = {mean, mean};
    for (k = 0; k + 2 <= n; k += 2) {
        const DoublePair pk = load_pair(p + k);
        const MaskPair in = Signed ? pk != zeros : pk > zeros;
        const DoublePair result =
            kept_where(load_pair(g + k) - negated_where(means, pk < zeros && Signed), in);
        std::memcpy(to + k, &result, sizeof result);
    }
    if (k < n) to[k] = kept_where(g[k] - negated_where(mean, Signed && p[k] < 0.0), in_support<Signed>(p[k]));
}
#endif

// fibre_gradient on whichever path the strides allow.
template <bool Signed>
void any_fibre_gradient(double* to, std::ptrdiff_t to_stride, const double* p, std::ptrdiff_t p_stride,
                        const double* g, std::ptrdiff_t g_stride, std::int32_t n) {
#if defined(__GNUC__)
    if (to_stride == 1 && p_stride == 1 && g_stride == 1) return fibre_gradient_in_pairs<Signed>(to, p, g, n);
#endif
    fibre_gradient<Signed>(to, to_stride, p, p_stride, g, g_stride, n);
}

// True where the l1-ball projection left the n values of x as they were:
// |x_0| + ... + |x_{n-1}|, summed as the projection sums it, is at most the
// radius.
bool is_kept(const double* x, std::ptrdiff_t x_stride, std::int32_t n, double radius) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n; ++k) s += magnitude(x[k * x_stride]);
    return s <= radius;
}

}  // namespace
}  // namespace tavrel::detail

int tavrel_simplex_gradient(double* grad_in, std::int64_t count, std::int32_t length,
                            std::int64_t value_stride, std::int64_t fibre_stride, const double* projected,
                            std::int64_t projected_value_stride, std::int64_t projected_fibre_stride,
                            const double* grad, std::int64_t grad_value_stride,
                            std::int64_t grad_fibre_stride) {
    using namespace tavrel::detail;
    const int refusal = gradient_refusal(grad_in, count, length, value_stride, fibre_stride,
                                         {{projected, projected_value_stride, projected_fibre_stride},
                                          {grad, grad_value_stride, grad_fibre_stride}});
    if (refusal != TAVREL_OK || length == 0) return refusal;
    const Fibres<double> to = fibres_of(grad_in, value_stride, fibre_stride);
    const Fibres<const double> p = fibres_of(projected, projected_value_stride, projected_fibre_stride);
    const Fibres<const double> g = fibres_of(grad, grad_value_stride, grad_fibre_stride);
    for (std::int64_t i = 0; i < count; ++i) {
        any_fibre_gradient<false>(to.fibre(i), to.value_stride, p.fibre(i), p.value_stride, g.fibre(i),
                                  g.value_stride, length);
    }
    return TAVREL_OK;
}

int tavrel_l1_ball_gradient(double* grad_in, std::int64_t count, std::int32_t length,
                            std::int64_t value_stride, std::int64_t fibre_stride, const double* source,
                            std::int64_t source_value_stride, std::int64_t source_fibre_stride,
                            const double* projected, std::int64_t projected_value_stride,
                            std::int64_t projected_fibre_stride, const double* grad,
                            std::int64_t grad_value_stride, std::int64_t grad_fibre_stride, double radius) {
    using namespace tavrel::detail;
    if (!is_valid_radius(radius)) return TAVREL_ERROR_BAD_RADIUS;
    const int refusal = gradient_refusal(grad_in, count, length, value_stride, fibre_stride,
                                         {{source, source_value_stride, source_fibre_stride},
                                          {projected, projected_value_stride, projected_fibre_stride},
                                          {grad, grad_value_stride, grad_fibre_stride}});
    if (refusal != TAVREL_OK || length == 0) return refusal;
    const Fibres<double> to = fibres_of(grad_in, value_stride, fibre_stride);
    const Fibres<const double> x = fibres_of(source, source_value_stride, source_fibre_stride);
    const Fibres<const double> p = fibres_of(projected, projected_value_stride, projected_fibre_stride);
    const Fibres<const double> g = fibres_of(grad, grad_value_stride, grad_fibre_stride);
    for (std::int64_t i = 0; i < count; ++i) {
        double* to_fibre = to.fibre(i);
        const double* g_fibre = g.fibre(i);
        // x is read in full before its fibre of `to` is written.
        if (is_kept(x.fibre(i), x.value_stride, length, radius)) {
            for (std::int32_t k = 0; k < length; ++k)
                to_fibre[k * to.value_stride] = g_fibre[k * g.value_stride];
        } else {
            any_fibre_gradient<true>(to_fibre, to.value_stride, p.fibre(i), p.value_stride, g_fibre,
                                     g.value_stride, length);
        }
    }
    return TAVREL_OK;
}
