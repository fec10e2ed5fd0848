// Fibres of more than longest_fibre_sorted_in_its_block values that hold a
// NaN: taken out of their block before it is sorted, and projected a vector
// of them at a time after the block or tile has written its own fibres.
//
// For a fibre without NaN every correct sort gives the same sorted values,
// so the vector path sorts it with a network. For a fibre with a NaN it does
// not: no comparison with NaN is true, so where each NaN lands depends on the
// exact sequence of the exact path's quicksort. But the exact search reads
// only the values that the exact sort puts above the fibre's highest NaN, in
// ascending order, and then that NaN, unless it ends before: a NaN in the sum
// makes the threshold NaN, and every value projects to +0.0. A replay of the
// exact sort, only on the ranges that hold that NaN, finds those values
// (top_nan_place). Set aside in a lane of their own, with -inf for every
// other value, they are sorted by a network like any other; the rows of the
// -inf values are then made +inf, so that the search reads the same values
// as the exact one and, where that one reaches the NaN, adds +inf: the
// threshold +inf, like NaN, projects every value to +0.0.
//
// In its block the lane of a fibre set aside is -inf, so that no network or
// search sees a NaN: its search ends at the first step with the threshold
// -inf, and the block writes +0.0 (-inf - -inf and NaN - -inf are NaN) or,
// for a block in place, +inf over a number; the fibre's own projection
// overwrites both. A fibre of NaN alone is not set aside: the exact path's
// result for it is +0.0 everywhere, which its lane has already written.
//
// This route runs on the fibre length as a number, not as a template
// argument, and sorts with one of two networks: one copy of it serves every
// length.
#ifndef TAVREL_KERNEL_VECTOR_LANES_NAN_FIBRES_H
#define TAVREL_KERNEL_VECTOR_LANES_NAN_FIBRES_H

#include <cstddef>
#include <cstdint>
#include <limits>

#include "constants.h"
#include "exact_steps.h"
#include "fibre_projection.h"
#include "layer.h"
#include "networks.h"
#include "search.h"

namespace tavrel::detail {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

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
    const double held = a[i];
    a[i] = a[j];
    a[j] = held;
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
// `nan` (bit k: a[k] is NaN) follows the exchanges. median_of_three runs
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

// The fibres of n values with a NaN, set aside: their values as they were,
// the lanes that the replay fills, and the places in the stack they go to,
// one fibre per column, so that a vector of them loads as one row. They are
// projected once a vector of them is set aside, after the block or tile that
// set the last of them aside has written its own fibres, so a vector's work
// serves V::lanes fibres.
template <class V>
class NanFibres {
public:
    explicit NanFibres(int n) : n_(n), rows_(set_aside_rows(n)) {}

    // Sets aside the fibre whose values lie at values[0], values[stride], ...,
    // a NaN and a number among them, to be projected to place[0],
    // place[stride_of_the_stack], ...
    TAVREL_OUT_OF_LINE void add(const double* values, std::ptrdiff_t stride, double* place) {
        for (int k = 0; k < n_; ++k) values_[k][count_] = values[k * stride];
        if (n_ > longest_fibre_sorted_exactly) replay_into_lane();
        place_[count_++] = place;
    }

    // Projects the fibres set aside and writes them to their places in a
    // stack whose values lie `stride` apart, once they fill a vector.
    void write_out_if_full(std::ptrdiff_t stride) {
        if (count_ >= V::lanes) write_out(stride);
    }

