// Fibres that hold a NaN: taken out of their block before it is sorted,
// projected by the exact path, and written after the block.
//
// For a fibre without NaN every correct sort gives the same sorted values,
// so the vector path may sort it with a network. For a fibre with a NaN it
// does not: no comparison with NaN is true, so where each NaN lands depends
// on the exact sequence of the exact path's quicksort, and that decides which
// values the threshold search adds. Such fibres are rare in the solvers
// that call the kernel, so the vector path does not repeat that sequence:
// a fibre with a NaN and a number is copied aside and projected there by the
// exact path (project_fibre), and its projection is written to the stack
// after its block or tile has written its own. This code runs on the fibre
// length as a number, not as a template argument: one copy of it serves
// every length.
//
// In the block, every value of a fibre with a NaN becomes -inf, so that no
// network or search sees a NaN: the lane's search ends at its first step
// with the threshold -inf, and the lane writes +0.0 (-inf - -inf, and
// NaN - -inf, are NaN) or, for a block in place, +inf over a number, which
// the fibre's own projection overwrites. A fibre of NaN alone is therefore
// not copied aside: the exact path's result for it is +0.0 everywhere, which
// its lane has already written.
#ifndef TAVREL_KERNEL_VECTOR_LANES_NAN_FIBRES_H
#define TAVREL_KERNEL_VECTOR_LANES_NAN_FIBRES_H

#include <cstddef>
#include <limits>

#include "constants.h"
#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "layer.h"

namespace tavrel::detail {
namespace {

// The exact projections of the fibres with a NaN of one block or tile, of n
// values each, and the places in the stack they go to.
class NanFibres {
public:
    explicit NanFibres(int n) : n_(n) {}

    // Projects the fibre whose values lie at values[0], values[stride], ...
    // into a copy, to be written to `place` by write_out. A fibre of NaN
    // alone is left out (see above).
    TAVREL_OUT_OF_LINE void add(const double* values, std::ptrdiff_t stride, double* place) {
        double* copy = projected_[count_];
        bool holds_a_number = false;
        for (int k = 0; k < n_; ++k) {
            copy[k] = values[k * stride];
            holds_a_number |= copy[k] == copy[k];
        }
        if (!holds_a_number) return;
        project_fibre(copy, 1, n_);
        place_[count_++] = place;
    }

    // Writes every projection added since the last call to its place in a
    // stack whose values lie `stride` apart.
    void write_out(std::ptrdiff_t stride) {
        for (int f = 0; f < count_; ++f) {
            for (int k = 0; k < n_; ++k) place_[f][k * stride] = projected_[f][k];
        }
        count_ = 0;
    }

private:
    // A tile's fibres at most, the most that one block or tile sets aside.
    double projected_[tile_fibres][max_fibre_length];
    double* place_[tile_fibres];
    int count_ = 0;
    int n_;
};

// The lanes of the vector of fibres of n values at `first`, stride between a
// fibre's values, whose fibre holds a NaN. One unordered compare tests two
// values.
template <class V>
TAVREL_INLINE_BLOCK typename V::Mask nan_lanes(const double* first, std::ptrdiff_t stride, int n) {
    typename V::Mask nan = V::no_lanes();
    int k = 0;
    for (; k + 1 < n; k += 2)
        nan = V::either(nan, V::unordered(V::load(first + k * stride), V::load(first + (k + 1) * stride)));
    if (k < n) nan = V::either(nan, V::unordered(V::load(first + k * stride), V::load(first + k * stride)));
    return nan;
}

// Adds the fibres of the lanes `nan` of one vector to nan_fibres: fibre f of
// the vector has its values at values[f], stride apart, and its place in the
// stack at place[f].
template <class V>
inline void add_lanes(typename V::Mask nan, const double* values, std::ptrdiff_t stride, double* place,
                      NanFibres& nan_fibres) {
    for (unsigned lanes = V::lane_bits(nan); lanes != 0; lanes &= lanes - 1) {
        const int f = lowest_bit(lanes);
        nan_fibres.add(values + f, stride, place + f);
    }
}

template <class V>
TAVREL_INLINE_BLOCK typename V::Vec minus_infinity_in(typename V::Mask lanes, typename V::Vec v) {
    return V::select(lanes, V::broadcast(-std::numeric_limits<double>::infinity()), v);
}

// For a block in place, whose rows[0 ... N-1] were loaded from the stack at
// `first`: sets its fibres with a NaN aside and makes their rows -inf.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void set_aside_nan_lanes(typename V::Vec (*rows)[Vectors], double* first,
                                             std::ptrdiff_t stride, NanFibres& nan_fibres) {
    typename V::Mask nan[Vectors];
    typename V::Mask any = V::no_lanes();
    for (int b = 0; b < Vectors; ++b) {
        nan[b] = nan_lanes<V>(first + b * V::lanes, stride, N);
        any = V::either(any, nan[b]);
    }
    if (!V::any(any)) return;
    for (int b = 0; b < Vectors; ++b) {
        add_lanes<V>(nan[b], first + b * V::lanes, stride, first + b * V::lanes, nan_fibres);
        for (int k = 0; k < N; ++k) rows[k][b] = minus_infinity_in<V>(nan[b], rows[k][b]);
    }
}

// For a tile buffer of n rows of tile_fibres values, copied from the stack at
// `first`: sets its fibres with a NaN aside and makes their values -inf.
template <class V>
TAVREL_OUT_OF_LINE void set_aside_nan_fibres(double* tile, int n, double* first, NanFibres& nan_fibres) {
    for (int at = 0; at < tile_fibres; at += V::lanes) {
        const typename V::Mask nan = nan_lanes<V>(tile + at, tile_fibres, n);
        if (!V::any(nan)) continue;
        add_lanes<V>(nan, tile + at, tile_fibres, first + at, nan_fibres);
        for (int k = 0; k < n; ++k) {
            double* row = tile + at + k * tile_fibres;
            V::store(row, minus_infinity_in<V>(nan, V::load(row)));
        }
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_NAN_FIBRES_H
