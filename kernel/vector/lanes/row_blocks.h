// Row blocks: fibres of fewer than shortest_tiled_fibre values one after
// another in place (value_stride 1, the rows of a row-major matrix), moved
// a square at a time straight between the rows and a block's registers,
// without a buffer, and projected there as a block in place is; on layers
// that move squares themselves (layouts.h). Rows of 2 to
// V::longest_dense_fibre values with no gap between them are picked from
// the vectors that hold them and written back as they lie, by a copy of the
// loop compiled for their stride.
#ifndef TAVREL_KERNEL_VECTOR_LANES_ROW_BLOCKS_H
#define TAVREL_KERNEL_VECTOR_LANES_ROW_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "blocks.h"
#include "constants.h"
#include "layer.h"
#include "nan_route.h"
#include "networks.h"
#include "search.h"
#include "squares.h"

namespace tavrel::detail {
namespace {

// Whether row blocks of fibres of N values one after another pick their
// rows from the vectors that hold them (load_dense_square) and write them
// back as they lie (write_dense_rows): from 2 values to the layer's
// longest_dense_fibre, 0 on a layer that has no such moves.
template <class V, int N>
constexpr bool row_blocks_move_dense_rows = N >= 2 && N <= V::longest_dense_fibre;

// values[k][b] receives value k of the V::lanes fibres of N values at
// first[f * fibre_stride], f < V::lanes, value_stride 1: a square of them,
// or with Dense (fibre_stride N, row_blocks_move_dense_rows) their dense
// rows.
template <class V, int N, int Vectors, bool Dense>
TAVREL_INLINE_BLOCK void load_fibre_rows(const double* first, std::ptrdiff_t fibre_stride, int b,
                                         typename V::Vec (&values)[N][Vectors]) {
    typename V::Vec square[V::lanes];
    if constexpr (Dense) {
        V::template load_dense_square<N>(first, square);
        for (int k = 0; k < N; ++k) values[k][b] = square[k];
        return;
    } else if constexpr (V::moves_dense_squares && (N == 2 || N == 3)) {
        // Never taken in the copy for other strides (project_row_blocks
        // gives fibre_stride N a copy of its own), but GCC lays out that
        // copy's loop faster with it (docs/experiments.md, "the never-taken
        // tests of the stride").
        if (moves_as_dense_squares<V>(N, fibre_stride)) {
            V::template load_dense_square<N>(first, square);
            for (int k = 0; k < N; ++k) values[k][b] = square[k];
            return;
        }
    }
    for (int k = 0; k < N; k += V::lanes) {
        const int count = N - k < V::lanes ? N - k : V::lanes;
        load_square<V>(first + k, fibre_stride, count, square);
        for (int r = 0; r < count; ++r) values[k + r][b] = square[r];
    }
}

// load_fibre_rows the other way: the fibres receive values[k][b]. Dense
// rows of 2 or 3 values go back by the layer's moves, longer ones as
// squares.
template <class V, int N, int Vectors, bool Dense>
TAVREL_INLINE_BLOCK void store_fibre_rows(double* first, std::ptrdiff_t fibre_stride, int b,
                                          const typename V::Vec (&values)[N][Vectors]) {
    typename V::Vec square[V::lanes];
    if constexpr (V::moves_dense_squares && (N == 2 || N == 3)) {
        // The stride's test is never true in the copy for other strides,
        // as in load_fibre_rows.
        if (Dense || moves_as_dense_squares<V>(N, fibre_stride)) {
            for (int k = 0; k < N; ++k) square[k] = values[k][b];
            V::template store_dense_square<N>(first, square);
            return;
        }
    }
    for (int k = 0; k < N; k += V::lanes) {
        const int count = N - k < V::lanes ? N - k : V::lanes;
        for (int r = 0; r < V::lanes; ++r) square[r] = r < count ? values[k + r][b] : V::broadcast(0.0);
        store_square<V>(first + k, fibre_stride, count, square);
    }
}

// Writes max(value - tau, +0.0) for the Vectors * V::lanes fibres of N = 2
// ... V::longest_dense_fibre values one after another at `first`, tau[b] the
// thresholds of fibres b * V::lanes ... as lanes: each vector of the fibres
// as it lies in memory, less its fibres' thresholds spread over its lanes,
// the same operations on the same values as the rows', so the same bits,
// without the moves back.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void write_dense_rows(double* first, const typename V::Vec (&tau)[Vectors]) {
    for (int b = 0; b < Vectors; ++b) {
        for (int s = 0; s < N; ++s) {
            double* at = first + (b * N + s) * V::lanes;
            const typename V::Vec t = V::template spread_over_dense_rows<N>(tau[b], s);
            V::store(at, clamp_at_zero<V>(V::sub(V::load(at), t)));
        }
    }
}

// Projects the whole blocks of the count fibres of N < shortest_tiled_fibre
// values at first[i * fibre_stride + k] (Stride std::ptrdiff_t, or a
// std::integral_constant for a stride known when compiled), moved straight
// between the fibres and the block's registers; returns how many fibres
// that is. A block with a NaN goes through a buffer of its own and
// project_blocks, and its fibres set aside are written out before it is
// moved back, so nan_route holds none before or after. The fibres
// tiles_prefetched_ahead tiles on are prefetched as the blocks are read,
// into the L1 cache: the lines of those few kilobytes stay there until the
// blocks read them, which beats a prefetch into the L2 cache; tiles gain
// nothing from it and lose at 40 values (docs/experiments.md, "the row
// blocks' prefetch").
template <class V, int N, class Stride>
TAVREL_OUT_OF_LINE std::int64_t project_row_blocks_at(double* first, std::int64_t count, Stride fibre_stride,
                                                      NanRoute<V, N>& nan_route, double radius) {
    constexpr int Vectors = block_vectors<N>;
    constexpr int Fibres = block_fibres<V, N>;
    constexpr std::int64_t ahead = tiles_prefetched_ahead * tile_fibres;
    // A constant stride is that of dense rows (project_row_blocks).
    constexpr bool Dense = !std::is_same_v<Stride, std::ptrdiff_t>;
    std::int64_t i = 0;
    for (; i + Fibres <= count; i += Fibres) {
        double* at = first + i * fibre_stride;
        if (i + ahead + Fibres <= count) {
            const double* from = at + ahead * fibre_stride;
            for (std::ptrdiff_t j = 0; j < Fibres * fibre_stride; j += line_doubles)
                V::prefetch_to_l1(from + j);
        }
        typename V::Vec values[N][Vectors];
        for (int b = 0; b < Vectors; ++b)
            load_fibre_rows<V, N, Vectors, Dense>(at + b * V::lanes * fibre_stride, fibre_stride, b, values);
        if (any_nan_in<V>(&values[0][0], N * Vectors)) {
            alignas(64) double block[N * Fibres];
            for (int k = 0; k < N; ++k) {
                for (int b = 0; b < Vectors; ++b) V::store(block + k * Fibres + b * V::lanes, values[k][b]);
            }
            project_blocks<V, N>(block, Fibres, Fibres, nan_route, radius);
            nan_route.finish(Fibres);
            load_rows<V, N, Vectors>(block, Fibres, values);
        } else {
            // project_block's steps for a block without NaN.
            typename V::Vec rows[N][Vectors];
            for (int k = 0; k < N; ++k) {
                for (int b = 0; b < Vectors; ++b) rows[k][b] = values[k][b];
            }
            sort_lanes<V, N, Vectors>(rows);
            typename V::Vec tau[Vectors];
            search_rows<V, N, Vectors>(rows, tau, radius);
            if constexpr (Dense) {
                write_dense_rows<V, N, Vectors>(at, tau);
                continue;
            } else if constexpr (V::moves_dense_squares && (N == 2 || N == 3)) {
                // Never taken, as in load_fibre_rows.
                if (moves_as_dense_squares<V>(N, fibre_stride)) {
                    write_dense_rows<V, N, Vectors>(at, tau);
                    continue;
                }
            }
            for (int k = 0; k < N; ++k) {
                for (int b = 0; b < Vectors; ++b)
                    values[k][b] = clamp_at_zero<V>(V::sub(values[k][b], tau[b]));
            }
        }
        for (int b = 0; b < Vectors; ++b)
            store_fibre_rows<V, N, Vectors, Dense>(at + b * V::lanes * fibre_stride, fibre_stride, b, values);
    }
    return i;
}

// project_row_blocks_at for any fibre_stride. Rows of 2 to
// V::longest_dense_fibre values one after another (fibre_stride N), which
// the layer picks from the vectors that hold them
// (row_blocks_move_dense_rows), take a copy of their own, compiled for that
// stride: without a test of the layout in each block, its loop keeps its
// masks and permute tables in registers (docs/experiments.md, "rows of 2 to
// 6 values one after another").
template <class V, int N>
inline std::int64_t project_row_blocks(double* first, std::int64_t count, std::ptrdiff_t fibre_stride,
                                       NanRoute<V, N>& nan_route, double radius) {
    if constexpr (row_blocks_move_dense_rows<V, N>) {
        if (fibre_stride == N)
            return project_row_blocks_at<V, N>(first, count, std::integral_constant<std::ptrdiff_t, N>{},
                                               nan_route, radius);
    }
    return project_row_blocks_at<V, N>(first, count, fibre_stride, nan_route, radius);
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_ROW_BLOCKS_H
