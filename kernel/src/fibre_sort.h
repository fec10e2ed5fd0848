// The fibre sort: a median-of-three quicksort that hands every range of three
// or fewer values to an insertion sort.
//
// The exact sequence of comparisons and exchanges is part of the contract. For
// ordinary values any correct sort gives the same order, but no comparison with
// NaN is true, so where each NaN lands depends on that sequence, and that
// decides which values the projection sums.
#ifndef TAVREL_KERNEL_FIBRE_SORT_H
#define TAVREL_KERNEL_FIBRE_SORT_H

#include <cstdint>

#include "fibre_projection.h"

namespace tavrel::detail {

// Sorts a[0 ... n-1] ascending: quick_sort_range(a, 0, n - 1). n <= 0 does nothing.
void sort_ascending(double* a, std::int32_t n);

// sort_ascending for fibres of any length: the same partitions and insertion
// sorts of the same ranges, so the same bits, NaN included; only the order
// in which the two parts of a partition are sorted differs (the smaller one
// recurses, the larger one loops), which they cannot see, since they share
// no value. The depth stays under 32 at any n.
void sort_ascending_any_length(double* a, std::int32_t n);

// Sorts a[0 ... n-1] ascending, none of them NaN, by any correct sort: without
// NaN every such sort gives the same values, but for the places of -0.0 and
// +0.0, which no sum or comparison of the search tells apart. Time n log n
// on every input.
void sort_without_nan(double* a, std::int64_t n);

// Sorts a[left ... right], both ends inclusive. Ranges of four or more values
// are partitioned; only the left-hand part recurses, so the depth stays small
// for the fibre lengths the kernel uses.
void quick_sort_range(double* a, std::int32_t left, std::int32_t right);

// One step of quick_sort_range on a[left ... right], right - left >= 3: the
// pivot from median_of_three, then Hoare's exchanges around it. Returns the
// pivot's place i: no value of a[left ... i-1] is greater than the pivot, no
// value of a[i+1 ... right] is less, and NaNs may lie on either side.
std::int32_t partition_range(double* a, std::int32_t left, std::int32_t right);

// Orders a[left], a[centre], a[right] by three compare-exchanges, parks the
// centre value at a[right - 1] and returns it as the pivot.
// Requires right - left >= 3.
double median_of_three(double* a, std::int32_t left, std::int32_t right);

// Sorts a[0 ... n-1] by insertion. A value moves left only past a strictly
// greater neighbour, so equal values keep their order and a NaN, held or met,
// stops the shift. n <= 1 does nothing.
void insertion_sort(double* a, std::int32_t n);

}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_FIBRE_SORT_H