    // Projects every fibre set aside and writes it to its place.
    TAVREL_OUT_OF_LINE void write_out(std::ptrdiff_t stride) {
        // The last vector is filled up with fibres of +0.0, whose lanes for
        // the replay are -inf; nothing is written for them.
        for (int f = count_; f % V::lanes != 0; ++f) {
            for (int k = 0; k < n_; ++k) values_[k][f] = 0.0;
            for (int k = 0; k < rows_; ++k) lanes_[k][f] = -infinity;
            rows_below_[f] = 0.0;
        }
        for (int at = 0; at < count_; at += V::lanes) {
            const typename V::Vec tau = lane_thresholds(at);
            for (int k = 0; k < n_; ++k) {
                double* row = values_[k] + at;
                V::store(row, clamp_at_zero<V>(V::sub(V::load(row), tau)));
            }
        }
        for (int f = 0; f < count_; ++f) {
            for (int k = 0; k < n_; ++k) place_[f][k * stride] = values_[k][f];
        }
        count_ = 0;
    }

private:
    // Fibres set aside at most: fewer than a vector's worth left from before,
    // and a whole tile; a vector's worth more for the filled-up lanes.
    static constexpr int capacity = widest_lanes - 1 + tile_fibres + widest_lanes;

    // The rows that the lanes of fibres of n values are sorted as: n for the
    // exact steps, else n rounded up to a multiple of short_set_aside_rows.
    static constexpr int set_aside_rows(int n) {
        if (n <= longest_fibre_sorted_exactly) return n;
        return (n + short_set_aside_rows - 1) / short_set_aside_rows * short_set_aside_rows;
    }
    static_assert(longest_fibre_sorted_exactly == 8 &&
                      set_aside_rows(max_fibre_length) == 5 * short_set_aside_rows,
                  "lane_thresholds' cases");

    // Fills lane count_ with the values of fibre count_ that the exact sort
    // puts above the fibre's highest NaN, and -inf for the rest.
    void replay_into_lane() {
        alignas(64) double fibre[max_fibre_length];
        std::uint64_t nan = 0;
        for (int k = 0; k < n_; ++k) {
            fibre[k] = values_[k][count_];
            nan |= std::uint64_t{fibre[k] != fibre[k]} << k;
        }
        const int padded = (n_ + V::lanes - 1) / V::lanes * V::lanes;
        for (int k = n_; k < padded; ++k) fibre[k] = 0.0;
        const int place_of_nan = top_nan_place<V>(fibre, padded, n_, nan);
        for (int k = 0; k < rows_; ++k) lanes_[k][count_] = -infinity;
        for (int k = place_of_nan + 1; k < n_; ++k) lanes_[k][count_] = fibre[k];
        // The sorted lane holds the values above the NaN in its top rows;
        // the rows below them stand for the NaN and what lies under it.
        rows_below_[count_] = static_cast<double>(rows_ - (n_ - 1 - place_of_nan));
    }

    // The thresholds of the vector of fibres set aside from `at` on.
    typename V::Vec lane_thresholds(int at) {
        switch (rows_) {
            case 6: return exact_lane_thresholds<6>(at);
            case 7: return exact_lane_thresholds<7>(at);
            case 8: return exact_lane_thresholds<8>(at);
            case 16: return replayed_lane_thresholds<16>(at);
            case 24: return replayed_lane_thresholds<24>(at);
            case 32: return replayed_lane_thresholds<32>(at);
            default: return replayed_lane_thresholds<max_fibre_length>(at);
        }
    }

    // Fibres of N values, sorted by the exact steps.
    template <int N>
    TAVREL_INLINE_BLOCK typename V::Vec exact_lane_thresholds(int at) {
        typename V::Vec lane_rows[N];
        for (int k = 0; k < N; ++k) lane_rows[k] = V::load(values_[k] + at);
        sort_lanes_exactly<V, N>(lane_rows, V::all_lanes());
        typename V::Vec sorted[N][1];
        for (int k = 0; k < N; ++k) sorted[k][0] = lane_rows[k];
        typename V::Vec tau[1];
        search_rows<V, N, 1>(sorted, tau);
        return tau[0];
    }

