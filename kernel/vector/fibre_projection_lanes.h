// The vector path of the projection, written once over a small vector layer
// and included by each per-target unit after it has defined its layer V.
//
// A block is one or two vectors of V::lanes consecutive fibres: for a fixed k their values are
// adjacent in memory, so one unaligned load holds value k of every fibre in the
// block, one fibre per lane. Each lane is then sorted by a sorting network, and
// the threshold search and the write-back run on all lanes at once with exactly
// the scalar operations, in the scalar order.
//
// Why this gives the exact path's bits: for a fibre without NaN every correct
// ascending sort yields the same sorted values, up to the signs of zeros. The
// running sum starts at -1.0 and so is never -0.0, which makes adding -0.0 or
// +0.0 to it the same; comparisons treat the two zeros alike; and a -0.0 that
// reaches the write-back is stored as +0.0. Where a NaN lands depends on the
// exact sequence of the exact path's sort. Up to 10 values the lanes repeat
// that sequence step for step, NaN included (sort_lanes_exactly); from 6
// values on, in a vector of fibres with a NaN set aside from their blocks
// (HeldFibres). In a longer fibre with a NaN, the exact search reads only
// the values that the exact sort puts above the highest NaN, and those it
// reads in ascending order: a scalar replay of the sort, only on the ranges
// that hold that NaN, finds them, and the lane then sorts them like any
// other (patch_nan_fibres).
//
// Everything here has internal linkage: each unit is compiled for its own
// target, and a shared out-of-line copy could be picked by the linker for
// code that runs on a CPU without that target. For the same reason this file
// includes only declarations and types, no standard code that could be emitted
// out of line.
//
// The layer V provides, for vectors Vec of V::lanes doubles and lane masks Mask:
//   load, store (unaligned), prefetch (a hint; on x86-64 for the L2 cache),
//   broadcast, add, sub, mul, div;
//   min(a, b) = a < b ? a : b and max(a, b) = a > b ? a : b, lane by lane;
//   at_least(a, b) = a >= b, greater(a, b) = a > b and equal(a, b) = a == b
//   (all false for NaN),
//   unordered(a, b) (a or b is NaN);
//   select(m, a, b) = m ? a : b; all_lanes, no_lanes, either (m | n), both
//   (m & n), but_not (m & ~n), any, and lane_bits (bit i set for lane i).
#ifndef TAVREL_KERNEL_FIBRE_PROJECTION_LANES_H
#define TAVREL_KERNEL_FIBRE_PROJECTION_LANES_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "fibre_projection.h"
#include "fibre_projection_exact.h"

#if defined(_MSC_VER) && !defined(__clang__)
#  include <intrin.h>  // _BitScanForward64, _BitScanReverse64
#endif

// The sorting network, the search and the write-back of a block must be one
// piece of straight-line code, so that the rows stay in registers; left to
// itself the compiler calls the longer networks out of line, on rows in memory.
// The sanitizer build, which is for its checks and not for speed, defines
// TAVREL_LIGHT_INLINING and leaves the choice to the compiler: forced, the
// inlining makes its vector units take half again as long to compile.
#if defined(TAVREL_LIGHT_INLINING)
#  define TAVREL_INLINE_BLOCK inline
#elif defined(_MSC_VER) && !defined(__clang__)
#  define TAVREL_INLINE_BLOCK __forceinline
#else
#  define TAVREL_INLINE_BLOCK inline __attribute__((always_inline))
#endif

