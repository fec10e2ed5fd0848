// Fibres of more than longest_fibre_sorted_in_its_block values that hold a
// NaN and a number: copied out of their block or tile before it is sorted
// (set aside), and projected a vector of them at a time, once they fill one,
// after the blocks or tiles that held them have written their own fibres.
// Their lanes in the block are -inf, and what the write-back leaves there
// the fibre set aside overwrites (nan_contract.h). A masked fibre (NaN
// alone) is not set aside: the exact path's result for it is +0.0
// everywhere, which its lane has already written.
//
// A vector of fibres set aside is sorted up to longest_fibre_quicksorted
// values by the quicksort in the lanes, and from there by a network, on the
// values that the bit replay (bit_replay.h) finds above each fibre's
// highest NaN. This route runs on the fibre length as a number, not as a
// template argument, and sorts with one of three quicksorts in the lanes
// (6, 7 and 8 values) or four networks (16, 24, 32 and 40 rows): one copy of
// it serves every length.
#ifndef TAVREL_KERNEL_VECTOR_LANES_SET_ASIDE_H
#define TAVREL_KERNEL_VECTOR_LANES_SET_ASIDE_H

#include <cstddef>
#include <cstdint>

#include "bit_replay.h"
#include "constants.h"
#include "fibre_projection.h"
#include "layer.h"
#include "nan_contract.h"
#include "networks.h"
#include "quicksort_lanes.h"
#include "search.h"

namespace tavrel::detail {
namespace {

// Makes the rows of each lane from its highest NaN down +inf, in rows
// v[0 ... N-1] that the quicksort in the lanes sorted: the rows below that
// NaN do not change the threshold, and at the NaN the search adds +inf
// instead, so that it sees no NaN (nan_contract.h).
template <class V, int N>
TAVREL_INLINE_BLOCK void infinity_from_top_nan(typename V::Vec (&v)[N]) {
    typename V::Mask met = V::no_lanes();
    for (int k = N - 1; k >= 0; --k) {
        met = V::either(met, V::unordered(v[k], v[k]));
        v[k] = V::select(met, V::broadcast(infinity), v[k]);
    }
}

// The fibres of n values with a NaN, set aside: their values as they were,
// the lanes that the replay fills, and the places in the stack they go to,
// one fibre per column, so that a vector of them loads as one row. They are
// projected once a vector of them is set aside, after the block or tile that
// set the last of them aside has written its own fibres, so a vector's work
// serves V::lanes fibres.
template <class V>
class SetAsideFibres {
public:
    // For fibres of n values projected onto the simplex of the given radius.
    SetAsideFibres(int n, double radius) : n_(n), rows_(set_aside_rows(n)), radius_(radius) {}

    // Sets aside the fibre whose values lie at values[0], values[stride], ...,
    // a NaN and a number among them, to be projected to place[0],
    // place[stride_of_the_stack], ...
    TAVREL_OUT_OF_LINE void add(const double* values, std::ptrdiff_t stride, double* place) {
        for (int k = 0; k < n_; ++k) values_[k][count_] = values[k * stride];
        TAVREL_LANES_ASSERT(holds_nan_and_number(count_),
                            "setting a fibre aside: a fibre without a NaN or of NaN alone");
        if (n_ > longest_fibre_quicksorted) replay_into_lane();
        place_[count_++] = place;
    }

    // Projects the fibres set aside and writes them to their places in a
    // stack whose values lie `stride` apart, once they fill a vector. Called
    // before a block or tile sets its own fibres aside, when the blocks and
    // tiles that held the fibres so far have written theirs.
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
    // quicksort in the lanes, else n rounded up to a multiple of short_set_aside_rows.
    static constexpr int set_aside_rows(int n) {
        if (n <= longest_fibre_quicksorted) return n;
        return (n + short_set_aside_rows - 1) / short_set_aside_rows * short_set_aside_rows;
    }
    static_assert(longest_fibre_quicksorted == 8 &&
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
            case 6: return quicksorted_lane_thresholds<6>(at);
            case 7: return quicksorted_lane_thresholds<7>(at);
            case 8: return quicksorted_lane_thresholds<8>(at);
            case 16: return replayed_lane_thresholds<16>(at);
            case 24: return replayed_lane_thresholds<24>(at);
            case 32: return replayed_lane_thresholds<32>(at);
            default: return replayed_lane_thresholds<max_fibre_length>(at);
        }
    }

