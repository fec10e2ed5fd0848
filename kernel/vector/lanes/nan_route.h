// NanRoute, the one door through which NaN enters the vector path: a block
// in place loads and sorts its rows through it, a tile hands it its buffer
// after the copy, and the stack's loop writes the fibres it set aside when
// the stack is done. What it keeps from the other parts, and how, is in
// nan_contract.h. Up to longest_fibre_sorted_in_its_block values it sets
// nothing aside and holds no buffer.
#ifndef TAVREL_KERNEL_VECTOR_LANES_NAN_ROUTE_H
#define TAVREL_KERNEL_VECTOR_LANES_NAN_ROUTE_H

#include <cstddef>

#include "constants.h"
#include "layer.h"
#include "nan_contract.h"
#include "networks.h"
#include "quicksort_lanes.h"
#include "set_aside.h"

namespace tavrel::detail {
namespace {

template <class V, int N, bool SetsAside = (N > longest_fibre_sorted_in_its_block)>
class NanRoute;

// Fibres of up to longest_fibre_sorted_in_its_block values: a vector of a
// block that holds a NaN is sorted in its block by the quicksort in the
// lanes, and the search reads its NaN lanes as they are.
template <class V, int N>
class NanRoute<V, N, false> {
public:
    // Whether the rows of sort_block may hold NaN for the search.
    static constexpr bool nan_for_the_search = true;

    // The radius of the call's simplex, which the fibres this route projects
    // itself are searched for (here none: the blocks search their own).
    explicit NanRoute(double) {}

    // rows receives the N rows of the block of Vectors vectors at `first`,
    // stride between a fibre's values, each lane sorted as nan_contract.h
    // says. A block without NaN, and the vectors without one, are sorted by
    // the network, which gives the same bits and is faster.
    template <int Vectors>
    TAVREL_INLINE_BLOCK void sort_block(const double* first, std::ptrdiff_t stride,
                                        typename V::Vec (*rows)[Vectors]) {
        load_rows<V, N, Vectors>(first, stride, rows);
        typename V::Mask nan[Vectors];
        if (!block_nan_lanes<V, N, Vectors>(first, stride, nan)) return sort_lanes<V, N, Vectors>(rows);
        for (int b = 0; b < Vectors; ++b) {
            typename V::Vec lane_rows[N];
            for (int k = 0; k < N; ++k) lane_rows[k] = rows[k][b];
            if (V::any(nan[b])) {
                quicksort_lanes<V, N>(lane_rows, V::all_lanes());
            } else {
                typename V::Vec one[N][1];
                for (int k = 0; k < N; ++k) one[k][0] = lane_rows[k];
                sort_lanes<V, N, 1>(one);
                for (int k = 0; k < N; ++k) lane_rows[k] = one[k][0];
            }
            for (int k = 0; k < N; ++k) rows[k][b] = lane_rows[k];
        }
    }

    void finish(std::ptrdiff_t) {}
};

// Longer fibres: those with a NaN and a number are set aside, and every NaN
// lane becomes -inf.
template <class V, int N>
class NanRoute<V, N, true> {
public:
    static constexpr bool nan_for_the_search = false;

    // The fibres set aside are searched for the simplex of the call's radius.
    explicit NanRoute(double radius) : fibres_(N, radius) {}

    // rows receives the N rows of the block in place of Vectors vectors at
    // `first`, stride between a fibre's values, each lane sorted by the
    // network, once its fibres with a NaN are set aside and its NaN lanes
    // are -inf.
    template <int Vectors>
    TAVREL_INLINE_BLOCK void sort_block(double* first, std::ptrdiff_t stride,
                                        typename V::Vec (*rows)[Vectors]) {
        typename V::Mask nan[Vectors];
        const bool holds_nan = set_aside_nan_lanes<V, N, Vectors>(first, stride, nan, fibres_);
        load_rows<V, N, Vectors>(first, stride, rows);
        if (holds_nan) {
            for (int k = 0; k < N; ++k) {
                for (int b = 0; b < Vectors; ++b) rows[k][b] = minus_infinity_in<V>(nan[b], rows[k][b]);
            }
        }
        sort_lanes<V, N, Vectors>(rows);
    }

    // For the tile buffer of N rows of tile_fibres values copied from the
    // stack at `first`, stride between a fibre's values: sets its fibres
    // with a NaN aside and makes every NaN lane -inf.
    void set_aside_tile(double* tile, double* first, std::ptrdiff_t stride) {
        set_aside_nan_fibres<V>(tile, N, first, stride, fibres_);
    }

    // Projects the fibres still set aside and writes them to their places,
    // once the stack's blocks and tiles have written theirs.
    void finish(std::ptrdiff_t stride) { fibres_.write_out(stride); }

private:
    SetAsideFibres<V> fibres_;
};

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_NAN_ROUTE_H
