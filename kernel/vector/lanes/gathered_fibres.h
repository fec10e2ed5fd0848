// The buffer of gathered fibres: up to tile_fibres fibres in any layout
// copied into a local buffer laid out as a tile (value k of fibre j at
// buffer[k * tile_fibres + j]), where tiles and blocks project them as they
// project a stack's own fibres, and copied back. Nothing outside the fibres
// is read or written: the gather and the scatter touch each fibre's values
// only, and the buffer's lanes past the last fibre hold fibres of the path's
// own (fill_quick_fibres).
//
// Fibres side by side are moved a row at a time; fibres whose values lie
// next to each other (value_stride 1, the rows of a row-major matrix) a
// square at a time (squares.h), in place also from tile_bands bands at once
// (TileColumns); other layouts value by value. A tile's projected values go
// from the registers of the subtraction straight to the rows
// (scatter_projected_fibres), not through the buffer a second time.
#ifndef TAVREL_KERNEL_VECTOR_LANES_GATHERED_FIBRES_H
#define TAVREL_KERNEL_VECTOR_LANES_GATHERED_FIBRES_H

#include <cstddef>

#include "constants.h"
#include "layer.h"
#include "squares.h"

namespace tavrel::detail {
namespace {

// The value k of the fibres that fill up a buffer: 1.0 and then 0.0. Their
// search ends at its first step with a threshold 1.0 - radius at a radius
// of 1 or less, and no value is NaN, so a block's lanes left over cost
// nothing but their share of the block (at a larger radius, a selection's
// block with them goes on to the full sort).
template <class V>
TAVREL_INLINE_BLOCK typename V::Vec quick_fibre_value(int k) {
    return V::broadcast(k == 0 ? 1.0 : 0.0);
}

// Columns [from, to) of a buffer of n rows of tile_fibres values, both
// multiples of V::lanes, receive fibres whose search ends at once.
template <class V>
inline void fill_quick_fibres(double* buffer, int n, int from, int to) {
    for (int k = 0; k < n; ++k) {
        for (int j = from; j < to; j += V::lanes)
            V::store(buffer + k * tile_fibres + j, quick_fibre_value<V>(k));
    }
}

// Where the fibres of a buffer's columns lie: column j is the fibre at
// first[offset(j)]. Without bands (band_stride 0) the fibres are
// consecutive, fibre_stride apart. In bands, column j is fibre j /
// tile_bands of band j % tile_bands, the bands band_stride apart: a
// square's fibres, V::lanes columns from a multiple of V::lanes, lie at the
// same place in as many bands, square_stride() apart.
struct TileColumns {
    std::ptrdiff_t fibre_stride;
    std::ptrdiff_t band_stride;

    std::ptrdiff_t offset(int j) const {
        if (band_stride == 0) return j * fibre_stride;
        return (j % tile_bands) * band_stride + (j / tile_bands) * fibre_stride;
    }
    std::ptrdiff_t square_stride() const { return band_stride == 0 ? fibre_stride : band_stride; }
};

// Where a call's fibres lie: fibre i's value k at data[i * fibre_stride +
// k * value_stride]; with band_stride, a buffer's fibres are taken from
// bands that far apart (TileColumns). T is const double for the fibres
// read, double for the fibres written.
template <class T>
struct FibreWalk {
    T* data;
    std::ptrdiff_t value_stride;
    std::ptrdiff_t fibre_stride;
    std::ptrdiff_t band_stride = 0;