    // The lanes that the replay filled, sorted as R rows, whose rows below
    // the values above the NaN become +inf.
    template <int R>
    TAVREL_INLINE_BLOCK typename V::Vec replayed_lane_thresholds(int at) {
        typename V::Vec sorted[R][1];
        for (int k = 0; k < R; ++k) sorted[k][0] = V::load(lanes_[k] + at);
        sort_lanes<V, R, 1>(sorted);
        const typename V::Vec rows_below = V::load(rows_below_ + at);
        for (int r = 0; r < R; ++r) {
            sorted[r][0] = V::select(V::greater(rows_below, V::broadcast(static_cast<double>(r))),
                                     V::broadcast(infinity), sorted[r][0]);
        }
        typename V::Vec tau[1];
        search_rows<V, R, 1>(sorted, tau);
        return tau[0];
    }

    int n_;
    int rows_;
    int count_ = 0;
    alignas(64) double values_[max_fibre_length][capacity];
    alignas(64) double lanes_[max_fibre_length][capacity];
    alignas(64) double rows_below_[capacity];
    double* place_[capacity];
};

// The lanes of the vector of fibres of n values at `first` whose fibre holds
// a number.
template <class V>
inline typename V::Mask number_lanes(const double* first, std::ptrdiff_t stride, int n) {
    typename V::Mask numbers = V::no_lanes();
    for (int k = 0; k < n; ++k) {
        const typename V::Vec v = V::load(first + k * stride);
        numbers = V::either(numbers, V::equal(v, v));
    }
    return numbers;
}

// Adds the fibres of the lanes `nan` of one vector that hold a number to
// nan_fibres: fibre f of the vector has its n values at values[f], stride
// apart, and its place in the stack at place[f].
template <class V>
inline void add_lanes(typename V::Mask nan, const double* values, std::ptrdiff_t stride, int n, double* place,
                      NanFibres<V>& nan_fibres) {
    const typename V::Mask set_aside = V::both(nan, number_lanes<V>(values, stride, n));
    for (std::uint64_t lanes = V::lane_bits(set_aside); lanes != 0; lanes &= lanes - 1) {
        const int f = lowest_bit(lanes);
        nan_fibres.add(values + f, stride, place + f);
    }
}

template <class V>
TAVREL_INLINE_BLOCK typename V::Vec minus_infinity_in(typename V::Mask lanes, typename V::Vec v) {
    return V::select(lanes, V::broadcast(-infinity), v);
}

// For a block in place at `first`, before its rows are loaded: sets its
// fibres with a NaN aside, and returns in nan[b] the lanes of vector b that
// hold a NaN, whose rows minus_infinity_in then makes -inf. Returns whether
// there are any. The rows are loaded after the calls that set fibres aside,
// so that they are not kept across them.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK bool set_aside_nan_lanes(double* first, std::ptrdiff_t stride,
                                             typename V::Mask (&nan)[Vectors], NanFibres<V>& nan_fibres) {
    if (!block_nan_lanes<V, N, Vectors>(first, stride, nan)) return false;
    for (int b = 0; b < Vectors; ++b) {
        if (V::any(nan[b]))
            add_lanes<V>(nan[b], first + b * V::lanes, stride, N, first + b * V::lanes, nan_fibres);
    }
    return true;
}

// For a tile buffer of n rows of tile_fibres values, copied from the stack at
// `first`: sets its fibres with a NaN aside and makes their values -inf.
template <class V>
TAVREL_OUT_OF_LINE void set_aside_nan_fibres(double* tile, int n, double* first, NanFibres<V>& nan_fibres) {
    for (int at = 0; at < tile_fibres; at += V::lanes) {
        const typename V::Mask nan = nan_lanes<V>(tile + at, tile_fibres, n);
        if (!V::any(nan)) continue;
        add_lanes<V>(nan, tile + at, tile_fibres, n, first + at, nan_fibres);
        for (int k = 0; k < n; ++k) {
            double* row = tile + at + k * tile_fibres;
            V::store(row, minus_infinity_in<V>(nan, V::load(row)));
        }
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_NAN_FIBRES_H
