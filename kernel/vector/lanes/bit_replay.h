// The bit replay: for a fibre with a NaN, the place that the exact path's
// quicksort (sort_ascending) gives its highest NaN, and the values it puts
// above that place, found by the exact sort's own steps on the ranges that
// hold that NaN alone, with the stops of each scan as bits of a word.
//
// For a fibre without NaN every correct sort gives the same sorted values,
// so the vector path sorts it with a network. For a fibre with a NaN it does
// not: no comparison with NaN is true, so where each NaN lands depends on the
// exact sequence of the exact path's quicksort. But the exact search reads
// only the values that the exact sort puts above the fibre's highest NaN, in
// ascending order, and then that NaN, unless it ends before. The replay
// finds those values (top_nan_place) for the fibres set aside from 9 values
// on (set_aside.h); what the search then makes of them is in
// nan_contract.h.
#ifndef TAVREL_KERNEL_VECTOR_LANES_BIT_REPLAY_H
#define TAVREL_KERNEL_VECTOR_LANES_BIT_REPLAY_H

#include <cstdint>

#include "layer.h"

namespace tavrel::detail {
namespace {

// The bits of a[k] < pivot (less) and a[k] > pivot (greater), for every k
// below `padded`, a multiple of V::lanes.
template <class V>
TAVREL_INLINE_BLOCK void compare_bits(const double* a, int padded, double pivot, std::uint64_t& less,
                                      std::uint64_t& greater) {
    const typename V::Vec p = V::broadcast(pivot);
    less = 0;
    greater = 0;
    for (int k = 0; k < padded; k += V::lanes) {
        const typename V::Vec v = V::load(a + k);
        less |= std::uint64_t{V::lane_bits(V::greater(p, v))} << k;
        greater |= std::uint64_t{V::lane_bits(V::greater(v, p))} << k;
    }
}

// Exchanges a[i] and a[j], and their bits in `nan`.
inline void exchange(double* a, int i, int j, std::uint64_t& nan) {
    const double moved = a[i];
    a[i] = a[j];
    a[j] = moved;
    const std::uint64_t differ = ((nan >> i) ^ (nan >> j)) & 1u;
    nan ^= differ << i | differ << j;
}

// Exchanges x and y where x > y, without a branch: a comparison with NaN is
// false and leaves the pair as it is.
inline void order_values(double& x, double& y) {
    const double low = y < x ? y : x;
    const double high = y < x ? x : y;
    x = low;
    y = high;
}

// One step of the exact quicksort (quick_sort_range) on a[left ... right],
// right - left >= 3, with the same exchanges; returns the pivot's place, and
// `nan` (bit k: a[k] is NaN) follows the exchanges. The median of three runs
// without a branch on the values; its compare-exchanges never move a NaN.
// The places where each scan can stop are bits of a word, found by vector
// compares over a[0 ... padded-1]: the k-th exchange swaps the k-th stops of
// the two scans, unless a scan first reaches the place the other one just
// exchanged (which now holds a value it stops at), and then the scans have
// crossed.
template <class V>
inline int partition_by_bits(double* a, int padded, int left, int right, std::uint64_t& nan) {
    const int centre = left + (right - left) / 2;
    order_values(a[left], a[centre]);
    order_values(a[left], a[right]);
    order_values(a[centre], a[right]);
    exchange(a, centre, right - 1, nan);
    std::uint64_t less;
    std::uint64_t greater;
    compare_bits<V>(a, padded, a[right - 1], less, greater);
    // up: where the upward scan can stop, no value less than the pivot (the
    // pivot at right - 1 is one); down: where the downward one can, no value
    // greater (a[left] is one).
    std::uint64_t up = ~less & bit_span(left + 1, right - 1);
    std::uint64_t down = ~greater & bit_span(left, right - 2);
    int i = left;
    int j = right - 1;
    for (;;) {
        const int stop_up = lowest_bit(up);
        const int stop_down = highest_bit(down);
        i = stop_up < j ? stop_up : j;
        const int next_j = stop_down > i ? stop_down : i;
        if (i >= next_j) break;
        j = next_j;
        exchange(a, i, j, nan);
        up &= up - 1;
        down &= ~(std::uint64_t{1} << j);
    }
    exchange(a, i, right - 1, nan);
    return i;
}

// The place that the exact sort (sort_ascending) gives the highest NaN of
// a[0 ... n-1], a buffer of `padded` values, whose NaNs are the bits of `nan`
// (not 0); a[p+1 ... n-1] is left holding, in some order, the values that the
// exact sort puts above that place p. Only the ranges that hold that NaN are
// partitioned, by the exact sort's steps. A NaN never moves in an insertion
// sort, and a NaN at either end of a range stays there through all its
// partitions, so a range of three values or fewer, or one whose highest NaN
// is at an end, is settled.
//
// The values above p then lie in the exact sort's result as a correct sort
// of them alone would put them: a range without NaN is sorted correctly, and
// a partition around a pivot that is not NaN leaves no greater value to its
// left and no smaller one to its right, NaN or not.
template <class V>
inline int top_nan_place(double* a, int padded, int n, std::uint64_t nan) {
    int left = 0;
    int right = n - 1;
    for (;;) {
        const int top = highest_bit(nan & bit_span(left, right));
        if (top == right || top == left || right - left < 3) return top;
        const int i = partition_by_bits<V>(a, padded, left, right, nan);
        if ((nan & bit_span(i + 1, right)) != 0) {
            left = i + 1;
        } else if ((nan >> i & 1u) != 0) {
            return i;
        } else {
            right = i - 1;
        }
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_BIT_REPLAY_H
