// Fibres in any layout: fibre i's value k at first[i * fibre_stride +
// k * value_stride]. Fibres side by side (fibre_stride 1, value_stride at
// least their count) are what blocks and tiles take as they are; this file
// holds the route of every other layout, and of the fibres a stack leaves
// after its whole tiles or blocks. Rows of short fibres in place go
// straight into a block's registers (row_blocks.h); many rows of longer
// fibres in place are read in tile_bands bands; the rest are gathered
// tile_fibres fibres at a time into a buffer laid out as a tile
// (gathered_fibres.h), projected there by the same code as a tile or as
// blocks in place, only the blocks that hold fibres, and scattered back,
// rows written out of place past the caches. A lone fibre too short for a
// block to pay off goes through the exact path (fewest_vector_fibres).
#ifndef TAVREL_KERNEL_VECTOR_LANES_LAYOUTS_H
#define TAVREL_KERNEL_VECTOR_LANES_LAYOUTS_H

#include <cstddef>
#include <cstdint>

#include "blocks.h"
#include "constants.h"
#include "fibre_projection_exact.h"
#include "gathered_fibres.h"
#include "layer.h"
#include "nan_route.h"
#include "row_blocks.h"
#include "tiles.h"

namespace tavrel::detail {
namespace {

// The fewest fibres of N values that go through a tile or a block: fewer
// cost less fibre by fibre on the exact path. A buffer of fewer than
// tile_fibres fibres projects only the blocks that hold them, so from 7
// values a single fibre is faster through the buffer than on the exact
// path; up to longest_lone_fibre_on_the_exact_path values a single fibre is
// faster on the exact path, two fibres are not (docs/experiments.md, "a lone
// fibre through a buffer or on the exact path").
template <class V, int N>
constexpr int fewest_vector_fibres = N <= longest_lone_fibre_on_the_exact_path ? 2 : 1;

// Whether fibres of N values written out of place as rows one after another
// go through a buffer of rows and past the caches: from 9 values, where a
// fibre fills more than a cache line. The buffer adds a tile's size to the
// stack of out-of-place calls.
template <int N>
constexpr bool streams_rows = N >= shortest_tiled_fibre;

// Copies the `count` doubles at `from` to `to`, those at whole vectors of
// `to` by stores past the caches: fibres written out of place into storage
// that the call does not read need not be read into the caches first.
template <class V>
TAVREL_OUT_OF_LINE void stream_doubles(const double* from, std::ptrdiff_t count, double* to) {
    constexpr std::uintptr_t vector_bytes = V::lanes * sizeof(double);
    std::ptrdiff_t i = 0;
    for (; i < count && reinterpret_cast<std::uintptr_t>(to + i) % vector_bytes != 0; ++i) to[i] = from[i];
    for (; i + V::lanes <= count; i += V::lanes) V::stream(to + i, V::load(from + i));
    for (; i < count; ++i) to[i] = from[i];
}

// Projects 1 <= fibres <= tile_fibres fibres of N values in any layout,
// read from `from` and written to `to`, through a buffer, the blocks that
// hold them and no more; nan_route holds no fibre set aside before or
// after.
template <class V, int N>
inline void project_gathered_fibres(FibreWalk<const double> from, FibreWalk<double> to, int fibres,
                                    SortChoice& choice, NanRoute<V, N>& nan_route, double radius) {
    // Rows one after another, out of place: written as a block of rows in the
    // buffer of their own, then past the caches.
    const bool streams =
        streams_rows<N> && to.data != from.data && to.value_stride == 1 && to.fibre_stride == N;
    alignas(64) double rows[streams_rows<N> ? N * tile_fibres : 1];
    constexpr int Fibres = block_fibres<V, N>;
    const int blocks = (fibres + Fibres - 1) / Fibres;
    alignas(64) double buffer[N * tile_fibres];
    const int gathered = (fibres + V::lanes - 1) / V::lanes * V::lanes;
    fill_quick_fibres<V>(buffer, N, gathered, blocks * Fibres);
    const bool holds_nan = gather_fibres<V>(from.data, from.value_stride, from.columns(), N, fibres, buffer);
    if constexpr (N >= shortest_tiled_fibre) {
        constexpr int Blocks = tile_blocks<V, N>;
        if (holds_nan) {
            // Every column is searched for fibres to set aside.
            fill_quick_fibres<V>(buffer, N, blocks * Fibres, tile_fibres);
            nan_route.set_aside_tile(buffer, buffer, tile_fibres);
        }
        typename V::Vec tau[Blocks][block_vectors<N>];
        choice.note(tile_thresholds<V, N>(buffer, tau, choice.next_sorts_fully(), blocks, radius), blocks);
        if (!holds_nan && to.value_stride == 1) {
            if (streams) {
                scatter_projected_fibres<V>(buffer, &tau[0][0], N, fibres, rows, TileColumns{N, 0});
                stream_doubles<V>(rows, std::ptrdiff_t{fibres} * N, to.data);
            } else {
                scatter_projected_fibres<V>(buffer, &tau[0][0], N, fibres, to.data, to.columns());
            }
            return;
        }
        write_tile<V, N>(buffer, tau, buffer, tile_fibres, nullptr, 0, blocks);
    } else {
        project_blocks<V, N>(buffer, blocks * Fibres, tile_fibres, nan_route, radius);
        static_cast<void>(choice);
    }
    if (holds_nan) nan_route.finish(tile_fibres);
    if (streams) {
        scatter_fibres<V>(buffer, N, fibres, rows, 1, TileColumns{N, 0});
        stream_doubles<V>(rows, std::ptrdiff_t{fibres} * N, to.data);
        return;
    }
    scatter_fibres<V>(buffer, N, fibres, to.data, to.value_stride, to.columns());
}

// Projects, in place, the first fibres of the count >= fewest_banded_fibres
// fibres of N values at first[i * fibre_stride + k], in tile_bands bands;
// returns how many fibres that is: an odd number of whole tiles. With an
// even number (512 x 512 fibres is 4,096 tiles) the bands would start a
// multiple of 4 KB apart, in the same cache sets.
template <class V, int N>
inline std::int64_t project_banded_fibres(double* first, std::int64_t count, std::ptrdiff_t fibre_stride,
                                          SortChoice& choice, NanRoute<V, N>& nan_route, double radius) {
    constexpr int run = tile_fibres / tile_bands;
    std::int64_t tiles = count / tile_fibres;
    if (tiles % 2 == 0) --tiles;
    const std::ptrdiff_t band_stride = tiles * run * fibre_stride;
    for (std::int64_t t = 0; t < tiles; ++t) {
        double* at = first + t * run * fibre_stride;
        project_gathered_fibres<V, N>(FibreWalk<const double>{at, 1, fibre_stride, band_stride},
                                      FibreWalk<double>{at, 1, fibre_stride, band_stride}, tile_fibres,
                                      choice, nan_route, radius);
    }
    return tiles * tile_fibres;
}

// The count fibres of N values read from `from` and written to `to`
// (to.fibre_stride >= 1), in place in a layout other than side by side or
// from other fibres, tile_fibres fibres at a time.
template <class V, int N>
inline void project_fibres_in_layout(FibreWalk<const double> from, FibreWalk<double> to, std::int64_t count,
                                     NanRoute<V, N>& nan_route, double radius) {
    SortChoice choice;
    std::int64_t i = 0;
    if constexpr (N < shortest_tiled_fibre && V::moves_squares) {
        // Short fibres one after another go straight into a block's
        // registers; only those past the last whole block need a buffer.
        // Layers that move squares themselves only: with squares of loads
        // and a transpose, masked past a fibre's end, the buffer's 64
        // fibres at a time were faster for rows of 3 values on AVX2
        // (docs/experiments.md, "squares of rows on AVX2").
        if (to.value_stride == 1 && to.data == from.data && from.value_stride == 1 &&
            from.fibre_stride == to.fibre_stride) {
            const std::int64_t projected =
                project_row_blocks<V, N>(to.data, count, to.fibre_stride, nan_route, radius);
            from.data += projected * from.fibre_stride;
            to.data += projected * to.fibre_stride;
            count -= projected;
        }
    }
    if constexpr (N >= shortest_tiled_fibre) {
        const bool rows_in_place = to.data == from.data && from.value_stride == 1 && to.value_stride == 1 &&
                                   from.fibre_stride == to.fibre_stride;
        if (rows_in_place && count >= fewest_banded_fibres) {
            const std::int64_t projected =
                project_banded_fibres<V, N>(to.data, count, to.fibre_stride, choice, nan_route, radius);
            from.data += projected * from.fibre_stride;
            to.data += projected * to.fibre_stride;
            count -= projected;
        }
    }
    for (; i < count; i += tile_fibres) {
        const int fibres = count - i < tile_fibres ? static_cast<int>(count - i) : tile_fibres;
        const FibreWalk<const double> read{from.data + i * from.fibre_stride, from.value_stride,
                                           from.fibre_stride};
        const FibreWalk<double> write{to.data + i * to.fibre_stride, to.value_stride, to.fibre_stride};
        if (fibres < fewest_vector_fibres<V, N>) {
            for (int f = 0; f < fibres; ++f) {
                project_fibre_into(read.data + f * read.fibre_stride, read.value_stride,
                                   write.data + f * write.fibre_stride, write.value_stride, N, radius,
                                   nullptr);
            }
        } else {
            project_gathered_fibres<V, N>(read, write, fibres, choice, nan_route, radius);
        }
    }
    // The rows streamed past the caches are in memory before the call returns.
    if (streams_rows<N> && to.data != from.data) V::fence();
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_LAYOUTS_H
