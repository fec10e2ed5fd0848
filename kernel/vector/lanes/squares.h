// Squares of fibres whose values lie next to each other (value_stride 1):
// V::lanes fibres by up to V::lanes values moved between memory and
// registers, transposed on the way, by the layer's own moves where it
// declares them (moves_squares), else by loads and a transpose; a fibre's
// last values, fewer than V::lanes, by masked moves that touch nothing past
// them. Fibres of 2 or 3 values one after another would waste most of a
// transpose on rows they do not have, so a layer that declares
// moves_dense_squares picks their rows from the vectors that hold them.
// The buffers of gathered fibres and the row blocks move their fibres so.
#ifndef TAVREL_KERNEL_VECTOR_LANES_SQUARES_H
#define TAVREL_KERNEL_VECTOR_LANES_SQUARES_H

#include <cstddef>
#include <type_traits>

#include "layer.h"

namespace tavrel::detail {
namespace {

// Whether the layer V loads and stores a square of fibres transposed itself
// (load_square and store_square, with moves_squares true), faster than
// loads and a transpose.
template <class V, class = void>
constexpr bool layer_moves_squares = false;
template <class V>
constexpr bool layer_moves_squares<V, std::void_t<decltype(V::moves_squares)>> = V::moves_squares;

// Whether the layer V also moves fibres of 2 or 3 values one after another
// as the rows they fill (load_dense_square and store_dense_square, with
// moves_dense_squares true); row blocks in place take longer ones so too
// (row_blocks_move_dense_rows).
template <class V, class = void>
constexpr bool layer_moves_dense_rows = false;
template <class V>
constexpr bool layer_moves_dense_rows<V, std::void_t<decltype(V::moves_dense_squares)>> = V::moves_dense_squares;

// square[r] receives value r of the V::lanes fibres at first[f * stride]:
// their first `values` values, 1 <= values <= V::lanes, transposed, and
// nothing past them read.
template <class V>
TAVREL_INLINE_BLOCK void load_square(const double* first, std::ptrdiff_t stride, int values,
                                     typename V::Vec (&square)[V::lanes]) {
    if constexpr (layer_moves_squares<V>) {
        V::load_square(first, stride, values, square);
    } else {
        for (int f = 0; f < V::lanes; ++f) {
            const double* at = first + f * stride;
            square[f] = values == V::lanes ? V::load(at) : V::load_first(at, values, V::broadcast(0.0));
        }
        V::transpose(square);
    }
}

// The V::lanes fibres at first[f * stride] receive their first `values`
// values from square transposed, and nothing past them is written; square
// is changed.
template <class V>
TAVREL_INLINE_BLOCK void store_square(double* first, std::ptrdiff_t stride, int values,
                                      typename V::Vec (&square)[V::lanes]) {
    if constexpr (layer_moves_squares<V>) {
        V::store_square(first, stride, values, square);
    } else {
        V::transpose(square);
        for (int f = 0; f < V::lanes; ++f) {
            double* at = first + f * stride;
            if (values == V::lanes) {
                V::store(at, square[f]);
            } else {
                V::store_first(at, square[f], values);
            }
        }
    }
}

// Fibres of 2 or 3 values one after another (fibre_stride n, value_stride
// 1): a square of them wastes most of a transpose on rows they do not
// have, so a layer that can picks their rows from the vectors that hold
// them (AVX-512: one or two permutes a row).
template <class V>
constexpr bool layer_moves_dense_squares(int n, std::ptrdiff_t fibre_stride) {
    if constexpr (layer_moves_dense_rows<V>) {
        return fibre_stride == n && (n == 2 || n == 3);
    } else {
        return false;
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_SQUARES_H
