// Fibres in any layout: fibre i's value k at first[i * fibre_stride +
// k * value_stride]. Fibres side by side (fibre_stride 1, value_stride at
// least their count) are what blocks and tiles take as they are; every other
// layout, and the fibres a stack leaves after its whole tiles or blocks, are
// gathered tile_fibres fibres at a time into a local buffer laid out as a
// tile (value k of fibre j at buffer[k * tile_fibres + j]), projected there
// by the same code as a tile or as blocks in place, only the blocks that
// hold fibres, and scattered back. Nothing outside the fibres is read or
// written: the gather and the scatter touch each fibre's values only, and
// the buffer's lanes past the last fibre hold fibres of the path's own
// (fill_quick_fibres).
//
// Fibres whose values lie next to each other (value_stride 1, the rows of a
// row-major matrix) are gathered a square of V::lanes fibres by V::lanes
// values at a time: a load of each fibre's values and a transpose in
// registers (load_square); a fibre's last values, fewer than V::lanes, by
// masked loads that read nothing past them. Fibres side by side are moved a
// row at a time; other layouts value by value. Two copies are saved on such
// rows: fibres too short for a tile go straight from the squares into a
// block's registers and back (project_row_blocks), and a tile's projected
// values go from the registers of the subtraction straight to the rows
// (scatter_projected_fibres), not through the buffer a second time.
//
// Many such rows in place are split into tile_bands bands (TileColumns): a
// tile's squares take their fibres one from each band, so that the rows are
// read at eight places at a time, as the rows of a stack are, not one.
//
// Too few fibres for a block to pay off go through the exact path fibre by
// fibre (fewest_vector_fibres).
#ifndef TAVREL_KERNEL_VECTOR_LANES_LAYOUTS_H
#define TAVREL_KERNEL_VECTOR_LANES_LAYOUTS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "blocks.h"
#include "constants.h"
#include "fibre_projection_exact.h"
#include "layer.h"
#include "nan_route.h"
#include "tiles.h"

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

// Whether row blocks of fibres of N values one after another pick their
// rows from the vectors that hold them (load_dense_square) and write them
// back as they lie (write_dense_rows).
template <class V, int N, class = void>
constexpr bool row_blocks_move_dense_rows = false;
template <class V, int N>
constexpr bool row_blocks_move_dense_rows<V, N, std::void_t<decltype(V::longest_dense_fibre)>> =
    N >= 2 && N <= V::longest_dense_fibre;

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

// The fewest fibres of N values that go through a tile or a block: fewer
// cost less fibre by fibre on the exact path. A buffer of fewer than
// tile_fibres fibres projects only the blocks that hold them, so from 7
// values a single fibre is faster through the buffer than on the exact path
// (AVX2 and AVX-512, about 100 against 130 ns at 8 values, 180 against 250
// at 10, 450 against 1,200 at 40); up to 6 values a single fibre is faster
// on the exact path, two fibres are not.
template <class V, int N>
constexpr int fewest_vector_fibres = N <= longest_lone_fibre_on_the_exact_path ? 2 : 1;