    TileColumns columns() const { return {fibre_stride, band_stride}; }
};

// visit(f, k) for every value k < n of the fibres from <= f < to, in the
// order of the nearer stride first, so that the values moved one at a time
// are walked along their lines: fibre by fibre where a fibre's values lie
// nearer to each other than the fibres do, else value by value.
template <class Visit>
inline void for_each_value(int from, int to, int n, std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                           const Visit& visit) {
    const std::ptrdiff_t apart = value_stride < 0 ? -value_stride : value_stride;
    if (apart <= fibre_stride) {
        for (int f = from; f < to; ++f) {
            for (int k = 0; k < n; ++k) visit(f, k);
        }
    } else {
        for (int k = 0; k < n; ++k) {
            for (int f = from; f < to; ++f) visit(f, k);
        }
    }
}

// Columns [0, fibres) of the buffer of n rows of tile_fibres values receive
// the fibres at first[columns.offset(i) + k * value_stride] (in bands only
// with value_stride 1), and the lanes of the last vector of columns past
// them the fibres of fill_quick_fibres. Returns whether a value is NaN.
// Fibres side by side and squares go into the buffer a whole vector at a
// time, as the blocks load it: a load that follows smaller stores to the
// same place waits for them. No software prefetch: rows in bands, read at
// eight places at once, keep the CPU's own prefetchers busy enough, and a
// prefetch of the squares two buffers on made them slower
// (docs/experiments.md, "the gathers and scatters of buffers prefetching").
template <class V>
TAVREL_OUT_OF_LINE bool gather_fibres(const double* first, std::ptrdiff_t value_stride, TileColumns columns,
                                      int n, int fibres, double* buffer) {
    const std::ptrdiff_t fibre_stride = columns.fibre_stride;
    typename V::Mask nan = V::no_lanes();
    int i = 0;
    if (fibre_stride == 1) {
        // Side by side: a row of the buffer is a row of the fibres.
        for (int k = 0; k < n; ++k) {
            for (int j = 0; j < fibres; j += V::lanes) {
                const double* at = first + k * value_stride + j;
                const int count = fibres - j < V::lanes ? fibres - j : V::lanes;
                const typename V::Vec value =
                    count == V::lanes ? V::load(at) : V::load_first(at, count, quick_fibre_value<V>(k));
                nan = V::either(nan, V::unordered(value, value));
                V::store(buffer + k * tile_fibres + j, value);
            }
        }
        return V::any(nan);
    }
    if (value_stride == 1) {
        [[maybe_unused]] const bool dense = moves_as_dense_squares<V>(n, columns.square_stride());
        for (; i + V::lanes <= fibres; i += V::lanes) {
            if constexpr (V::moves_dense_squares) {
                if (dense) {
                    // Zeroed, since GCC cannot tell that the rows read below
                    // are the n that the load fills.
                    typename V::Vec square[V::lanes] = {};
                    if (n == 2) {
                        V::template load_dense_square<2>(first + columns.offset(i), square);
                    } else {
                        V::template load_dense_square<3>(first + columns.offset(i), square);
                    }
                    for (int r = 0; r < n; ++r) {
                        nan = V::either(nan, V::unordered(square[r], square[r]));
                        V::store(buffer + r * tile_fibres + i, square[r]);
                    }
                    continue;
                }
            }
            for (int k = 0; k < n; k += V::lanes) {
                const int values = n - k < V::lanes ? n - k : V::lanes;
                typename V::Vec square[V::lanes];
                load_square<V>(first + columns.offset(i) + k, columns.square_stride(), values, square);
                for (int r = 0; r < values; ++r) {
                    nan = V::either(nan, V::unordered(square[r], square[r]));
                    V::store(buffer + (k + r) * tile_fibres + i, square[r]);
                }
            }
        }
    }
    bool nan_alone = false;
    if (i < fibres) {
        const int end = (fibres + V::lanes - 1) / V::lanes * V::lanes;
        fill_quick_fibres<V>(buffer, n, i, end);
        for_each_value(i, fibres, n, value_stride, fibre_stride, [&](int f, int k) {
            const double value = first[columns.offset(f) + k * value_stride];
            nan_alone |= value != value;
            buffer[k * tile_fibres + f] = value;
        });
    }
    return V::any(nan) || nan_alone;
}

// The fibres at first[columns.offset(i) + k * value_stride], i < fibres,
// receive columns [0, fibres) of the buffer: gather_fibres the other way.
template <class V>
TAVREL_OUT_OF_LINE void scatter_fibres(const double* buffer, int n, int fibres, double* first,
                                       std::ptrdiff_t value_stride, TileColumns columns) {
    const std::ptrdiff_t fibre_stride = columns.fibre_stride;
    int i = 0;
    if (fibre_stride == 1) {
        for (int k = 0; k < n; ++k) {
            for (int j = 0; j < fibres; j += V::lanes) {
                double* at = first + k * value_stride + j;
                const int count = fibres - j < V::lanes ? fibres - j : V::lanes;
                const typename V::Vec value = V::load(buffer + k * tile_fibres + j);
                if (count == V::lanes) {
                    V::store(at, value);
                } else {
                    V::store_first(at, value, count);
                }
            }
        }
        return;
    }
    if (value_stride == 1) {
        [[maybe_unused]] const bool dense = moves_as_dense_squares<V>(n, columns.square_stride());
        for (; i + V::lanes <= fibres; i += V::lanes) {
            if constexpr (V::moves_dense_squares) {
                if (dense) {
                    typename V::Vec square[V::lanes];
                    for (int r = 0; r < n; ++r) square[r] = V::load(buffer + r * tile_fibres + i);
                    if (n == 2) {
                        V::template store_dense_square<2>(first + columns.offset(i), square);
                    } else {
                        V::template store_dense_square<3>(first + columns.offset(i), square);
                    }
                    continue;
                }
            }
            for (int k = 0; k < n; k += V::lanes) {
                const int values = n - k < V::lanes ? n - k : V::lanes;
                typename V::Vec square[V::lanes];
                for (int r = 0; r < V::lanes; ++r)
                    square[r] = r < values ? V::load(buffer + (k + r) * tile_fibres + i) : V::broadcast(0.0);
                store_square<V>(first + columns.offset(i) + k, columns.square_stride(), values, square);
            }
        }
    }
    for_each_value(i, fibres, n, value_stride, fibre_stride, [&](int f, int k) {
        first[columns.offset(f) + k * value_stride] = buffer[k * tile_fibres + f];
    });
}

// Writes max(value - tau[j / V::lanes], +0.0) for every value of columns
// [0, fibres) of the buffer of n rows, none of whose fibres had a NaN,
// straight to the fibres at first[columns.offset(i) + k], as write_tile and
// scatter_fibres would in turn: the values of a square go from the
// registers of the subtraction to the fibres, transposed on the way. The
// fibres past the last whole square are written to the buffer and moved one
// value at a time. A tile's thresholds, tau[Blocks][Vectors], are one per
// vector of columns in this order.
template <class V>
TAVREL_OUT_OF_LINE void scatter_projected_fibres(double* buffer, const typename V::Vec* tau, int n,
                                                 int fibres, double* first, TileColumns columns) {
    int i = 0;
    for (; i < fibres; i += V::lanes) {
        const typename V::Vec t = tau[i / V::lanes];
        if (i + V::lanes > fibres) {
            for (int k = 0; k < n; ++k) {
                double* at = buffer + k * tile_fibres + i;
                V::store(at, clamp_at_zero<V>(V::sub(V::load(at), t)));
            }
            break;
        }
        for (int k = 0; k < n; k += V::lanes) {
            const int values = n - k < V::lanes ? n - k : V::lanes;
            typename V::Vec square[V::lanes];
            for (int r = 0; r < V::lanes; ++r) {
                square[r] = r < values
                                ? clamp_at_zero<V>(V::sub(V::load(buffer + (k + r) * tile_fibres + i), t))
                                : V::broadcast(0.0);
            }
            store_square<V>(first + columns.offset(i) + k, columns.square_stride(), values, square);
        }
    }
    for_each_value(i, fibres, n, 1, columns.fibre_stride,
                   [&](int f, int k) { first[columns.offset(f) + k] = buffer[k * tile_fibres + f]; });
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_GATHERED_FIBRES_H
