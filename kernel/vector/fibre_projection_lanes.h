// The vector path of the projection, written once over a small vector layer
// and included by each per-target unit after its layer V (layers/).
// This file holds only the choice of route by fibre length; the parts live
// in lanes/:
//   layer.h           the vector layer's contract, the inlining macros, the
//                     bit scans, loads, the scan for NaN lanes and the clamp
//   constants.h       the tuning constants, the table of routes by length,
//                     the limits
//   networks.h        the sorting networks and the selection of the largest
//                     values
//   search.h          the threshold search, lane by lane
//   blocks.h          blocks of one or two vectors of fibres, a block in
//                     place, and the stack's short fibres a block after another
//   tiles.h           tiles of 64 fibres in a local buffer, and their prefetch
//   squares.h         squares of fibres moved between memory and registers
//   gathered_fibres.h the buffer that fibres in other layouts are gathered
//                     into, laid out as a tile, and scattered back from
//   row_blocks.h      short rows in place, straight into a block's registers
//   layouts.h         the route of fibres in other layouts, and of the fibres
//                     a stack leaves after its whole tiles or blocks: row
//                     blocks, bands, the buffer, the stores past the caches
//   nan_contract.h    what each part may see of NaN, and its check in the
//                     sanitizer build
//   nan_route.h       NanRoute, the one door through which NaN enters
//   quicksort_lanes.h the exact path's quicksort, step for step, lane by lane
//   set_aside.h       fibres with a NaN, set aside and projected a vector at
//                     a time
//   bit_replay.h      the values the exact sort puts above a fibre's highest
//                     NaN
#ifndef TAVREL_KERNEL_FIBRE_PROJECTION_LANES_H
#define TAVREL_KERNEL_FIBRE_PROJECTION_LANES_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "lanes/blocks.h"
#include "lanes/constants.h"
#include "lanes/layouts.h"
#include "lanes/tiles.h"

namespace tavrel::detail {
namespace {

// The count fibres of length N at from[i * from_fibre_stride + k *
// from_value_stride], projected into data[i * fibre_stride + k *
// value_stride], fibre_stride >= 1; from == data with the same strides is in
// place, onto the simplex of the given radius. Fibres side by side in place
// (fibre_stride 1, value_stride at least count): long fibres go through tiles, short fibres are projected in
// place, whole blocks at a time; the fibres that do not fill a tile or a block go through a buffer, as other
// layouts and other sources do (layouts.h), or when they are too few, the exact path.
template <class V, int N>
void project_fibres_of_length(double* data, std::int64_t count, std::ptrdiff_t value_stride,
                              std::ptrdiff_t fibre_stride, const double* from,
                              std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride,
                              double radius) {
    static_assert(V::lanes <= widest_lanes, "a tile holds whole blocks of the layer");
    static_assert(
        V::longest_dense_fibre == 0 || (V::longest_dense_fibre >= 2 && V::longest_dense_fibre <= V::lanes &&
                                        V::longest_dense_fibre < shortest_tiled_fibre),
        "a layer's dense rows fill a square of a row block: 0, or 2 to lanes values");
    static_assert(!V::moves_dense_squares || V::longest_dense_fibre >= 3,
                  "a layer that moves dense squares of 2 and 3 values loads their rows for row blocks too");
    if (count < fewest_vector_fibres<V, N>) {
        for (std::int64_t i = 0; i < count; ++i) {
            project_fibre_into(from + i * from_fibre_stride, from_value_stride, data + i * fibre_stride,
                               value_stride, N, radius, nullptr);
        }
        return;
    }
    NanRoute<V, N> nan_route(radius);
    const bool in_place =
        from == data && from_value_stride == value_stride && from_fibre_stride == fibre_stride;
    const bool side_by_side = fibre_stride == 1 && value_stride >= count;
    // Tiles copy their fibres in and write them out anyway, so they take
    // fibres side by side from other fibres side by side; blocks work in
    // place.
    const bool tiles_from_elsewhere =
        N >= shortest_tiled_fibre && from_fibre_stride == 1 && from_value_stride >= count;
    if (!side_by_side || !(in_place || tiles_from_elsewhere)) {
        project_fibres_in_layout<V, N>(FibreWalk<const double>{from, from_value_stride, from_fibre_stride},
                                       FibreWalk<double>{data, value_stride, fibre_stride}, count, nan_route,
                                       radius);
        return;
    }
    const std::ptrdiff_t stride = value_stride;
    std::int64_t i = 0;
    SortChoice choice;
    if constexpr (N >= shortest_tiled_fibre) {
        for (; i + tile_fibres <= count; i += tile_fibres) {
            const bool prefetch_ahead = i + (tiles_prefetched_ahead + 1) * tile_fibres <= count;
            project_tile<V, N>(data + i, stride, from + i, from_value_stride, prefetch_ahead, choice,
                               nan_route, radius);
        }
    } else {
        i = project_blocks<V, N>(data, count, stride, nan_route, radius);
    }
    nan_route.finish(stride);
    if (count - i >= fewest_vector_fibres<V, N>) {
        project_gathered_fibres<V, N>(FibreWalk<const double>{from + i, from_value_stride, 1},
                                      FibreWalk<double>{data + i, stride, 1}, static_cast<int>(count - i),
                                      choice, nan_route, radius);
    } else {
        for (; i < count; ++i)
            project_fibre_into(from + i, from_value_stride, data + i, stride, N, radius, nullptr);
    }
}

using FibresOfLength = void (*)(double*, std::int64_t, std::ptrdiff_t, std::ptrdiff_t, const double*,
                                std::ptrdiff_t, std::ptrdiff_t, double);

template <class V, std::size_t... I>
inline void project_fibres_by_length(double* data, std::int64_t count, std::ptrdiff_t value_stride,
                                     std::ptrdiff_t fibre_stride, const double* from,
                                     std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride,
                                     std::int32_t n, double radius, std::index_sequence<I...>) {
    static constexpr FibresOfLength by_length[] = {&project_fibres_of_length<V, static_cast<int>(I) + 1>...};
    by_length[n - 1](data, count, value_stride, fibre_stride, from, from_value_stride, from_fibre_stride,
                     radius);
}

// The count fibres of length n, 1 <= n <= max_fibre_length, at from[i *
// from_fibre_stride + k * from_value_stride], projected into data[i *
// fibre_stride + k * value_stride], fibre_stride >= 1 (from == data with the
// same strides: in place), onto the simplex of the given radius.
template <class V>
inline void project_fibres(double* data, std::int64_t count, std::int64_t value_stride,
                           std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                           std::int64_t from_fibre_stride, std::int32_t n, double radius) {
    project_fibres_by_length<V>(
        data, count, static_cast<std::ptrdiff_t>(value_stride), static_cast<std::ptrdiff_t>(fibre_stride),
        from, static_cast<std::ptrdiff_t>(from_value_stride), static_cast<std::ptrdiff_t>(from_fibre_stride),
        n, radius, std::make_index_sequence<max_fibre_length>{});
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_FIBRE_PROJECTION_LANES_H
