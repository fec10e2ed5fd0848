// The backward of the projections, tavrel_simplex_gradient and
// tavrel_l1_ball_gradient of tavrel.h: each checks its call
// (fibre_checks.h), then walks the fibres one after another. A fibre's
// gradient is two passes over its values, a sum over the support and a
// write, with nothing sorted and nothing allocated, so the fibres of any
// length take the same path. Built into the library and the Python package
// only, which serve callers that differentiate.
#include <cstddef>
#include <cstdint>

#include "fibre_checks.h"
#include "fibre_projection_exact.h"
#include "long_fibres.h"
#include "tavrel.h"

namespace tavrel::detail {
namespace {

// One array's fibres: the first value and the strides, in doubles.
struct FibreLayout {
    const double* first;
    std::ptrdiff_t value_stride;
    std::ptrdiff_t fibre_stride;

    const double* fibre(std::int64_t i) const {
        return first + static_cast<std::ptrdiff_t>(i) * fibre_stride;
    }
};

FibreLayout layout_of(const double* first, std::int64_t value_stride, std::int64_t fibre_stride) {
    return {first, static_cast<std::ptrdiff_t>(value_stride), static_cast<std::ptrdiff_t>(fibre_stride)};
}

// Writes the simplex gradient of one fibre of n values: g_k - mean of g
// over {k : p_k > 0} there, +0.0 elsewhere. Value k of `to` is written after
// p_k and g_k are read, so `to` may be either of them (same stride).
void simplex_fibre_gradient(double* to, std::ptrdiff_t to_stride, const double* p, std::ptrdiff_t p_stride,
                            const double* g, std::ptrdiff_t g_stride, std::int32_t n) {
    double sum = 0.0;
    std::int32_t support = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        if (p[k * p_stride] > 0.0) {
            sum += g[k * g_stride];
            ++support;
        }
    }
    const double mean = support > 0 ? sum / static_cast<double>(support) : 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
        const double gk = g[k * g_stride];
        to[k * to_stride] = p[k * p_stride] > 0.0 ? gk - mean : 0.0;
    }
}

// Writes the l1-ball gradient of one fibre of n values, x projected into p:
// g itself where |x_0| + ... + |x_{n-1}| <= radius, summed as the
// projection sums it (the fibre was kept);
// else g_k - sigma_k * m on {k : p_k != 0}, sigma_k the sign of p_k and m
// the mean of sigma_k * g_k there, and +0.0 elsewhere. x is read in full
// before anything is written; value k of `to` is written after p_k and g_k
// are read, so `to` may be any of the three (same stride).
void l1_ball_fibre_gradient(double* to, std::ptrdiff_t to_stride, const double* x, std::ptrdiff_t x_stride,
                            const double* p, std::ptrdiff_t p_stride, const double* g,
                            std::ptrdiff_t g_stride, std::int32_t n, double radius) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n; ++k) s += magnitude(x[k * x_stride]);
    if (s <= radius) {
        if (to != g || to_stride != g_stride) {
            for (std::int32_t k = 0; k < n; ++k) to[k * to_stride] = g[k * g_stride];
        }
        return;
    }
    double sum = 0.0;
    std::int32_t support = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        const double pk = p[k * p_stride];
        if (pk != 0.0) {
            const double gk = g[k * g_stride];
            sum += pk < 0.0 ? -gk : gk;
            ++support;
        }
    }
    const double mean = support > 0 ? sum / static_cast<double>(support) : 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
        const double pk = p[k * p_stride];
        const double gk = g[k * g_stride];
        to[k * to_stride] = pk > 0.0 ? gk - mean : pk < 0.0 ? gk + mean : 0.0;
    }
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
    const auto to_stride = static_cast<std::ptrdiff_t>(value_stride);
    const FibreLayout p = layout_of(projected, projected_value_stride, projected_fibre_stride);
    const FibreLayout g = layout_of(grad, grad_value_stride, grad_fibre_stride);
    for (std::int64_t i = 0; i < count; ++i) {
        double* to = grad_in + static_cast<std::ptrdiff_t>(i) * static_cast<std::ptrdiff_t>(fibre_stride);
        simplex_fibre_gradient(to, to_stride, p.fibre(i), p.value_stride, g.fibre(i), g.value_stride, length);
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
    const auto to_stride = static_cast<std::ptrdiff_t>(value_stride);
    const FibreLayout x = layout_of(source, source_value_stride, source_fibre_stride);
    const FibreLayout p = layout_of(projected, projected_value_stride, projected_fibre_stride);
    const FibreLayout g = layout_of(grad, grad_value_stride, grad_fibre_stride);
    for (std::int64_t i = 0; i < count; ++i) {
        double* to = grad_in + static_cast<std::ptrdiff_t>(i) * static_cast<std::ptrdiff_t>(fibre_stride);
        l1_ball_fibre_gradient(to, to_stride, x.fibre(i), x.value_stride, p.fibre(i), p.value_stride,
                               g.fibre(i), g.value_stride, length, radius);
    }
    return TAVREL_OK;
}
