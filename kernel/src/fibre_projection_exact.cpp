#include "fibre_projection_exact.h"

#include <cstddef>
#include <cstdint>

#include "fibre_projection.h"
#include "fibre_sort.h"

namespace tavrel::detail {

double simplex_threshold(const double* sorted, std::int32_t n, double radius) {
    double acc = -radius;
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

// Writes max(values[k * values_stride] - tau, +0.0) to first[k * stride]
// for k < n, in increasing k: values may be the fibre written (in place).
void write_projection(const double* values, std::ptrdiff_t values_stride, double tau, double* first,
                      std::ptrdiff_t stride, std::int32_t n) {
    for (std::int32_t k = 0; k < n; ++k) {
        const double d = values[k * values_stride] - tau;
        // d <= 0, -0.0 and NaN all store +0.0.
        first[k * stride] = d > 0.0 ? d : 0.0;
    }
}

// The longest fibre that sort_short_without_nan has a network for.
constexpr std::int32_t longest_fibre_sorted_by_exchanges = 6;
static_assert(longest_lone_fibre_on_the_exact_path <= longest_fibre_sorted_by_exchanges,
              "every lone fibre that the entries send here has a network");

// The compare-exchanges that sort n = 2 ... 6 values, in order: networks of
// the fewest exchanges, 1, 3, 5, 9 and 12.
struct Exchange {
    std::int8_t low, high;
};
constexpr Exchange network_2[] = {{0, 1}};
constexpr Exchange network_3[] = {{0, 1}, {1, 2}, {0, 1}};
constexpr Exchange network_4[] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}};
constexpr Exchange network_5[] = {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {1, 4}, {0, 3}, {0, 2}, {1, 3}, {1, 2}};
constexpr Exchange network_6[] = {{1, 2}, {4, 5}, {0, 2}, {3, 5}, {0, 1}, {3, 4},
                                  {2, 5}, {0, 3}, {1, 4}, {2, 4}, {1, 3}, {2, 3}};

template <std::size_t Count>
void run_network(double* a, const Exchange (&network)[Count]) {
    for (const Exchange& e : network) {
        const double low = a[e.high] < a[e.low] ? a[e.high] : a[e.low];
        a[e.high] = a[e.high] < a[e.low] ? a[e.low] : a[e.high];
        a[e.low] = low;
    }
}

// Sorts the n <= longest_fibre_sorted_by_exchanges values of a[] ascending,
// none of them NaN, by a network of exchanges without branches. The
// threshold needs only the sorted values, and without a NaN every correct
// sort gives the same ones: only -0.0 and +0.0 may trade places, and no sum
// or comparison of the search tells them apart. A lone short fibre, the
// common small call, would otherwise pay for the quicksort's and the
// insertion sort's mispredicted jumps.
void sort_short_without_nan(double* a, std::int32_t n) {
    switch (n) {
        case 2: return run_network(a, network_2);
        case 3: return run_network(a, network_3);
        case 4: return run_network(a, network_4);
        case 5: return run_network(a, network_5);
        case 6: return run_network(a, network_6);
        default: return;
    }
}

// project_fibre_into for n > max_fibre_length, the fibre sorted in
// sorted[0 ... n-1]. The write-back reads the fibre itself, value k before
// it writes value k, so it needs no copy in place either.
void project_long_fibre_into(const double* from, std::ptrdiff_t from_stride, double* to,
                             std::ptrdiff_t to_stride, std::int32_t n, double radius, double* sorted) {
    bool nan = false;
    for (std::int32_t k = 0; k < n; ++k) {
        const double v = from[k * from_stride];
        sorted[k] = v;
        nan |= v != v;
    }
    if (nan) {
        sort_ascending_any_length(sorted, n);
    } else {
        sort_without_nan(sorted, n);
    }
    write_projection(from, from_stride, simplex_threshold(sorted, n, radius), to, to_stride, n);
}

}  // namespace

void project_fibre_into(const double* from, std::ptrdiff_t from_stride, double* to, std::ptrdiff_t to_stride,
                        std::int32_t n) {
    if (n > max_fibre_length) return;
    project_fibre_into(from, from_stride, to, to_stride, n, 1.0, nullptr);
}

void project_fibre_into(const double* from, std::ptrdiff_t from_stride, double* to, std::ptrdiff_t to_stride,
                        std::int32_t n, double radius, double* sorted) {
    if (n < 1) return;
    if (n > max_fibre_length)
        return project_long_fibre_into(from, from_stride, to, to_stride, n, radius, sorted);
    double short_sorted[max_fibre_length];
    double copy[max_fibre_length];
    bool nan = false;
    for (std::int32_t k = 0; k < n; ++k) {
        const double v = from[k * from_stride];
        short_sorted[k] = v;
        copy[k] = v;
        nan |= v != v;
    }
    if (n <= longest_fibre_sorted_by_exchanges && !nan) {
        sort_short_without_nan(short_sorted, n);
    } else {
        sort_ascending(short_sorted, n);
    }
    write_projection(copy, 1, simplex_threshold(short_sorted, n, radius), to, to_stride, n);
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
