// Short fibres that hold a NaN, sorted in their own block by the exact
// path's steps, lane by lane.
//
// Up to 3 values the exact path's quicksort hands the fibre to its insertion
// sort; at 4 and 5 values it partitions once (with at most one exchange) and
// insertion-sorts the two parts, each of at most 3 values. So few steps cost
// a vector less than taking its NaN fibre out of the block
// (nan_fibres.h): up to longest_fibre_sorted_in_its_block values, the vector
// of a block that holds a NaN takes these steps instead of the network, and
// the block goes on as any other. Every step is a compare and a select, with
// the exact path's comparison, which is false for NaN.
#ifndef TAVREL_KERNEL_VECTOR_LANES_NAN_IN_BLOCK_H
#define TAVREL_KERNEL_VECTOR_LANES_NAN_IN_BLOCK_H

#include "constants.h"
#include "layer.h"
#include "nan_fibres.h"
#include "networks.h"

namespace tavrel::detail {
namespace {

// Exchanges low and high, lane by lane, where low > high: a compare-exchange
// of the exact path's sort. A comparison with NaN is false and leaves the
// pair as it is; min and max would not.
template <class V>
TAVREL_INLINE_BLOCK void order_pair(typename V::Vec& low, typename V::Vec& high) {
    const typename V::Mask exchange = V::greater(low, high);
    const typename V::Vec new_low = V::select(exchange, high, low);
    high = V::select(exchange, low, high);
    low = new_low;
}

// The exact path's insertion sort of three values, lane by lane: v1 moves
// below v0 when v0 > v1; then v2 moves below v1 when v1 > v2, and then below
// v0 when also v0 > v2. A comparison with NaN is false, so a NaN neither
// moves nor lets a value move past it.
template <class V>
TAVREL_INLINE_BLOCK void insertion_sort_three(typename V::Vec& v0, typename V::Vec& v1, typename V::Vec& v2) {
    order_pair<V>(v0, v1);
    const typename V::Vec held = v2;
    const typename V::Mask past_1 = V::greater(v1, held);
    const typename V::Mask past_0 = V::greater(v0, held);
    v2 = V::select(past_1, v1, held);
    const typename V::Vec new_1 = V::select(past_1, V::select(past_0, v0, held), v1);
    v0 = V::select(past_1, V::select(past_0, held, v0), v0);
    v1 = new_1;
}

// The exact path's quicksort of 4 values, lane by lane. The median of v0, v1
// (the centre) and v3 by three compare-exchanges; the centre is then parked
// at place 2 as the pivot, and v2 moves to place 1. The scans meet at once:
// where moved < pivot the pivot stays at place 2, and the parts are
// {v0, moved} and {v3}; otherwise it goes to place 1, and the parts are {v0}
// and {moved, v3}.
template <class V>
TAVREL_INLINE_BLOCK void quick_sort_four(typename V::Vec (&v)[4]) {
    order_pair<V>(v[0], v[1]);
    order_pair<V>(v[0], v[3]);
    order_pair<V>(v[1], v[3]);
    const typename V::Vec pivot = v[1];
    const typename V::Vec moved = v[2];
    const typename V::Mask pivot_stays = V::greater(pivot, moved);
    typename V::Vec left_low = v[0];
    typename V::Vec left_high = moved;
    order_pair<V>(left_low, left_high);
    typename V::Vec right_low = moved;
    typename V::Vec right_high = v[3];
    order_pair<V>(right_low, right_high);
    v[0] = V::select(pivot_stays, left_low, v[0]);
    v[1] = V::select(pivot_stays, left_high, pivot);
    v[2] = V::select(pivot_stays, pivot, right_low);
    v[3] = V::select(pivot_stays, v[3], right_high);
}

// The exact path's quicksort of 5 values, lane by lane. The median of v0, v2
// (the centre) and v4; the centre is parked at place 3 as the pivot p, and
// v3 moves to place 2 (`moved`, m). The upward scan stops at v1 unless
// v1 < p, then at m unless m < p, then at p; the downward one at m unless
// m > p, then at v1 unless v1 > p, then at v0. They exchange only when they
// stop at v1 and at m; the pivot's place i is then 2, and the pivot goes to
// place i. So, with the parts sorted by insertion:
//   v1 not below p, m above p:  v0 | p | {m, v1, v4}
//   v1 not below p, m not above: {v0, m} | p | {v1, v4}
//   v1 below p, m not below p:   {v0, v1} | p | {m, v4}
//   v1 below p, m below p:       {v0, v1, m} | p | v4
template <class V>
TAVREL_INLINE_BLOCK void quick_sort_five(typename V::Vec (&v)[5]) {
    using Vec = typename V::Vec;
    order_pair<V>(v[0], v[2]);
    order_pair<V>(v[0], v[4]);
    order_pair<V>(v[2], v[4]);
    const Vec p = v[2];
    const Vec m = v[3];
    const typename V::Mask v1_below = V::greater(p, v[1]);
    const typename V::Mask m_above = V::greater(m, p);
    const typename V::Mask m_below = V::greater(p, m);
    // Pivot at place 1.
    Vec a2 = m, a3 = v[1], a4 = v[4];
    insertion_sort_three<V>(a2, a3, a4);
    // Pivot at place 2 after the exchange.
    Vec b0 = v[0], b1 = m, b3 = v[1], b4 = v[4];
    order_pair<V>(b0, b1);
    order_pair<V>(b3, b4);
    // Pivot at place 2 without an exchange.
    Vec c0 = v[0], c1 = v[1], c3 = m, c4 = v[4];
    order_pair<V>(c0, c1);
    order_pair<V>(c3, c4);
    // Pivot at place 3.
    Vec d0 = v[0], d1 = v[1], d2 = m;
    insertion_sort_three<V>(d0, d1, d2);
    const auto pick = [&](Vec a, Vec b, Vec c, Vec d) {
        return V::select(v1_below, V::select(m_below, d, c), V::select(m_above, a, b));
    };
    const Vec r0 = pick(v[0], b0, c0, d0);
    const Vec r1 = pick(p, b1, c1, d1);
    const Vec r2 = pick(a2, p, p, d2);
    const Vec r3 = pick(a3, b3, c3, p);
    const Vec r4 = pick(a4, b4, c4, v[4]);
    v[0] = r0;
    v[1] = r1;
    v[2] = r2;
    v[3] = r3;
    v[4] = r4;
}

// Sorts each lane of the rows v[0 ... N-1] into the exact path's order, NaN
// included.
template <class V, int N>
TAVREL_INLINE_BLOCK void sort_lanes_exactly(typename V::Vec (&v)[N]) {
    static_assert(N <= longest_fibre_sorted_in_its_block, "longer fibres with a NaN are set aside");
    if constexpr (N == 2) {
        order_pair<V>(v[0], v[1]);
    } else if constexpr (N == 3) {
        insertion_sort_three<V>(v[0], v[1], v[2]);
    } else if constexpr (N == 4) {
        quick_sort_four<V>(v);
    } else if constexpr (N == 5) {
        quick_sort_five<V>(v);
    }
}

// Sorts each lane of the rows[0 ... N-1] of a block in place, N <=
// longest_fibre_sorted_in_its_block: a vector that holds a NaN by the exact
// steps, the others by the network, which gives the same bits where no lane
// holds a NaN and is faster.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void sort_rows_exactly_where_nan(typename V::Vec (*rows)[Vectors], const double* first,
                                                     std::ptrdiff_t stride) {
    typename V::Mask nan[Vectors];
    typename V::Mask any = V::no_lanes();
    for (int b = 0; b < Vectors; ++b) {
        nan[b] = nan_lanes<V>(first + b * V::lanes, stride, N);
        any = V::either(any, nan[b]);
    }
    if (!V::any(any)) return sort_lanes<V, N, Vectors>(rows);
    for (int b = 0; b < Vectors; ++b) {
        typename V::Vec lane_rows[N];
        for (int k = 0; k < N; ++k) lane_rows[k] = rows[k][b];
        if (V::any(nan[b])) {
            sort_lanes_exactly<V, N>(lane_rows);
        } else {
            typename V::Vec one[N][1];
            for (int k = 0; k < N; ++k) one[k][0] = lane_rows[k];
            sort_lanes<V, N, 1>(one);
            for (int k = 0; k < N; ++k) lane_rows[k] = one[k][0];
        }
        for (int k = 0; k < N; ++k) rows[k][b] = lane_rows[k];
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_NAN_IN_BLOCK_H