namespace tavrel::detail {
namespace {

// Calls visit(low, high) for each comparator of Batcher's merge-exchange
// network for n values (Knuth, TAOCP vol. 3, 5.2.2, algorithm M), one layer of
// independent comparators after another. Works for any n, not only powers of
// two; n < 2 has no comparator.
template <class Visit>
constexpr void merge_exchange(int n, Visit visit) {
    int top = 1;
    while (top < n) top *= 2;
    for (int p = top / 2; p > 0; p /= 2) {
        int q = top / 2;
        int r = 0;
        int d = p;
        for (;;) {
            for (int i = 0; i + d < n; ++i) {
                if ((i & p) == r) visit(i, i + d);
            }
            if (q == p) break;
            d = q - p;
            q /= 2;
            r = p;
        }
    }
}

constexpr int comparator_count(int n) {
    int count = 0;
    merge_exchange(n, [&count](int, int) { ++count; });
    return count;
}

struct Comparator {
    int low;
    int high;
};

// The comparators of the network for N values, as a constant table.
template <int N>
struct Network {
    static constexpr int size = comparator_count(N);
    Comparator pairs[size > 0 ? size : 1];
};

// Rows that the network's order tries to keep in registers: fewer than the
// 16 vector registers of AVX2, which leaves room for the comparators' work.
constexpr int rows_in_registers = 12;

// Puts the comparators of `network` into an order that keeps few rows live at
// once. Merge-exchange runs layer after layer, and every layer of a long
// fibre touches all its rows: with more rows than registers, each layer then
// stores and reloads most of them. The new order keeps the comparators of
// each row in their order, so the network and its result are unchanged; of
// the comparators whose rows are ready, it takes first one whose rows were
// both among the last rows_in_registers used, then one with one such row,
// and among equals the earliest in layer order.
template <int N>
constexpr void order_for_registers(Network<N>& network) {
    constexpr int size = Network<N>::size;
    if constexpr (size > 1) {
        // head[row]: the first comparator on the row not yet taken, size for
        // none; a comparator is ready when it is the head of both its rows.
        int head[N] = {};
        int next_low[size] = {};   // the comparator after c on its low row
        int next_high[size] = {};  // the comparator after c on its high row
        for (int row = 0; row < N; ++row) head[row] = size;
        for (int c = size - 1; c >= 0; --c) {
            const Comparator pair = network.pairs[c];
            next_low[c] = head[pair.low];
            next_high[c] = head[pair.high];
            head[pair.low] = c;
            head[pair.high] = c;
        }
        // rank[row]: how many other rows were used since the row's last use
        // (N for a row never used), kept by moving a row to rank 0 at each use.
        int rank[N] = {};
        for (int row = 0; row < N; ++row) rank[row] = N;
        const auto use = [&](int row) {
            for (int other = 0; other < N; ++other) {
                if (rank[other] < rank[row]) ++rank[other];
            }
            rank[row] = 0;
        };
        Network<N> ordered{};
        for (int step = 1; step <= size; ++step) {
            const auto recent = [&](int row) { return rank[row] < rows_in_registers; };
            int best = -1;
            int best_score = -1;
            for (int c = 0; c < size && best_score < 2; ++c) {
                const Comparator pair = network.pairs[c];
                if (head[pair.low] != c || head[pair.high] != c) continue;
                const int score = (recent(pair.low) ? 1 : 0) + (recent(pair.high) ? 1 : 0);
                if (score > best_score) {
                    best = c;
                    best_score = score;
                }
            }
            const Comparator pair = network.pairs[best];
            head[pair.low] = next_low[best];
            head[pair.high] = next_high[best];
            use(pair.low);
            use(pair.high);
            ordered.pairs[step - 1] = pair;
        }
        network = ordered;
    }
}

template <int N>
constexpr Network<N> make_network() {
    Network<N> network{};
    int c = 0;
    merge_exchange(N, [&network, &c](int low, int high) { network.pairs[c++] = Comparator{low, high}; });
    order_for_registers(network);
    return network;
}

template <int N>
constexpr Network<N> network = make_network<N>();

// Compare-exchanges row `low` with row `high` of every vector of a block.
template <class V, int Vectors>
TAVREL_INLINE_BLOCK void compare_exchange(typename V::Vec (&low)[Vectors], typename V::Vec (&high)[Vectors]) {
    for (int b = 0; b < Vectors; ++b) {
        const typename V::Vec smaller = V::min(low[b], high[b]);
        high[b] = V::max(low[b], high[b]);
        low[b] = smaller;
    }
}

// Runs the comparators table.pairs[I]... on the rows v of a block, in order,
// as straight-line code. Assumes no lane holds a NaN. The comparators are
// expanded in a braced list, which runs them in order and, unlike a fold
// expression, has no nesting limit (clang stops at 256).
template <class V, int Vectors, const auto& table, std::size_t... I>
TAVREL_INLINE_BLOCK void run_comparators([[maybe_unused]] typename V::Vec (*v)[Vectors],
                                         std::index_sequence<I...>) {
    [[maybe_unused]] const int in_order[] = {
        0, (compare_exchange<V, Vectors>(v[table.pairs[I].low], v[table.pairs[I].high]), 0)...};
}

// Sorts each lane of the rows v[0 ... N-1] of a block ascending. Assumes no
// lane holds a NaN.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void sort_lanes(typename V::Vec (*v)[Vectors]) {
    run_comparators<V, Vectors, network<N>>(v, std::make_index_sequence<Network<N>::size>{});
}

// The longest fibres whose exact sort the lanes repeat step for step, NaN
// included. Up to 3 values the exact path's quicksort hands the fibre to its
// insertion sort; at 4 and 5 values it partitions once (with at most one
// exchange) and insertion-sorts the two parts, each of at most 3 values; from
// 6 values on the lanes run its partition step with positions held lane by
// lane, and then sort the parts the same way.
constexpr int longest_fibre_sorted_exactly = 10;

// Blocks of fibres up to this length with a NaN are sorted as a block, and
// only the vector that holds the NaN takes the exact steps. From 6 values on
// those steps cost about as much per vector as the scalar sort of a fibre, so
// fibres with a NaN are set aside instead, and sorted a whole vector of them
// at a time (HeldFibres).
constexpr int longest_fibre_sorted_in_its_block = 5;

// Whether fibres of length N with a NaN are set aside (HeldFibres).
template <int N>
constexpr bool holds_nan_fibres = N > longest_fibre_sorted_in_its_block&& N <= longest_fibre_sorted_exactly;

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

// Adds to `nan` the lanes in which one of the rows[0 ... R-1] is NaN.
template <class V, int R, int Vectors>
TAVREL_INLINE_BLOCK void add_nan_lanes(const typename V::Vec (*rows)[Vectors], typename V::Mask& nan) {
    // One unordered compare tests two values for NaN.
    for (int b = 0; b < Vectors; ++b) {
        for (int k = 0; k + 1 < R; k += 2) nan = V::either(nan, V::unordered(rows[k][b], rows[k + 1][b]));
        if (R % 2 == 1) nan = V::either(nan, V::unordered(rows[R - 1][b], rows[R - 1][b]));
    }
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
// cross; the rounds end once every lane of `exact` has crossed. Returns the
// pivot's place in each lane of `exact`.
template <class V, int N>
TAVREL_INLINE_BLOCK typename V::Vec partition_lanes(typename V::Vec (&v)[N], typename V::Mask exact) {
    using Vec = typename V::Vec;
    using Mask = typename V::Mask;
    constexpr int centre = (N - 1) / 2;
    order_pair<V>(v[0], v[centre]);
    order_pair<V>(v[0], v[N - 1]);
    order_pair<V>(v[centre], v[N - 1]);
    const Vec pivot = v[centre];
    v[centre] = v[N - 2];
    v[N - 2] = pivot;
    Vec i = V::broadcast(0.0);
    Vec j = V::broadcast(static_cast<double>(N - 2));
    Mask running = exact;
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
    // The pivot goes to place i, and v[i] to the pivot's place N-2.
    const Vec moved = value_at<V, N>(v, i, 1, N - 2);
    for (int r = 1; r <= N - 3; ++r)
        v[r] = V::select(V::equal(i, V::broadcast(static_cast<double>(r))), pivot, v[r]);
    v[N - 2] = moved;
    return i;
}

template <class V, int N>
TAVREL_INLINE_BLOCK void sort_lanes_exactly(typename V::Vec (&v)[N], typename V::Mask exact);

// The parts of the lanes in `exact` whose pivot lies at place K, after
// partition_lanes: v[K+1 ... N-1] and v[0 ... K-1] each sorted like a fibre
// of their own, in copies whose lanes go back into v. The part below the
// pivot only where neither the pivot nor the part above holds a NaN: the
// rows below a lane's highest NaN do not change its threshold
// (sort_lanes_exactly).
template <class V, int N, int K>
TAVREL_INLINE_BLOCK void sort_parts(typename V::Vec (&v)[N], typename V::Vec place, typename V::Mask exact) {
    const typename V::Mask here = V::both(exact, V::equal(place, V::broadcast(K)));
    if (!V::any(here)) return;
    typename V::Mask nan_above = V::no_lanes();
    for (int r = K; r < N; ++r) nan_above = V::either(nan_above, V::unordered(v[r], v[r]));
    typename V::Vec above[N - 1 - K];
    for (int r = K + 1; r < N; ++r) above[r - K - 1] = v[r];
    sort_lanes_exactly<V, N - 1 - K>(above, here);
    for (int r = K + 1; r < N; ++r) v[r] = V::select(here, above[r - K - 1], v[r]);
    const typename V::Mask below_matters = V::but_not(here, nan_above);
    if (!V::any(below_matters)) return;
    typename V::Vec left[K];
    for (int r = 0; r < K; ++r) left[r] = v[r];
    sort_lanes_exactly<V, K>(left, below_matters);
    for (int r = 0; r < K; ++r) v[r] = V::select(below_matters, left[r], v[r]);
}

template <class V, int N, std::size_t... K>
TAVREL_INLINE_BLOCK void sort_all_parts(typename V::Vec (&v)[N], typename V::Vec place,
                                        typename V::Mask exact, std::index_sequence<K...>) {
    [[maybe_unused]] const int in_order[] = {
        0, (sort_parts<V, N, static_cast<int>(K) + 1>(v, place, exact), 0)...};
}

// Sorts the lanes in `exact` of the rows v[0 ... N-1], N <=
// longest_fibre_sorted_exactly, into the exact path's sequence, NaN included,
// not merely a sorted one, from the top down to each lane's highest NaN; the
// rows below it, and the other lanes, are left in some order of their
// values. The search reads a lane from the top, and once it has added the
// highest NaN its sum is NaN whatever it adds, so the rows below that NaN
// do not change the threshold. A lane without NaN has the same
// sequence in any correct sort, so from 6 values on such lanes take the
// sorting network, and the exact steps run only where a lane of `exact`
// holds a NaN.
template <class V, int N>
TAVREL_INLINE_BLOCK void sort_lanes_exactly(typename V::Vec (&v)[N], typename V::Mask exact) {
    static_assert(N <= longest_fibre_sorted_exactly, "longer fibres take patch_nan_fibres");
    if constexpr (N == 2) {
        order_pair<V>(v[0], v[1]);
    } else if constexpr (N == 3) {
        insertion_sort_three<V>(v[0], v[1], v[2]);
    } else if constexpr (N == 4) {
        quick_sort_four<V>(v);
    } else if constexpr (N == 5) {
        quick_sort_five<V>(v);
    } else if constexpr (N >= 6) {
        typename V::Vec rows[N][1];
        for (int k = 0; k < N; ++k) rows[k][0] = v[k];
        typename V::Mask nan = V::no_lanes();
        add_nan_lanes<V, N, 1>(rows, nan);
        const typename V::Mask without_nan = V::but_not(exact, nan);
        const bool any_without_nan = V::any(without_nan);
        if (any_without_nan) sort_lanes<V, N, 1>(rows);
        exact = V::both(exact, nan);
        if (V::any(exact)) {
            const typename V::Vec place = partition_lanes<V, N>(v, exact);
            sort_all_parts<V, N>(v, place, exact, std::make_index_sequence<N - 2>{});
        }
        if (any_without_nan) {
            for (int k = 0; k < N; ++k) v[k] = V::select(without_nan, rows[k][0], v[k]);
        }
    }
}

// acc / l for a count 1 <= l <= max_fibre_length. Dividing by a power of two
// is an exact scaling, so the product with the exact reciprocal gives the same
// bits as the division, at a fraction of its cost.
template <class V>
TAVREL_INLINE_BLOCK typename V::Vec divide_by_count(typename V::Vec acc, int l) {
    if ((l & (l - 1)) == 0) return V::mul(acc, V::broadcast(1.0 / static_cast<double>(l)));
    return V::div(acc, V::broadcast(static_cast<double>(l)));
}

// The search runs this many steps before it first tests whether every lane
// has found its threshold, and, for fibres longer than
// longest_fibre_tested_once, tests after every step from then on. The full
// search serves fibres of up to 10 values (longer ones search their largest
// values first, see search_block); for normal random values 82 % of
// 8-lane blocks of 10 values end within 4 steps. On the benchmark a first
// test after 4 steps beats one after 6: the steps saved outweigh the
// mispredicted exits (ARCHITECTURE.md, "What was tried").
constexpr int steps_before_first_test = 4;

// Fibres up to this length test only once, after steps_before_first_test
// steps, and then run the few steps left without a test. Their blocks are
// short, so an exit mispredicted on fibres whose search ends at varying
// steps (near the simplex, few distinct values) cost them a third of their
// time on the benchmark.
constexpr int longest_fibre_tested_once = 8;

// Whether the search tests for its end after `step` of the n - 1 steps of a
// fibre of n values. The last step never does: the fallback after it is a
// select, not a branch.
constexpr bool search_tests_after(int step, int n) {
    if (step >= n - 1) return false;
    if (n <= longest_fibre_tested_once) return step == steps_before_first_test;
    return step >= steps_before_first_test;
}

// The state of the threshold search for each vector of a block: the running
// sum, the threshold so far, and the lanes still searching.
template <class V, int Vectors>
struct Search {
    typename V::Vec acc[Vectors];
    typename V::Vec tau[Vectors];
    typename V::Mask open[Vectors];
};

template <class V, int Vectors>
TAVREL_INLINE_BLOCK Search<V, Vectors> start_search() {
    Search<V, Vectors> search;
    for (int b = 0; b < Vectors; ++b) {
        search.acc[b] = V::broadcast(-1.0);
        search.tau[b] = search.acc[b];  // every lane is set before the end
        search.open[b] = V::all_lanes();
    }
    return search;
}

// Step l of the search (l values summed): adds `value`, the l-th largest
// value of each lane, and tests against `next`, the (l+1)-th largest.
// Returns the lanes still open.
template <class V, int Vectors>
TAVREL_INLINE_BLOCK typename V::Mask search_step(Search<V, Vectors>& search,
                                                 const typename V::Vec (&value)[Vectors],
                                                 const typename V::Vec (&next)[Vectors], int l) {
    typename V::Mask any_open = V::no_lanes();
    for (int b = 0; b < Vectors; ++b) {
        search.acc[b] = V::add(search.acc[b], value[b]);
        const typename V::Vec t = divide_by_count<V>(search.acc[b], l);
        // An open lane takes t; the lane that finds its threshold here
        // closes and keeps it.
        search.tau[b] = V::select(search.open[b], t, search.tau[b]);
        search.open[b] = V::but_not(search.open[b], V::at_least(t, next[b]));
        any_open = V::either(any_open, search.open[b]);
    }
    return any_open;
}

// tau[b] receives the threshold of each lane of the ascending rows
// sorted[0 ... N-1][b]: simplex_threshold, lane by lane.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void lane_thresholds(const typename V::Vec (*sorted)[Vectors],
                                         typename V::Vec (&tau)[Vectors]) {
    Search<V, Vectors> search = start_search<V, Vectors>();
    for (int r = N - 1; r >= 1; --r) {
        const typename V::Mask any_open = search_step<V, Vectors>(search, sorted[r], sorted[r - 1], N - r);
        if (search_tests_after(N - r, N) && !V::any(any_open)) {
            for (int b = 0; b < Vectors; ++b) tau[b] = search.tau[b];
            return;
        }
    }
    for (int b = 0; b < Vectors; ++b) {
        const typename V::Vec fallback =
            V::div(V::add(sorted[0][b], search.acc[b]), V::broadcast(static_cast<double>(N)));
        tau[b] = V::select(search.open[b], fallback, search.tau[b]);
    }
}

// Vectors per block: for short fibres two vectors of work interleaved give the
// CPU more to do while a division or the search's chain of sums is in flight.
// From 17 values on one vector already needs more registers than there are,
// and a second one only adds spills.
constexpr int longest_fibre_of_two_vectors = 16;

template <int N>
constexpr int block_vectors = N <= longest_fibre_of_two_vectors ? 2 : 1;

// clang-format 14 takes the product for a pointer declaration.
// clang-format off
template <class V, int N>
constexpr int block_fibres = block_vectors<N> * V::lanes;
// clang-format on

// Loads the R rows of a block that start at `first`, stride apart, into
// rows[0 ... R-1].
template <class V, int R, int Vectors>
TAVREL_INLINE_BLOCK void load_rows(const double* first, std::ptrdiff_t stride,
                                   typename V::Vec (*rows)[Vectors]) {
    for (int k = 0; k < R; ++k) {
        for (int b = 0; b < Vectors; ++b) rows[k][b] = V::load(first + k * stride + b * V::lanes);
    }
}

// Sets to +inf, in each lane, those of the rows[0 ... R-1] (rows first_row
// ... first_row + R - 1 of the lane's ascending sort) that lie below
// below[lane]: the rows that stand for a fibre's highest NaN and the values
// under it (patch_nan_fibres).
template <class V, int R, int Vectors>
TAVREL_INLINE_BLOCK void mark_rows(typename V::Vec (*rows)[Vectors], const double* below, int first_row) {
    for (int b = 0; b < Vectors; ++b) {
        const typename V::Vec rows_below = V::load(below + b * V::lanes);
        for (int r = 0; r < R; ++r) {
            rows[r][b] = V::select(V::greater(rows_below, V::broadcast(static_cast<double>(first_row + r))),
                                   V::broadcast(std::numeric_limits<double>::infinity()), rows[r][b]);
        }
    }
}

// tau[b] receives the thresholds of the block's lanes, from a sort of all N
// values, none of them NaN; with `below`, rows are marked (mark_rows).
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void sorted_thresholds(const double* first, std::ptrdiff_t stride,
                                           typename V::Vec (&tau)[Vectors], const double* below) {
    typename V::Vec sorted[N][Vectors];
    load_rows<V, N, Vectors>(first, stride, sorted);
    sort_lanes<V, N, Vectors>(sorted);
    if (below != nullptr) mark_rows<V, N, Vectors>(sorted, below, 0);
    lane_thresholds<V, N, Vectors>(sorted, tau);
}

// Sorts each lane of the rows[0 ... N-1] of a block, N <=
// longest_fibre_sorted_in_its_block, some lane of which holds a NaN. The sorting
// network is faster than the exact steps, and gives the same bits where no
// lane holds a NaN; so only the vector that holds it takes the exact steps.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void sort_rows_with_nan(typename V::Vec (*rows)[Vectors]) {
    for (int b = 0; b < Vectors; ++b) {
        typename V::Vec one[N][1];
        for (int k = 0; k < N; ++k) one[k][0] = rows[k][b];
        typename V::Mask here = V::no_lanes();
        add_nan_lanes<V, N, 1>(one, here);
        if (V::any(here)) {
            typename V::Vec lane_rows[N];
            for (int k = 0; k < N; ++k) lane_rows[k] = one[k][0];
            sort_lanes_exactly<V, N>(lane_rows, V::all_lanes());
            for (int k = 0; k < N; ++k) rows[k][b] = lane_rows[k];
        } else {
            sort_lanes<V, N, 1>(one);
            for (int k = 0; k < N; ++k) rows[k][b] = one[k][0];
        }
    }
}