    // Fibres of N values, sorted by the quicksort in the lanes, whose rows
    // from the highest NaN down become +inf.
    template <int N>
    TAVREL_INLINE_BLOCK typename V::Vec quicksorted_lane_thresholds(int at) {
        typename V::Vec lane_rows[N];
        for (int k = 0; k < N; ++k) lane_rows[k] = V::load(values_[k] + at);
        quicksort_lanes<V, N>(lane_rows, V::all_lanes());
        infinity_from_top_nan<V, N>(lane_rows);
        typename V::Vec sorted[N][1];
        for (int k = 0; k < N; ++k) sorted[k][0] = lane_rows[k];
        typename V::Vec tau[1];
        search_rows<V, N, 1>(sorted, tau, radius_);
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
        search_rows<V, R, 1>(sorted, tau, radius_);
        return tau[0];
    }

#if defined(TAVREL_CHECK_LANES)
    // Whether fibre f holds a NaN and a number.
    bool holds_nan_and_number(int f) const {
        bool nan = false;
        bool number = false;
        for (int k = 0; k < n_; ++k) {
            nan = nan || values_[k][f] != values_[k][f];
            number = number || values_[k][f] == values_[k][f];
        }
        return nan && number;
    }
#endif

    int n_;
    int rows_;
    double radius_;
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

// Sets aside the fibres of the lanes `nan` of one vector that hold a number:
// fibre f of the vector has its n values at values[f], stride
// apart, and its place in the stack at place[f].
template <class V>
inline void add_lanes(typename V::Mask nan, const double* values, std::ptrdiff_t stride, int n, double* place,
                      SetAsideFibres<V>& fibres) {
    const typename V::Mask set_aside = V::both(nan, number_lanes<V>(values, stride, n));
    for (std::uint64_t lanes = V::lane_bits(set_aside); lanes != 0; lanes &= lanes - 1) {
        const int f = lowest_bit(lanes);
        fibres.add(values + f, stride, place + f);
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
                                             typename V::Mask (&nan)[Vectors], SetAsideFibres<V>& fibres) {
    if (!block_nan_lanes<V, N, Vectors>(first, stride, nan)) return false;
    fibres.write_out_if_full(stride);
    for (int b = 0; b < Vectors; ++b) {
        if (V::any(nan[b]))
            add_lanes<V>(nan[b], first + b * V::lanes, stride, N, first + b * V::lanes, fibres);
    }
    return true;
}

// For a tile buffer of n rows of tile_fibres values, copied from the stack at
// `first`, stride between a fibre's values: sets its fibres with a NaN aside
// and makes their values -inf.
template <class V>
TAVREL_OUT_OF_LINE void set_aside_nan_fibres(double* tile, int n, double* first, std::ptrdiff_t stride,
                                             SetAsideFibres<V>& fibres) {
    fibres.write_out_if_full(stride);
    for (int at = 0; at < tile_fibres; at += V::lanes) {
        const typename V::Mask nan = nan_lanes<V>(tile + at, tile_fibres, n);
        if (!V::any(nan)) continue;
        add_lanes<V>(nan, tile + at, tile_fibres, n, first + at, fibres);
        for (int k = 0; k < n; ++k) {
            double* row = tile + at + k * tile_fibres;
            V::store(row, minus_infinity_in<V>(nan, V::load(row)));
        }
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_SET_ASIDE_H
