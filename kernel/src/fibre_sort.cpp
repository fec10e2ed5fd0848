#include "fibre_sort.h"

#include <algorithm>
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

void sort_ascending_any_length(double* a, std::int32_t n) {
    std::int32_t left = 0;
    std::int32_t right = n - 1;
    // right - left, not left + 3, which overflows next to INT32_MAX.
    while (right - left >= 3) {
        const std::int32_t i = partition_range(a, left, right);
        if (i - left < right - i) {
            sort_ascending_any_length(a + left, i - left);
            left = i + 1;
        } else {
            sort_ascending_any_length(a + i + 1, right - i);
            right = i - 1;
        }
    }
    insertion_sort(a + left, right - left + 1);
}

void sort_without_nan(double* a, std::int64_t n) { std::sort(a, a + n); }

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
