#include "fibre_sort.h"

#include <utility>

namespace tavrel::detail {

void sort_ascending(double* a, std::int32_t n) { quick_sort_range(a, 0, n - 1); }

void quick_sort_range(double* a, std::int32_t left, std::int32_t right) {
    while (left + 3 <= right) {
        const std::int32_t i = partition_range(a, left, right);
        quick_sort_range(a, left, i - 1);
        // The right-hand part is sorted by this loop, not by recursion.
        left = i + 1;
    }
    insertion_sort(a + left, right - left + 1);
}

std::int32_t partition_range(double* a, std::int32_t left, std::int32_t right) {
    const double pivot = median_of_three(a, left, right);
    std::int32_t i = left;
    std::int32_t j = right - 1;
    // No bounds tests: a[right - 1] holds the pivot and a[left] is not
    // greater than it, so both scans stop inside the range. Comparisons
    // with NaN are false, which only stops a scan sooner.
    for (;;) {
        while (a[++i] < pivot) {}
        while (a[--j] > pivot) {}
        if (i >= j) break;
        std::swap(a[i], a[j]);
    }
    std::swap(a[i], a[right - 1]);
    return i;
}

std::int32_t partition_range_by_lists(double* a, std::int32_t left, std::int32_t right) {
    const double pivot = median_of_three(a, left, right);
    // stops_up: where the upward scan can stop, a value not less than the
    // pivot, from left + 1 up (a[right - 1], the pivot, is always one).
    // stops_down: where the downward scan can stop, a value not greater than
    // the pivot, from right - 2 down (a[left] is always one). Each list is
    // written without a branch: every position is stored, and the count only
    // grows past a stop.
    std::int32_t stops_up[max_sorted_range];
    std::int32_t stops_down[max_sorted_range];
    std::int32_t ups = 0;
    for (std::int32_t p = left + 1; p <= right - 1; ++p) {
        stops_up[ups] = p;
        ups += !(a[p] < pivot) ? 1 : 0;
    }
    std::int32_t downs = 0;
    for (std::int32_t p = right - 2; p >= left; --p) {
        stops_down[downs] = p;
        downs += !(a[p] > pivot) ? 1 : 0;
    }
    // The k-th exchange of partition_range swaps the k-th stops of the two
    // scans, unless a scan first meets the place the other one just
    // exchanged (which now holds a value it stops at): the scans have then
    // crossed, and the partition ends.
    std::int32_t i = left;
    std::int32_t j = right - 1;
    for (std::int32_t k = 0;; ++k) {
        const std::int32_t up = k < ups && stops_up[k] < j ? stops_up[k] : j;
        const std::int32_t down = k < downs && stops_down[k] > i ? stops_down[k] : i;
        i = up;
        if (i >= down) break;
        j = down;
        std::swap(a[i], a[j]);
    }
    std::swap(a[i], a[right - 1]);
    return i;
}

double median_of_three(double* a, std::int32_t left, std::int32_t right) {
    // Both ends are non-negative, so this is (left + right) / 2 truncated,
    // without the sum that could overflow.
    const std::int32_t centre = left + (right - left) / 2;
    if (a[left] > a[centre]) std::swap(a[left], a[centre]);
    if (a[left] > a[right]) std::swap(a[left], a[right]);
    if (a[centre] > a[right]) std::swap(a[centre], a[right]);
    std::swap(a[centre], a[right - 1]);
    return a[right - 1];
}

void insertion_sort(double* a, std::int32_t n) {
    for (std::int32_t p = 1; p < n; ++p) {
        const double held = a[p];
        std::int32_t j = p;
        while (j > 0 && a[j - 1] > held) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = held;
    }
}

}  // namespace tavrel::detail