// Values of each lane that the selection keeps: the largest
// selected_values values, ascending, decide the search's first
// selected_values - 1 steps. For normal random fibres of 40 values 99.4 % of
// 4-lane blocks end their search within those 7 steps; a power of two, so
// that a bitonic cleaner sorts the merged values.
constexpr int selected_values = 8;

// The comparators of a bitonic cleaner: half-cleaners of span
// selected_values / 2, ..., 2, 1, which together sort any bitonic sequence of
// selected_values rows.
struct BitonicCleaner {
    static constexpr int size = selected_values / 2 * 3;
    Comparator pairs[size];
};
static_assert(selected_values == 8, "the cleaner has log2(selected_values) = 3 layers");

constexpr BitonicCleaner make_bitonic_cleaner() {
    BitonicCleaner cleaner{};
    int c = 0;
    for (int span = selected_values / 2; span > 0; span /= 2) {
        for (int i = 0; i < selected_values; ++i) {
            if ((i & span) == 0) cleaner.pairs[c++] = Comparator{i, i + span};
        }
    }
    return cleaner;
}

constexpr BitonicCleaner bitonic_cleaner = make_bitonic_cleaner();

// Loads the Rows <= selected_values rows at `first`, sorts them, and keeps in
// top[0 ... selected_values-1] the selected_values largest values, ascending,
// of top and those rows, lane by lane. The maxima top[i] and group[Rows-1-i]
// (top[i] alone for i >= Rows) hold them as a bitonic sequence, which the
// cleaner sorts.
template <class V, int Rows, int Vectors>
TAVREL_INLINE_BLOCK void merge_group(const double* first, std::ptrdiff_t stride,
                                     typename V::Vec (*top)[Vectors]) {
    typename V::Vec group[Rows][Vectors];
    load_rows<V, Rows, Vectors>(first, stride, group);
    sort_lanes<V, Rows, Vectors>(group);
    for (int i = 0; i < Rows; ++i) {
        for (int b = 0; b < Vectors; ++b) top[i][b] = V::max(top[i][b], group[Rows - 1 - i][b]);
    }
    run_comparators<V, Vectors, bitonic_cleaner>(top, std::make_index_sequence<BitonicCleaner::size>{});
}

