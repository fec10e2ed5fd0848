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

// simplex_threshold on values that arrive one at a time, from the largest
// down: the same sums, divisions and tests in the same order.
class ThresholdSearch {
public:
    // Takes the next value down; returns true once the threshold is known.
    bool take(double value) {
        if (summed_ > 0) {
            const double t = acc_ / static_cast<double>(summed_);
            if (t >= value) {
                tau_ = t;
                return true;
            }
        }
        acc_ += value;
        ++summed_;
        // A sum that took a NaN makes every later t NaN, and no test can end
        // the search: the threshold is NaN.
        if (acc_ != acc_) {
            tau_ = acc_;
            return true;
        }
        return false;
    }

    // The threshold: found, or, once every value was taken, the sum of them
    // all (the smallest added last) divided by their count.
    double tau(bool found) const { return found ? tau_ : acc_ / static_cast<double>(summed_); }

private:
    double acc_ = -1.0;
    std::int32_t summed_ = 0;
    double tau_ = 0.0;
};

// The shortest ranges that the lazy sort partitions by lists: on shorter
// ones the lists cost more than the mispredicted branches of the scans they
// replace (on normal random values, twice as much at 8 values, the same at
// 14, a fifth less at 18 and a third less at 40).
constexpr std::int32_t shortest_range_partitioned_by_lists = 16;

// Hands the values of a[left ... right] to `search` from the largest down, as
// quick_sort_range leaves them, until the search ends; returns whether it
// did. Each range is partitioned as quick_sort_range partitions it (long ones
// by partition_range_by_lists, which gives the same result), and its parts are
// then handled from the top: the right-hand part, the pivot, the left-hand
// part. The parts are disjoint, so the order in which they are sorted changes
// nothing, and a part below the end of the search is never sorted at all.
bool take_from_the_top(double* a, std::int32_t left, std::int32_t right, ThresholdSearch& search) {
    while (left + 3 <= right) {
        const std::int32_t i = right - left + 1 >= shortest_range_partitioned_by_lists
                                   ? partition_range_by_lists(a, left, right)
                                   : partition_range(a, left, right);
        if (take_from_the_top(a, i + 1, right, search) || search.take(a[i])) return true;
        right = i - 1;
    }
    insertion_sort(a + left, right - left + 1);
    for (std::int32_t k = right; k >= left; --k) {
        if (search.take(a[k])) return true;
    }
    return false;
}

}  // namespace

void project_fibre(double* first, std::ptrdiff_t stride, std::int32_t n) {
    if (n < 1 || n > max_fibre_length) return;
    double sorted[max_fibre_length];
    double copy[max_fibre_length];
    for (std::int32_t k = 0; k < n; ++k) {
        const double v = first[k * stride];
        sorted[k] = v;
        copy[k] = v;
    }
    sort_ascending(sorted, n);
    write_projection(copy, simplex_threshold(sorted, n), first, stride, n);
}

void project_fibre_lazily(double* first, std::ptrdiff_t stride, std::int32_t n) {
    if (n < 1 || n > max_fibre_length) return;
    double partly_sorted[max_fibre_length];
    double copy[max_fibre_length];
    for (std::int32_t k = 0; k < n; ++k) {
        const double v = first[k * stride];
        partly_sorted[k] = v;
        copy[k] = v;
    }
    ThresholdSearch search;
    const bool found = take_from_the_top(partly_sorted, 0, n - 1, search);
    write_projection(copy, search.tau(found), first, stride, n);
}

void project_fibre_stack_exact(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    if (!is_projectable(d0, d1, d2) || d2 == 0) return;
    // The count of fibres is also the stride between a fibre's values. Both
    // extents are non-negative 32-bit values, so the product fits 64 bits.
    const std::int64_t count = std::int64_t{d0} * std::int64_t{d1};
    for (std::int64_t i = 0; i < count; ++i) {
        project_fibre(data + i, static_cast<std::ptrdiff_t>(count), d2);
    }
}

}  // namespace tavrel::detail