// The value k of the fibres that fill up a buffer: 1.0 and then 0.0. Their
// search ends at its first step with the threshold 0.0, and no value is NaN,
// so a block's lanes left over cost nothing but their share of the block.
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
// with value_stride 1), and the lanes of
// the last vector of columns past them the fibres of fill_quick_fibres.
// Returns whether a value is NaN. Fibres side by side and squares go into the
// buffer a whole vector at a time, as the blocks load it: a load that follows
// smaller stores to the same place waits for them. No software prefetch: a
// prefetch of the squares two buffers on made rows of 10 to 40 values in
// bands 1-6 % slower at 512 x 512, their eight places read at once keeping
// the CPU's own prefetchers busy enough.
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
        [[maybe_unused]] const bool dense = layer_moves_dense_squares<V>(n, columns.square_stride());
        for (; i + V::lanes <= fibres; i += V::lanes) {
            if constexpr (layer_moves_dense_rows<V>) {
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
        [[maybe_unused]] const bool dense = layer_moves_dense_squares<V>(n, columns.square_stride());
        for (; i + V::lanes <= fibres; i += V::lanes) {
            if constexpr (layer_moves_dense_rows<V>) {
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

// Projects the whole blocks of the count fibres of N < shortest_tiled_fibre
// values that start at first[0], first[1], ..., in place; returns how many
// fibres that is. One copy serves fibres side by side and the buffers of
// other layouts. Of a stack of fewest_prefetched_block_values values or
// more, the rows of the block tiles_prefetched_ahead tiles on are
// prefetched into the L1 cache as each block is read, as row blocks do
// theirs, where a block spans a line of each row or more (AVX2, AVX-512):
// SSE2's blocks, which wait on their work and not on memory, were no
// faster for it and at 5 and 8 values up to a sixth slower.
template <class V, int N>
TAVREL_OUT_OF_LINE std::int64_t project_blocks(double* first, std::int64_t count, std::ptrdiff_t stride,
                                               NanRoute<V, N>& nan_route) {
    constexpr int Fibres = block_fibres<V, N>;
    constexpr std::int64_t ahead = tiles_prefetched_ahead * tile_fibres;
    const bool prefetches = Fibres >= line_doubles && count * N >= fewest_prefetched_block_values;
    std::int64_t i = 0;
    for (; i + Fibres <= count; i += Fibres) {
        if (prefetches && i + ahead + Fibres <= count) {
            for (int k = 0; k < N; ++k) {
                for (int j = 0; j < Fibres; j += line_doubles)
                    V::prefetch_to_l1(first + i + ahead + k * stride + j);
            }
        }
        project_block<V, N>(first + i, stride, nan_route);
    }
    return i;
}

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
                                    SortChoice& choice, NanRoute<V, N>& nan_route) {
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
        choice.note(tile_thresholds<V, N>(buffer, tau, choice.next_sorts_fully(), blocks), blocks);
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
        project_blocks<V, N>(buffer, blocks * Fibres, tile_fibres, nan_route);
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
    } else if constexpr (layer_moves_dense_rows<V> && (N == 2 || N == 3)) {
        // Kept in the copy for other strides, never taken there: without
        // it GCC lays out that loop slower (padded rows of 3 values took
        // 0.79-0.84 against 0.71-0.73 ns per value in the caches).
        if (layer_moves_dense_squares<V>(N, fibre_stride)) {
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
    if constexpr (layer_moves_dense_rows<V> && (N == 2 || N == 3)) {
        if (Dense || layer_moves_dense_squares<V>(N, fibre_stride)) {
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
// or 3 values one after another at `first`, tau[b] the thresholds of fibres
// b * V::lanes ... as lanes: each vector of the fibres as it lies in memory,
// less its fibres' thresholds spread over its lanes, the same operations on
// the same values as the rows', so the same bits, without the moves back.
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
// moved back, so nan_route holds none before or after. The fibres tiles_prefetched_ahead tiles on are prefetched
// as the blocks are read, into the L1 cache: the lines of those few kilobytes
// stay there until the blocks read them. At 512 x 512 padded rows of 3, 5 and
// 8 values took 1.59 / 1.46 / 1.22 ns per value against 1.69 / 1.62 / 1.37
// with the prefetch into the L2 cache, rows of 8 values 0.94 against 1.05
// (medians of 30 runs each, AVX-512; AVX2 alike), and no length slower. Tiles
// gain nothing from it and lose at 40 values.
template <class V, int N, class Stride>
TAVREL_OUT_OF_LINE std::int64_t project_row_blocks_at(double* first, std::int64_t count, Stride fibre_stride,
                                                      NanRoute<V, N>& nan_route) {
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
            project_blocks<V, N>(block, Fibres, Fibres, nan_route);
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
            search_rows<V, N, Vectors>(rows, tau);
            if constexpr (Dense) {
                write_dense_rows<V, N, Vectors>(at, tau);
                continue;
            } else if constexpr (layer_moves_dense_rows<V> && (N == 2 || N == 3)) {
                if (layer_moves_dense_squares<V>(N, fibre_stride)) {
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

// project_row_blocks_at for any fibre_stride. Rows of 2 to 6 values one
// after another (fibre_stride N) that the layer picks from the vectors that
// hold them (row_blocks_move_dense_rows) take a copy of their own, compiled
// for that stride: without a test of the layout in each block, its loop
// keeps its masks and permute tables in registers. On AVX-512 (4,096
// fibres, in the caches) rows of 2 values took 0.21 against 0.36 ns per
// value and rows of 3 values 0.37-0.45 against 0.44-0.61; at 512 x 512 rows
// of 2 values 0.35-0.36 against 0.38-0.51, rows of 3 values as before. Rows
// of 4, 5 and 6 values, which went through squares before, took 0.52 /
// 0.66 / 0.65 against 0.63 / 1.06 / 0.85 in the caches and 0.77-0.81 /
// 0.91-0.94 / 1.01-1.06 against 0.83-0.86 / 1.17-1.21 / 1.05-1.09 at
// 512 x 512.
template <class V, int N>
inline std::int64_t project_row_blocks(double* first, std::int64_t count, std::ptrdiff_t fibre_stride,
                                       NanRoute<V, N>& nan_route) {
    if constexpr (row_blocks_move_dense_rows<V, N>) {
        if (fibre_stride == N)
            return project_row_blocks_at<V, N>(first, count, std::integral_constant<std::ptrdiff_t, N>{},
                                               nan_route);
    }
    return project_row_blocks_at<V, N>(first, count, fibre_stride, nan_route);
}

// Projects, in place, the first fibres of the count >= fewest_banded_fibres
// fibres of N values at first[i * fibre_stride + k], in tile_bands bands;
// returns how many fibres that is: an odd number of whole tiles. With an
// even number (512 x 512 fibres is 4,096 tiles) the bands would start a
// multiple of 4 KB apart, in the same cache sets.
template <class V, int N>
inline std::int64_t project_banded_fibres(double* first, std::int64_t count, std::ptrdiff_t fibre_stride,
                                            SortChoice& choice, NanRoute<V, N>& nan_route) {
    constexpr int run = tile_fibres / tile_bands;
    std::int64_t tiles = count / tile_fibres;
    if (tiles % 2 == 0) --tiles;
    const std::ptrdiff_t band_stride = tiles * run * fibre_stride;
    for (std::int64_t t = 0; t < tiles; ++t) {
        double* at = first + t * run * fibre_stride;
        project_gathered_fibres<V, N>(FibreWalk<const double>{at, 1, fibre_stride, band_stride},
                                      FibreWalk<double>{at, 1, fibre_stride, band_stride}, tile_fibres,
                                      choice, nan_route);
    }
    return tiles * tile_fibres;
}

// The count fibres of N values read from `from` and written to `to`
// (to.fibre_stride >= 1), in place in a layout other than side by side or
// from other fibres, tile_fibres fibres at a time.
template <class V, int N>
inline void project_fibres_in_layout(FibreWalk<const double> from, FibreWalk<double> to, std::int64_t count,
                                     NanRoute<V, N>& nan_route) {
    SortChoice choice;
    std::int64_t i = 0;
    if constexpr (N < shortest_tiled_fibre && layer_moves_squares<V>) {
        // Short fibres one after another go straight into a block's
        // registers; only those past the last whole block need a buffer.
        // Layers that move squares themselves only: with squares of loads
        // and a transpose, masked past a fibre's end, the buffer's 64
        // fibres at a time were faster for rows of 3 values on AVX2 (1.9
        // against 1.04 times the stack's own layout with its own moves).
        if (to.value_stride == 1 && to.data == from.data && from.value_stride == 1 &&
            from.fibre_stride == to.fibre_stride) {
            const std::int64_t projected =
                project_row_blocks<V, N>(to.data, count, to.fibre_stride, nan_route);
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
                project_banded_fibres<V, N>(to.data, count, to.fibre_stride, choice, nan_route);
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
                                   write.data + f * write.fibre_stride, write.value_stride, N);
            }
        } else {
            project_gathered_fibres<V, N>(read, write, fibres, choice, nan_route);
        }
    }
    // The rows streamed past the caches are in memory before the call returns.
    if (streams_rows<N> && to.data != from.data) V::fence();
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_LAYOUTS_H