// top receives the selected_values largest values of each lane of the N rows
// at `first`, ascending: the first group of selected_values rows sorted, then
// every further group (the last one shorter when N is not a multiple) merged
// in. No value may be NaN. Group... numbers the further whole groups from 0.
template <class V, int N, int Vectors, std::size_t... Group>
TAVREL_INLINE_BLOCK void select_top(const double* first, std::ptrdiff_t stride,
                                    typename V::Vec (*top)[Vectors], std::index_sequence<Group...>) {
    constexpr int M = selected_values;
    load_rows<V, M, Vectors>(first, stride, top);
    sort_lanes<V, M, Vectors>(top);
    [[maybe_unused]] const int in_order[] = {
        0,
        (merge_group<V, M, Vectors>(first + (static_cast<int>(Group) + 1) * M * stride, stride, top), 0)...};
    if constexpr (N % M != 0) merge_group<V, N % M, Vectors>(first + N / M * M * stride, stride, top);
}

// The shortest fibres for which the selection pays off. For 10 values a full
// sort takes 31 compare-exchanges and the selection 32 plus 2 maxima; on the
// benchmark the selection is slower at 10 values and faster from 11 on
// (ARCHITECTURE.md, "What was tried").
constexpr int shortest_selected_fibre = 11;

// Rows of each lane that a block's search starts on: all N values, or for
// fibres long enough for the selection only the largest selected_values.
template <int N>
constexpr int searched_rows = N >= shortest_selected_fibre ? selected_values : N;

