// Squares of fibres whose values lie next to each other (value_stride 1):
// V::lanes fibres by up to V::lanes values moved between memory and
// registers, transposed on the way, by the layer's own moves where it
// declares them (moves_squares), else by loads and a transpose; a fibre's
// last values, fewer than V::lanes, by moves that touch nothing past them.
// Fibres of 2 or 3 values one after another would waste most of a
// transpose on rows they do not have, so a layer that declares
// moves_dense_squares picks their rows from the vectors that hold them.
// The buffers of gathered fibres and the row blocks move their fibres so.
#ifndef TAVREL_KERNEL_VECTOR_LANES_SQUARES_H
#define TAVREL_KERNEL_VECTOR_LANES_SQUARES_H

#include <cstddef>

#include "layer.h"

namespace tavrel::detail {
namespace {

// square[r] receives value r of the V::lanes fibres at first[f * stride]:
// their first `values` values, 1 <= values <= V::lanes, transposed, and
// nothing past them read.
template <class V>
TAVREL_INLINE_BLOCK void load_square(const double* first, std::ptrdiff_t stride, int values,
                                     typename V::Vec (&square)[V::lanes]) {
    if constexpr (V::moves_squares) {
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
    if constexpr (V::moves_squares) {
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

// Whether fibres of n values at fibre_stride, value_stride 1, move as dense
// squares: 2 or 3 values one after another (fibre_stride n), on a layer
// that declares moves_dense_squares (AVX-512: one permute of two vectors a
// row for 2 values, blends and one permute for 3).
template <class V>
constexpr bool moves_as_dense_squares(int n, std::ptrdiff_t fibre_stride) {
    if constexpr (V::moves_dense_squares) {
        return fibre_stride == n && (n == 2 || n == 3);
    } else {
        return false;
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_SQUARES_H
