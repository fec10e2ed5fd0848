// The backward of the projections, tavrel_simplex_gradient and
// tavrel_l1_ball_gradient of tavrel.h: each checks its call
// (fibre_checks.h), then walks the fibres one after another. A fibre's gradient is
// two passes over its values, a sum over the support and a write, with
// nothing sorted and nothing allocated, so fibres of any length take the
// same path. Built into the library and the Python package only, which
// serve callers that differentiate.
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Writes the gradient of one fibre of n values from its projection p and
// the gradient g with respect to p: g_k - sigma_k * m on the support, m the
// mean of sigma_k * g_k there, and +0.0 off it. The support is p_k > 0 with
// sigma_k = 1, and for the l1 ball (Signed) also p_k < 0 with sigma_k = -1.
// The sum runs in storage order from +0.0, so adding +0.0 off the support
// leaves its bits as they are. Value k of `to` is written after p_k and g_k
// are read, so `to` may be either of them (same stride).
template <bool Signed>
void fibre_gradient(double* to, std::ptrdiff_t to_stride, const double* p, std::ptrdiff_t p_stride,
                    const double* g, std::ptrdiff_t g_stride, std::int32_t n) {
    double sum = 0.0;
    std::int32_t support = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        const double pk = p[k * p_stride];
        const bool in = Signed ? pk != 0.0 : pk > 0.0;
        sum += kept_where(negated_where(g[k * g_stride], Signed && pk < 0.0), in);
        support += in;
    }
    const double mean = support > 0 ? sum / static_cast<double>(support) : 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
        const double pk = p[k * p_stride];
        const bool in = Signed ? pk != 0.0 : pk > 0.0;
        to[k * to_stride] = kept_where(g[k * g_stride] - negated_where(mean, Signed && pk < 0.0), in);
    }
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
        fibre_gradient<false>(to.fibre(i), to.value_stride, p.fibre(i), p.value_stride, g.fibre(i),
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
            fibre_gradient<true>(to_fibre, to.value_stride, p.fibre(i), p.value_stride, g_fibre,
                                 g.value_stride, length);
        }
    }
    return TAVREL_OK;
}