// rows receives the block's searched_rows<N> rows, each lane ascending, from
// the block_fibres<V, N> fibres of length N that start at first[0],
// first[1], ..., with stride between a fibre's values; with `below`, rows are
// marked (mark_rows). Fibres of up to longest_fibre_sorted_in_its_block
// values may hold NaN, and a lane with one is sorted in the exact path's
// order; up to longest_fibre_sorted_exactly values, a lane with a NaN comes
// out in some order (such fibres are set aside first, HeldFibres), and with
// clear_nan its NaNs become +0.0; longer ones must hold none
// (patch_nan_fibres takes them out first).
template <class V, int N>
TAVREL_INLINE_BLOCK void sort_block(const double* first, std::ptrdiff_t stride,
                                    typename V::Vec (*rows)[block_vectors<N>],
                                    [[maybe_unused]] const double* below, [[maybe_unused]] bool clear_nan) {
    constexpr int Vectors = block_vectors<N>;
    if constexpr (N >= shortest_selected_fibre) {
        select_top<V, N, Vectors>(first, stride, rows, std::make_index_sequence<N / selected_values - 1>{});
    } else if constexpr (N <= longest_fibre_sorted_in_its_block) {
        load_rows<V, N, Vectors>(first, stride, rows);
        typename V::Mask nan = V::no_lanes();
        add_nan_lanes<V, N, Vectors>(rows, nan);
        if (!V::any(nan)) return sort_lanes<V, N, Vectors>(rows);
        return sort_rows_with_nan<V, N, Vectors>(rows);
    } else {
        load_rows<V, N, Vectors>(first, stride, rows);
        if constexpr (holds_nan_fibres<N>) {
            // The lane of a held fibre is projected for nothing, and with a
            // NaN it would keep the search running to its end.
            if (clear_nan) {
                for (int k = 0; k < N; ++k) {
                    for (int b = 0; b < Vectors; ++b)
                        rows[k][b] =
                            V::select(V::unordered(rows[k][b], rows[k][b]), V::broadcast(0.0), rows[k][b]);
                }
            }
        }
        sort_lanes<V, N, Vectors>(rows);
    }
    if (below != nullptr) mark_rows<V, searched_rows<N>, Vectors>(rows, below, N - searched_rows<N>);
}

// tau[b] receives the thresholds of the block's lanes from the rows that
// sort_block gave. Of the largest values the search runs the
// selected_values - 1 steps they decide. Returns false when a lane has not
// found its threshold within them: the block then needs the full sort.
template <class V, int N>
TAVREL_INLINE_BLOCK bool search_block(const typename V::Vec (*rows)[block_vectors<N>],
                                      typename V::Vec (&tau)[block_vectors<N>]) {
    constexpr int Vectors = block_vectors<N>;
    if constexpr (N >= shortest_selected_fibre) {
        constexpr int M = selected_values;
        Search<V, Vectors> search = start_search<V, Vectors>();
        typename V::Mask open = V::no_lanes();
        for (int l = 1; l < M; ++l) open = search_step<V, Vectors>(search, rows[M - l], rows[M - l - 1], l);
        if (V::any(open)) return false;
        for (int b = 0; b < Vectors; ++b) tau[b] = search.tau[b];
    } else {
        lane_thresholds<V, N, Vectors>(rows, tau);
    }
    return true;
}

// max(d, +0.0) is d > 0 ? d : +0.0, so -0.0 and the NaN of inf - inf are
// stored as +0.0.
template <class V>
TAVREL_INLINE_BLOCK typename V::Vec clamp_at_zero(typename V::Vec d) {
    return V::max(d, V::broadcast(0.0));
}

// The lowest and the highest set bit of bits, which must not be 0.
inline int lowest_bit(std::uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return static_cast<int>(index);
#else
    return __builtin_ctzll(bits);
#endif
}

inline int highest_bit(std::uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanReverse64(&index, bits);
    return static_cast<int>(index);
#else
    return 63 - __builtin_clzll(bits);
#endif
}

// Bits from..to set, 0 <= from <= to < 64.
inline std::uint64_t bit_span(int from, int to) {
    return (~std::uint64_t{0} >> (63 - to)) & (~std::uint64_t{0} << from);
}

// A fibre of N values in whole vectors, the last one filled up.
template <class V, int N>
constexpr int padded_length = (N + V::lanes - 1) / V::lanes* V::lanes;

// The bits of a[k] < pivot (less) and a[k] > pivot (greater), for every k
// below padded_length<V, N>. The loop has a fixed count, so that it costs no
// mispredicted exit.
template <class V, int N>
TAVREL_INLINE_BLOCK void compare_bits(const double* a, double pivot, std::uint64_t& less,
                                      std::uint64_t& greater) {
    const typename V::Vec p = V::broadcast(pivot);
    less = 0;
    greater = 0;
    for (int k = 0; k < padded_length<V, N>; k += V::lanes) {
        const typename V::Vec v = V::load(a + k);
        less |= std::uint64_t{V::lane_bits(V::greater(p, v))} << k;
        greater |= std::uint64_t{V::lane_bits(V::greater(v, p))} << k;
    }
}

