// The quicksort in the lanes: the exact path's quicksort (sort_ascending),
// step for step, lane by lane, for fibres of up to longest_fibre_quicksorted
// values that hold a NaN.
//
// For a fibre with a NaN, any correct sort is not enough: no comparison with
// NaN is true, so where each NaN lands depends on the exact sequence of
// compares and exchanges, and that decides which values the threshold search
// adds. Every step here is a compare and a select with the exact path's
// comparison, false for NaN. Up to 3 values the quicksort hands the fibre to
// its insertion sort; at 4 and 5 values it partitions once (with at most one
// exchange) and insertion-sorts the two parts; from 6 values the lanes run
// its partition step with positions held lane by lane, and then sort the
// parts the same way. Up to longest_fibre_sorted_in_its_block values a
// vector of a block that holds a NaN is sorted here in its block, and from
// there up to longest_fibre_quicksorted a vector of fibres set aside for
// their NaN (set_aside.h).
#ifndef TAVREL_KERNEL_VECTOR_LANES_QUICKSORT_LANES_H
#define TAVREL_KERNEL_VECTOR_LANES_QUICKSORT_LANES_H

#include <cstddef>
#include <utility>

#include "constants.h"
#include "layer.h"
#include "nan_contract.h"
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

// The compare-exchanges of the exact path's median of three, lane by lane:
// left with centre, left with right, centre with right. The pivot is then
// the centre; parking it is left to the caller, whose rows differ.
template <class V>
TAVREL_INLINE_BLOCK void median_of_three_in_lanes(typename V::Vec& left, typename V::Vec& centre,
                                                  typename V::Vec& right) {
    order_pair<V>(left, centre);
    order_pair<V>(left, right);
    order_pair<V>(centre, right);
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
    median_of_three_in_lanes<V>(v[0], v[1], v[3]);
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
    median_of_three_in_lanes<V>(v[0], v[2], v[4]);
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

// v[i] in each lane, for the place i (a small whole number) of that lane;
// rows outside first ... last are not read.
template <class V, int N>
TAVREL_INLINE_BLOCK typename V::Vec value_at(const typename V::Vec (&v)[N], typename V::Vec i, int first,
                                             int last) {
    typename V::Vec value = v[first];
    for (int r = first + 1; r <= last; ++r) value = V::select(V::equal(i, V::broadcast(r)), v[r], value);
    return value;
}

// One step of the exact path's quicksort on the rows v[0 ... N-1], N >= 6,
// lane by lane: the median of three, then Hoare's scans around the pivot,
// with each lane's scan positions held as whole numbers in a vector. The scans
// stop inside the rows 1 ... N-3 or at their sentinels (the pivot at N-2 and
// v[0]). Each exchange takes a row from either end of the rows 1 ... N-3, so
// a lane makes at most (N-3)/2 of them, and one more round sees its scans
// cross; the rounds end once every selected lane has crossed. Returns the
// pivot's place in each selected lane.
template <class V, int N>
TAVREL_INLINE_BLOCK typename V::Vec partition_lanes(typename V::Vec (&v)[N], typename V::Mask selected) {
    using Vec = typename V::Vec;
    using Mask = typename V::Mask;
    constexpr int centre = (N - 1) / 2;
    median_of_three_in_lanes<V>(v[0], v[centre], v[N - 1]);
    const Vec pivot = v[centre];
    v[centre] = v[N - 2];
    v[N - 2] = pivot;
    Vec i = V::broadcast(0.0);
    Vec j = V::broadcast(static_cast<double>(N - 2));
    Mask running = selected;
    for (int round = 0; round <= (N - 3) / 2 && V::any(running); ++round) {
        // The upward scan stops at the first row past i not below the
        // pivot, the downward one at the last row before j not above it;
        // a comparison with NaN is false and stops both.
        Vec up = V::broadcast(static_cast<double>(N - 2));
        for (int r = N - 3; r >= 1; --r) {
            const Vec at = V::broadcast(static_cast<double>(r));
            up = V::select(V::but_not(V::greater(at, i), V::greater(pivot, v[r])), at, up);
        }
        Vec down = V::broadcast(0.0);
        for (int r = 1; r <= N - 3; ++r) {
            const Vec at = V::broadcast(static_cast<double>(r));
            down = V::select(V::but_not(V::greater(j, at), V::greater(v[r], pivot)), at, down);
        }
        i = V::select(running, up, i);
        j = V::select(running, down, j);
        running = V::but_not(running, V::at_least(up, down));
        // The lanes whose scans have not crossed exchange v[i] and v[j];
        // the others take place -1, which no row has.
        const Vec nowhere = V::broadcast(-1.0);
        const Vec swap_i = V::select(running, i, nowhere);
        const Vec swap_j = V::select(running, j, nowhere);
        const Vec at_i = value_at<V, N>(v, i, 1, N - 3);
        const Vec at_j = value_at<V, N>(v, j, 1, N - 3);
        for (int r = 1; r <= N - 3; ++r) {
            const Vec at = V::broadcast(static_cast<double>(r));
            v[r] = V::select(V::equal(swap_i, at), at_j, V::select(V::equal(swap_j, at), at_i, v[r]));
        }
    }
    // The pivot goes to place i, and v[i] to the pivot's place N-2. A lane
    // outside `selected` has i = 0, which no row of 1 ... N-3 has, and keeps
    // the pivot at N-2: every lane keeps its values.
    const Vec moved = value_at<V, N>(v, i, 1, N - 2);
    for (int r = 1; r <= N - 3; ++r)
        v[r] = V::select(V::equal(i, V::broadcast(static_cast<double>(r))), pivot, v[r]);
    v[N - 2] = V::select(selected, moved, v[N - 2]);
    return i;
}

template <class V, int N>
TAVREL_INLINE_BLOCK void quicksort_lanes(typename V::Vec (&v)[N], typename V::Mask selected);

// The parts of the lanes in `selected` whose pivot lies at place K, after
// partition_lanes: v[K+1 ... N-1] and v[0 ... K-1] each sorted like a fibre
// of their own, in copies whose lanes go back into v. The part below the
// pivot only where neither the pivot nor the part above holds a NaN: the
// rows below a lane's highest NaN do not change its threshold
// (quicksort_lanes).
template <class V, int N, int K>
TAVREL_INLINE_BLOCK void sort_parts(typename V::Vec (&v)[N], typename V::Vec pivot_places,
                                    typename V::Mask selected) {
    const typename V::Mask at_k = V::both(selected, V::equal(pivot_places, V::broadcast(K)));
    if (!V::any(at_k)) return;
    typename V::Mask nan_above = V::no_lanes();
    for (int r = K; r < N; ++r) nan_above = V::either(nan_above, V::unordered(v[r], v[r]));
    typename V::Vec above[N - 1 - K];
    for (int r = K + 1; r < N; ++r) above[r - K - 1] = v[r];
    quicksort_lanes<V, N - 1 - K>(above, at_k);
    for (int r = K + 1; r < N; ++r) v[r] = V::select(at_k, above[r - K - 1], v[r]);
    const typename V::Mask below_matters = V::but_not(at_k, nan_above);
    if (!V::any(below_matters)) return;
    typename V::Vec left[K];
    for (int r = 0; r < K; ++r) left[r] = v[r];
    quicksort_lanes<V, K>(left, below_matters);
    for (int r = 0; r < K; ++r) v[r] = V::select(below_matters, left[r], v[r]);
}

template <class V, int N, std::size_t... K>
TAVREL_INLINE_BLOCK void sort_all_parts(typename V::Vec (&v)[N], typename V::Vec pivot_places,
                                        typename V::Mask selected, std::index_sequence<K...>) {
    [[maybe_unused]] const int in_order[] = {
        0, (sort_parts<V, N, static_cast<int>(K) + 1>(v, pivot_places, selected), 0)...};
}

// Sorts the selected lanes of the rows v[0 ... N-1], N <=
// longest_fibre_quicksorted, into the exact path's sequence, NaN included,
// not merely a sorted one, from the top down to each lane's highest NaN; the
// rows below it hold the lane's other values, in some order, and the lanes
// not selected hold their own values, in some order. The search reads a lane
// from the top, and once it has added the highest NaN its sum is NaN whatever
// it adds, so the rows below that NaN do not change the threshold. A lane
// without NaN has the same sequence in any correct sort up to the signs of
// zeros, which no threshold depends on, so from 6 values on such lanes, and
// the parts of a partition without NaN, take the sorting network: there -0.0
// and +0.0 may come out with their signs exchanged (the network's minimum
// and maximum keep one of two equal values twice), which sorts the NaN lanes
// as -inf and keeps none of it. Up to 5 values the quicksort's steps run on
// every lane, from 6 values only on the selected lanes that hold a NaN.
template <class V, int N>
TAVREL_INLINE_BLOCK void quicksort_lanes(typename V::Vec (&v)[N], typename V::Mask selected) {
    static_assert(N <= longest_fibre_quicksorted,
                  "longer fibres with a NaN take the bit replay (set_aside.h)");
    if constexpr (N == 2) {
        order_pair<V>(v[0], v[1]);
    } else if constexpr (N == 3) {
        insertion_sort_three<V>(v[0], v[1], v[2]);
    } else if constexpr (N == 4) {
        quick_sort_four<V>(v);
    } else if constexpr (N == 5) {
        quick_sort_five<V>(v);
    } else if constexpr (N >= 6) {
        typename V::Mask nan = V::no_lanes();
        for (int k = 0; k < N; ++k) nan = V::either(nan, V::unordered(v[k], v[k]));
        typename V::Vec rows[N][1];
        for (int k = 0; k < N; ++k) rows[k][0] = V::select(nan, V::broadcast(-infinity), v[k]);
        const typename V::Mask without_nan = V::but_not(selected, nan);
        const bool any_without_nan = V::any(without_nan);
        if (any_without_nan) sort_lanes<V, N, 1>(rows);
        selected = V::both(selected, nan);
        if (V::any(selected)) {
            const typename V::Vec pivot_places = partition_lanes<V, N>(v, selected);
            sort_all_parts<V, N>(v, pivot_places, selected, std::make_index_sequence<N - 2>{});
        }
        if (any_without_nan) {
            for (int k = 0; k < N; ++k) v[k] = V::select(without_nan, rows[k][0], v[k]);
        }
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_QUICKSORT_LANES_H
