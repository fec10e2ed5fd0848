#include "fibre_projection_exact.h"

#include "fibre_projection.h"
#include "fibre_sort.h"

namespace tavrel::detail {

double simplex_threshold(const double* sorted, std::int32_t n) {
    double acc = -1.0;
    std::int32_t l = 1;
    for (std::int32_t r = n - 1; r >= 1; --r) {
        acc += sorted[r];
        const double t = acc / static_cast<double>(l);
        if (t >= sorted[r - 1]) return t;
        ++l;
    }
    return (sorted[0] + acc) / static_cast<double>(n);
}

namespace {

// Writes max(values[k] - tau, +0.0) to first[k * stride] for k < n.
void write_projection(const double* values, double tau, double* first, std::ptrdiff_t stride,
                      std::int32_t n) {
    for (std::int32_t k = 0; k < n; ++k) {
        const double d = values[k] - tau;
        // d <= 0, -0.0 and NaN all store +0.0.
        first[k * stride] = d > 0.0 ? d : 0.0;
    }
}

// Sorts the n <= 3 values of a[] ascending, none of them NaN, by exchanges
// without branches. The threshold needs only the sorted values, and without
// a NaN every correct sort gives the same ones: only -0.0 and +0.0 may trade
// places, and no sum or comparison of the search tells them apart. A lone
// short fibre, the common small call, would otherwise pay for the
// insertion sort's mispredicted jumps.
void sort_short_without_nan(double* a, std::int32_t n) {
    const auto exchange = [a](int i, int j) {
        const double low = a[j] < a[i] ? a[j] : a[i];
        a[j] = a[j] < a[i] ? a[i] : a[j];
        a[i] = low;
    };
    if (n >= 2) exchange(0, 1);
    if (n == 3) {
        exchange(1, 2);
        exchange(0, 1);
    }
}

}  // namespace

void project_fibre_into(const double* from, std::ptrdiff_t from_stride, double* to, std::ptrdiff_t to_stride,
                        std::int32_t n) {
    if (n < 1 || n > max_fibre_length) return;
    double sorted[max_fibre_length];
    double copy[max_fibre_length];
    bool nan = false;
    for (std::int32_t k = 0; k < n; ++k) {
        const double v = from[k * from_stride];
        sorted[k] = v;
        copy[k] = v;
        nan |= v != v;
    }
    if (n <= 3 && !nan) {
        sort_short_without_nan(sorted, n);
    } else {
        sort_ascending(sorted, n);
    }
    write_projection(copy, simplex_threshold(sorted, n), to, to_stride, n);
}

void project_fibre_stack_exact(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    if (!is_projectable(d0, d1, d2) || d2 == 0) return;
    project_fibre_range_exact(data, d0, d1, d2, 0, std::int64_t{d0} * std::int64_t{d1});
}

void project_fibre_range_exact(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                               std::int64_t first, std::int64_t count) {
    // Both extents are non-negative 32-bit values, so the product fits 64
    // bits.
    const auto stride = static_cast<std::ptrdiff_t>(std::int64_t{d0} * std::int64_t{d1});
    for (std::int64_t i = first; i < first + count; ++i) project_fibre(data + i, stride, d2);
}

}  // namespace tavrel::detail