// Exchanges a[i] and a[j], and their bits in `nan`.
inline void exchange(double* a, int i, int j, std::uint64_t& nan) {
    std::swap(a[i], a[j]);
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

// One step of the exact quicksort on a[left ... right], right - left >= 3,
// with the same exchanges as partition_range, whose place of the pivot it
// returns; `nan` (bit k: a[k] is NaN) follows the exchanges. median_of_three
// runs without a branch on the values; its compare-exchanges never move a
// NaN. The places where each scan can stop are bits of a word, found by
// vector compares: the k-th exchange swaps the k-th stops of the two scans,
// unless a scan first reaches the place the other one just exchanged (which
// now holds a value it stops at), and then the scans have crossed.
template <class V, int N>
inline int partition_by_bits(double* a, int left, int right, std::uint64_t& nan) {
    const int centre = left + (right - left) / 2;
    order_values(a[left], a[centre]);
    order_values(a[left], a[right]);
    order_values(a[centre], a[right]);
    exchange(a, centre, right - 1, nan);
    std::uint64_t less;
    std::uint64_t greater;
    compare_bits<V, N>(a, a[right - 1], less, greater);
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
// a[0 ... N-1], a buffer of padded_length<V, N> values, whose NaNs are the
// bits of `nan` (not 0); a[p+1 ... N-1] is left holding, in some order, the
// values that the exact sort puts above that place p. Only the ranges that
// hold that NaN are partitioned, by the exact sort's steps. A NaN never moves
// in an insertion sort, and a NaN at either end of a range stays there
// through all its partitions, so a range of three values or fewer, or one
// whose highest NaN is at an end, is settled.
//
// The values above p then lie in the exact sort's result as a correct sort
// of them alone would put them: a range without NaN is sorted correctly, and
// a partition around a pivot that is not NaN leaves no greater value to its
// left and no smaller one to its right, NaN or not.
template <class V, int N>
inline int top_nan_place(double* a, std::uint64_t nan) {
    int left = 0;
    int right = N - 1;
    for (;;) {
        const int top = highest_bit(nan & bit_span(left, right));
        if (top == right || top == left || right - left < 3) return top;
        const int i = partition_by_bits<V, N>(a, left, right, nan);
        if ((nan & bit_span(i + 1, right)) != 0) {
            left = i + 1;
        } else if ((nan >> i & 1u) != 0) {
            return i;
        } else {
            right = i - 1;
        }
    }
}

// Prepares the fibres with a NaN of the block at `first` (of length N >
// longest_fibre_sorted_exactly) for the vector path; returns them as bits
// (bit f for fibre f). Of such a fibre the exact search reads only the values
// that the exact sort puts above the fibre's highest NaN, ascending
// (top_nan_place), and then that NaN, unless it ends before: a NaN in the sum
// makes the threshold NaN, and every value projects to +0.0. So the fibre's
// values become those values and -inf for the rest, and below[f] the count of
// the rest, which the sort puts below them; every other lane gets below[f] =
// 0. mark_rows then makes those rows +inf: the search reads the same values
// as the exact one and, where that one reaches the NaN, adds +inf, and the
// threshold +inf too projects every value to +0.0. patched_lanes[b]
// receives the lanes of vector b that were patched.
template <class V, int N>
inline unsigned patch_nan_fibres(double* first, std::ptrdiff_t stride, double* below,
                                 typename V::Mask (&patched_lanes)[block_vectors<N>]) {
    constexpr int Vectors = block_vectors<N>;
    unsigned patched = 0;
    for (int b = 0; b < Vectors; ++b) {
        typename V::Vec rows[N][1];
        load_rows<V, N, 1>(first + b * V::lanes, stride, rows);
        typename V::Mask nan_lanes = V::no_lanes();
        add_nan_lanes<V, N, 1>(rows, nan_lanes);
        patched_lanes[b] = nan_lanes;
        for (int lane = 0; lane < V::lanes; ++lane) below[b * V::lanes + lane] = 0.0;
        for (unsigned lanes = V::lane_bits(nan_lanes); lanes != 0; lanes &= lanes - 1) {
            const int f = b * V::lanes + lowest_bit(lanes);
            alignas(64) double fibre[padded_length<V, N>];
            std::uint64_t nan = 0;
            for (int k = 0; k < N; ++k) {
                const double value = first[k * stride + f];
                fibre[k] = value;
                nan |= std::uint64_t{value != value} << k;
            }
            for (int k = N; k < padded_length<V, N>; ++k) fibre[k] = 0.0;
            const int place = top_nan_place<V, N>(fibre, nan);
            for (int k = 0; k < N; ++k)
                first[k * stride + f] = k <= place ? -std::numeric_limits<double>::infinity() : fibre[k];
            below[f] = static_cast<double>(place + 1);
            patched |= 1u << f;
        }
    }
    return patched;
}

// Writes max(value - tau, +0.0) over every value of the block at `first`.
// All the block's values are loaded before the first is stored: its rows lie
// a stride apart, often a multiple of 4 KiB, and a load that follows a store
// to the same address bits below 4 KiB waits for the store (the benchmark's
// 512x512x3 stack, a stride of 2 MiB, shows it).
template <class V, int N>
TAVREL_INLINE_BLOCK void write_back(double* first, std::ptrdiff_t stride,
                                    const typename V::Vec (&tau)[block_vectors<N>]) {
    constexpr int Vectors = block_vectors<N>;
    typename V::Vec projected[N][Vectors];
    for (int k = 0; k < N; ++k) {
        for (int b = 0; b < Vectors; ++b) {
            projected[k][b] = clamp_at_zero<V>(V::sub(V::load(first + k * stride + b * V::lanes), tau[b]));
        }
    }
    for (int k = 0; k < N; ++k) {
        for (int b = 0; b < Vectors; ++b) V::store(first + k * stride + b * V::lanes, projected[k][b]);
    }
}

// The fibres of a tile (Blocks blocks) that patch_nan_fibres patched: bit f
// of `bits` for fibre f, and the same fibres as the lanes of each block's
// vectors, set for every block once `bits` is not 0.
template <class V, int N, int Blocks>
struct PatchedFibres {
    std::uint64_t bits = 0;
    typename V::Mask lanes[Blocks][block_vectors<N>];
};

// tau[j] receives the thresholds of the lanes of block j of the
// Blocks * block_fibres<V, N> fibres of length N that start at first[0],
// first[1], ..., with stride between a fibre's values. With may_hold_nan,
// fibres of more than longest_fibre_sorted_exactly values with a NaN are
// patched in place first (patch_nan_fibres), and `patched` receives them;
// their values must be put back for the write-back; shorter ones, held
// aside, have their NaNs cleared (sort_block).
// With sort_fully, fibres long enough for the selection skip it
// and go straight to the full sort. Returns the number of blocks without NaN
// that went through the full sort.
template <class V, int N, int Blocks>
TAVREL_INLINE_BLOCK int block_thresholds(double* first, std::ptrdiff_t stride,
                                         typename V::Vec (&tau)[Blocks][block_vectors<N>],
                                         [[maybe_unused]] bool sort_fully, [[maybe_unused]] bool may_hold_nan,
                                         PatchedFibres<V, N, Blocks>& patched) {
    constexpr int Fibres = block_fibres<V, N>;
    patched.bits = 0;
    alignas(64) double below[Blocks][Fibres];
    const double* block_below[Blocks] = {};
    if constexpr (N > longest_fibre_sorted_exactly) {
        if (may_hold_nan) {
            for (int j = 0; j < Blocks; ++j) {
                const unsigned here =
                    patch_nan_fibres<V, N>(first + j * Fibres, stride, below[j], patched.lanes[j]);
                if (here != 0) block_below[j] = below[j];
                patched.bits |= std::uint64_t{here} << (j * Fibres);
            }
        }
    }
    // The few rows of a selection are kept for all blocks, so that the
    // searches, chains of dependent sums, overlap with each other; on the
    // benchmark, keeping all 10 rows of a full sort for all blocks is slower.
    if constexpr (N >= shortest_selected_fibre) {
        bool decided[Blocks] = {};
        if (!sort_fully) {
            typename V::Vec rows[Blocks][searched_rows<N>][block_vectors<N>];
            for (int j = 0; j < Blocks; ++j)
                sort_block<V, N>(first + j * Fibres, stride, rows[j], block_below[j], false);
            for (int j = 0; j < Blocks; ++j) decided[j] = search_block<V, N>(rows[j], tau[j]);
        }
        int sorted_fully = 0;
        for (int j = 0; j < Blocks; ++j) {
            if (decided[j]) continue;
            sorted_thresholds<V, N, block_vectors<N>>(first + j * Fibres, stride, tau[j], block_below[j]);
            if (block_below[j] == nullptr) ++sorted_fully;
        }
        return sorted_fully;
    } else {
        for (int j = 0; j < Blocks; ++j) {
            typename V::Vec rows[searched_rows<N>][block_vectors<N>];
            sort_block<V, N>(first + j * Fibres, stride, rows, block_below[j], may_hold_nan);
            search_block<V, N>(rows, tau[j]);
        }
        return 0;
    }
}

// Fibres per tile: 512 bytes of each of a tile's rows, whole cache lines and
// whole vectors of every target. A tile of the longest fibres (20 KiB) stays
// in the L1 cache.
constexpr int tile_fibres = 64;

// Fibres of length N with a NaN, set aside with their values until a vector
// of them is full: sorted one fibre per lane by the exact steps, they cost a
// vector's work for V::lanes fibres, not a scalar sort each. The fibres of a
// block or tile are projected only after it has written its own values back,
// so the buffer holds up to a tile's fibres beyond a vector less one.
template <class V, int N>
struct HeldFibres {
    static constexpr int capacity = V::lanes - 1 + tile_fibres;
    // Other lengths hold none: their NaN fibres are sorted in their block,
    // or kept in their lanes by patch_nan_fibres.
    static constexpr int rows = holds_nan_fibres<N> ? N : 1;
    alignas(64) double values[rows][capacity + V::lanes - 1];
    double* first[capacity];  // where each fibre's values start
    int count = 0;
};

// Projects every held fibre, whose values lie stride apart in the stack, a
// vector of them at a time; the last vector is filled up with fibres of +0.0.
template <class V, int N>
inline void project_held_fibres(HeldFibres<V, N>& held, std::ptrdiff_t stride) {
    for (int k = 0; k < N; ++k) {
        for (int f = held.count; f % V::lanes != 0; ++f) held.values[k][f] = 0.0;
    }
    for (int at = 0; at < held.count; at += V::lanes) {
        typename V::Vec lane_rows[N];
        for (int k = 0; k < N; ++k) lane_rows[k] = V::load(held.values[k] + at);
        sort_lanes_exactly<V, N>(lane_rows, V::all_lanes());
        typename V::Vec sorted[N][1];
        for (int k = 0; k < N; ++k) sorted[k][0] = lane_rows[k];
        typename V::Vec tau[1];
        lane_thresholds<V, N, 1>(sorted, tau);
        for (int k = 0; k < N; ++k) {
            const typename V::Vec value = V::load(held.values[k] + at);
            V::store(held.values[k] + at, clamp_at_zero<V>(V::sub(value, tau[0])));
        }
    }
    for (int f = 0; f < held.count; ++f) {
        for (int k = 0; k < N; ++k) held.first[f][k * stride] = held.values[k][f];
    }
    held.count = 0;
}

// Sets aside the fibres with a NaN among the Fibres fibres whose values start
// at `values`, stride_of_values apart, with those values; fibre f is the
// stack's fibre at place[f]. A fibre whose values are all NaN (a masked
// pixel) stays: whatever threshold its block finds for it, every value
// minus that threshold is NaN and is stored as +0.0, the exact path's
// result.
template <class V, int N, int Fibres>
inline void hold_nan_fibres(const double* values, std::ptrdiff_t stride_of_values, double* place,
                            HeldFibres<V, N>& held) {
    for (int at = 0; at < Fibres; at += V::lanes) {
        typename V::Vec rows[N][1];
        load_rows<V, N, 1>(values + at, stride_of_values, rows);
        typename V::Mask nan = V::no_lanes();
        add_nan_lanes<V, N, 1>(rows, nan);
        for (unsigned lanes = V::lane_bits(nan); lanes != 0; lanes &= lanes - 1) {
            const int f = at + lowest_bit(lanes);
            held.first[held.count] = place + f;
            bool holds_a_number = false;
            for (int k = 0; k < N; ++k) {
                const double value = values[f + k * stride_of_values];
                held.values[k][held.count] = value;
                holds_a_number |= value == value;
            }
            // A fibre of NaN alone leaves its place to the next. A branch,
            // well predicted where such fibres are all or none of the NaN
            // fibres: a count that waits for the compares held back the next
            // fibre's stores, a twentieth of the NaN family's time.
            if (holds_a_number) ++held.count;
        }
    }
}

// Projects the block_fibres<V, N> fibres of length N that start at first[0],
// first[1], ..., in place. Inlined into the loop over blocks: for short
// fibres a call per block is slower on the benchmark. Where
// holds_nan_fibres<N>, the block's fibres with a NaN go to `held` first; the
// block's own projection of them is overwritten when the held fibres are
// projected.
template <class V, int N>
TAVREL_INLINE_BLOCK void project_block(double* first, std::ptrdiff_t stride, HeldFibres<V, N>& held) {
    if constexpr (holds_nan_fibres<N>) {
        typename V::Vec rows[N][block_vectors<N>];
        load_rows<V, N, block_vectors<N>>(first, stride, rows);
        typename V::Mask nan = V::no_lanes();
        add_nan_lanes<V, N, block_vectors<N>>(rows, nan);
        if (V::any(nan)) hold_nan_fibres<V, N, block_fibres<V, N>>(first, stride, first, held);
    }
    typename V::Vec tau[1][block_vectors<N>];
    PatchedFibres<V, N, 1> patched;
    block_thresholds<V, N, 1>(first, stride, tau, false, false, patched);
    write_back<V, N>(first, stride, tau[0]);
    if constexpr (holds_nan_fibres<N>) {
        if (held.count >= V::lanes) project_held_fibres<V, N>(held, stride);
    }
}

// Whether the tiles of a stack skip the selection. Fibres whose search runs
// past the largest selected_values values (nearly equal values, fibres near
// the simplex) pay for the selection and then for the full sort; one tile
// that mostly needed the full sort sends the next tiles_sorted_fully_after
// ones straight to it, and the tile after them tries the selection again.
class SortChoice {
public:
    bool next_sorts_fully() const { return tiles_left_ > 0; }

    // Notes a tile of `blocks` blocks, `sorted_fully` of which went through
    // the full sort.
    void note(int sorted_fully, int blocks) {
        if (tiles_left_ > 0) {
            --tiles_left_;
        } else if (2 * sorted_fully > blocks) {
            tiles_left_ = tiles_sorted_fully_after;
        }
    }

private:
    static constexpr int tiles_sorted_fully_after = 16;
    int tiles_left_ = 0;
};

// Blocks per tile.
template <class V, int N>
constexpr int tile_blocks = tile_fibres / block_fibres<V, N>;

// Doubles per cache line, the step of the prefetches.
constexpr int line_doubles = 8;

// Copies the N rows of tile_fibres values that start at `from`, `from_stride`
// apart, to `to`, `to_stride` apart. Returns whether a value is NaN.
template <class V, int N>
inline bool copy_rows(const double* from, std::ptrdiff_t from_stride, double* to, std::ptrdiff_t to_stride) {
    typename V::Mask nan = V::no_lanes();
    for (int k = 0; k < N; ++k) {
        for (int j = 0; j < tile_fibres; j += V::lanes) {
            const typename V::Vec value = V::load(from + k * from_stride + j);
            nan = V::either(nan, V::unordered(value, value));
            V::store(to + k * to_stride + j, value);
        }
    }
    return V::any(nan);
}

// Copies the first `fibres` values of the N rows at `from`, `from_stride`
// apart, to `to`, `to_stride` apart, value by value, so that nothing past a
// row's last fibre is read or written.
template <int N>
inline void copy_part_of_rows(const double* from, std::ptrdiff_t from_stride, double* to,
                              std::ptrdiff_t to_stride, int fibres) {
    for (int k = 0; k < N; ++k) {
        for (int j = 0; j < fibres; ++j) to[k * to_stride + j] = from[k * from_stride + j];
    }
}

// How many tiles ahead of the one being written the stack is prefetched.
// On x86-64 the prefetches go to the L2 cache (the layers' prefetch): a
// tile's rows compete for a few sets of the L1 cache (for a stride of a
// power of two, all of its rows for one set), so that lines brought there a
// tile ahead were mostly evicted again before they were read. Measured at 20
// and 40 values on 512x512 and 500x500 stacks, 2 tiles ahead is as fast as 3
// or 4; one tile ahead, in one burst after the copy, was no faster than no
// prefetch at all.
constexpr int tiles_prefetched_ahead = 2;

// Writes max(value - tau[j], +0.0) for every value of the tile buffer, whose
// fibres fall into blocks j, to `to`: one row after another, each line by
// line. With Restores, the lanes of `patched` take their values from `to`
// instead, which still holds the fibres as they were before they were
// patched: one more load of a line about to be written anyway. (Putting the
// values back into the buffer one by one, which the loads here then had to
// wait for, cost the NaN family a tenth to a sixth of its time at 20 and 40
// values.) With `ahead`, the tile whose rows start there, to_stride apart,
// is prefetched row by row, each row after the one written: spread over the
// write, the prefetches wait less for each other than in one burst.
template <class V, int N, bool Restores>
inline void write_tile(const double* tile, const typename V::Vec (&tau)[tile_blocks<V, N>][block_vectors<N>],
                       double* to, std::ptrdiff_t to_stride, const double* ahead,
                       [[maybe_unused]] const PatchedFibres<V, N, tile_blocks<V, N>>& patched) {
    for (int k = 0; k < N; ++k) {
        for (int j = 0; j < tile_blocks<V, N>; ++j) {
            for (int b = 0; b < block_vectors<N>; ++b) {
                const int at = j * block_fibres<V, N> + b * V::lanes;
                typename V::Vec value = V::load(tile + k * tile_fibres + at);
                if constexpr (Restores)
                    value = V::select(patched.lanes[j][b], V::load(to + k * to_stride + at), value);
                V::store(to + k * to_stride + at, clamp_at_zero<V>(V::sub(value, tau[j][b])));
            }
        }
        if (ahead != nullptr) {
            for (int j = 0; j < tile_fibres; j += line_doubles) V::prefetch(ahead + k * to_stride + j);
        }
    }
}

// Projects the fibres <= tile_fibres fibres that start at `first`. The tile
// is copied into a local buffer first: its rows, which lie a whole stack row
// apart (often a power of two of bytes, so that they compete for the same
// cache sets), are then read once each, line by line, while the blocks work
// in the L1 cache. The thresholds of all blocks come first, then one pass
// writes every row of the stack, line by line, from the buffer (on the
// benchmark, faster at 10 and 40 values than writing the blocks back into
// the buffer and copying it out), and prefetches a tile further on.
//
// The stack's last tile may be short. It is filled up with fibres of +0.0,
// projected whole in the buffer, and only its own fibres are copied out: the
// one short tile of a stack costs a whole tile's time, and no code of its own.
template <class V, int N>
inline void project_tile(double* first, std::ptrdiff_t stride, int fibres, bool prefetch_ahead,
                         SortChoice& choice, HeldFibres<V, N>& held) {
    constexpr int Blocks = tile_blocks<V, N>;
    constexpr int Vectors = block_vectors<N>;
    const bool whole = fibres == tile_fibres;
    alignas(64) double tile[N * tile_fibres];
    bool holds_nan = true;
    if (whole) {
        holds_nan = copy_rows<V, N>(first, stride, tile, tile_fibres);
    } else {
        for (double& value : tile) value = 0.0;
        copy_part_of_rows<N>(first, stride, tile, tile_fibres, fibres);
    }
    if constexpr (holds_nan_fibres<N>) {
        if (holds_nan) hold_nan_fibres<V, N, tile_fibres>(tile, tile_fibres, first, held);
    }
    typename V::Vec tau[Blocks][Vectors];
    PatchedFibres<V, N, Blocks> patched;
    choice.note(
        block_thresholds<V, N, Blocks>(tile, tile_fibres, tau, choice.next_sorts_fully(), holds_nan, patched),
        Blocks);
    // The fibres patched for their NaN get their values back from the stack,
    // which the write below overwrites only now.
    const double* ahead = prefetch_ahead ? first + tiles_prefetched_ahead * tile_fibres : nullptr;
    if (whole && patched.bits != 0) {
        write_tile<V, N, true>(tile, tau, first, stride, ahead, patched);
    } else if (whole) {
        write_tile<V, N, false>(tile, tau, first, stride, ahead, patched);
    } else {
        for (std::uint64_t bits = patched.bits; bits != 0; bits &= bits - 1) {
            const int f = lowest_bit(bits);
            for (int k = 0; k < N; ++k) tile[k * tile_fibres + f] = first[k * stride + f];
        }
        write_tile<V, N, false>(tile, tau, tile, tile_fibres, nullptr, patched);
        copy_part_of_rows<N>(tile, tile_fibres, first, stride, fibres);
    }
    if constexpr (holds_nan_fibres<N>) {
        if (held.count >= V::lanes) project_held_fibres<V, N>(held, stride);
    }
}

// The shortest fibres worth a tile. A block's rows of up to 8 values fit the
// ways of an 8-way L1 cache even when the stride maps them all to one set, so
// shorter fibres are projected in place and save the copy into the buffer.
// On the benchmark a tile slows fibres of 3 values down and speeds those of
// 40 up; at 10 values it is faster on the 64 x 64 stack and slower on the
// 512 x 512 one (ARCHITECTURE.md, "What was tried").
constexpr int shortest_tiled_fibre = 9;

// The count fibres of length N that start at data[0], data[1], ..., a value
// stride apart. Long fibres go through tiles, the last one perhaps short;
// short fibres are projected in place, whole blocks at a time, and the
// fibres that do not fill a block on the exact path.
template <class V, int N>
void project_fibres_of_length(double* data, std::int64_t count, std::ptrdiff_t stride) {
    std::int64_t i = 0;
    if constexpr (N >= shortest_tiled_fibre) {
        SortChoice choice;
        HeldFibres<V, N> held;
        for (; i < count; i += tile_fibres) {
            const int fibres = count - i < tile_fibres ? static_cast<int>(count - i) : tile_fibres;
            const bool prefetch_ahead = i + (tiles_prefetched_ahead + 1) * tile_fibres <= count;
            project_tile<V, N>(data + i, stride, fibres, prefetch_ahead, choice, held);
        }
        if constexpr (holds_nan_fibres<N>) {
            if (held.count > 0) project_held_fibres<V, N>(held, stride);
        }
    } else {
        HeldFibres<V, N> held;
        for (; i + block_fibres<V, N> <= count; i += block_fibres<V, N>)
            project_block<V, N>(data + i, stride, held);
        if constexpr (holds_nan_fibres<N>) {
            if (held.count > 0) project_held_fibres<V, N>(held, stride);
        }
        for (; i < count; ++i) project_fibre(data + i, stride, N);
    }
}

using FibresOfLength = void (*)(double*, std::int64_t, std::ptrdiff_t);

template <class V, std::size_t... I>
inline void project_fibres_by_length(double* data, std::int64_t count, std::ptrdiff_t stride, std::int32_t n,
                                     std::index_sequence<I...>) {
    static constexpr FibresOfLength by_length[] = {&project_fibres_of_length<V, static_cast<int>(I) + 1>...};
    by_length[n - 1](data, count, stride);
}

// The count fibres of length n, 1 <= n <= max_fibre_length, that start at
// data[0], data[1], ..., a value stride apart (count <= stride).
template <class V>
inline void project_fibres(double* data, std::int64_t count, std::int64_t stride, std::int32_t n) {
    project_fibres_by_length<V>(data, count, static_cast<std::ptrdiff_t>(stride), n,
                                std::make_index_sequence<max_fibre_length>{});
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_FIBRE_PROJECTION_LANES_H
