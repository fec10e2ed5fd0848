// Tiles: fibres of shortest_tiled_fibre values or more go through a local
// buffer of tile_fibres fibres. A tile's rows lie a whole stack row apart
// (often a power of two of bytes, so that they compete for the same cache
// sets); copied into the buffer, each is read once, line by line, while the
// blocks work in the L1 cache. The thresholds of all blocks come first, then
// one pass writes every row of the stack, line by line, and prefetches a
// tile further on.
#ifndef TAVREL_KERNEL_VECTOR_LANES_TILES_H
#define TAVREL_KERNEL_VECTOR_LANES_TILES_H

#include <cstddef>

#include "blocks.h"
#include "constants.h"
#include "layer.h"
#include "nan_route.h"

namespace tavrel::detail {
namespace {

// Whether the tiles of a stack skip the selection. Fibres whose search runs
// past the largest selected_values values (nearly equal values, fibres near
// the simplex) pay for the selection and then for the full sort; one tile
// that mostly needed the full sort sends the next tiles_sorted_fully_after
// ones straight to it, and the tile after them tries the selection again.
class SortChoice {
public:
    bool next_sorts_fully() const { return tiles_left_ > 0; }

    // Notes a tile of `blocks` blocks, `sorted_fully` of which went through
    // the full sort.
    void note(int sorted_fully, int blocks) {
        if (tiles_left_ > 0) {
            --tiles_left_;
        } else if (2 * sorted_fully > blocks) {
            tiles_left_ = tiles_sorted_fully_after;
        }
    }

private:
    int tiles_left_ = 0;
};

// Blocks per tile.
template <class V, int N>
constexpr int tile_blocks = tile_fibres / block_fibres<V, N>;

// tau[j] receives the thresholds of the lanes of block j < blocks of the tile
// buffer, none of whose values is NaN. With sort_fully, fibres long enough
// for the selection skip it and go straight to the full sort. Returns the
// number of blocks that went through the full sort. Out of line: one copy
// serves tiles of fibres side by side and of every other layout (layouts.h).
template <class V, int N>
TAVREL_OUT_OF_LINE int tile_thresholds(const double* tile,
                                       typename V::Vec (&tau)[tile_blocks<V, N>][block_vectors<N>],
                                       [[maybe_unused]] bool sort_fully, int blocks, double radius) {
    constexpr int Blocks = tile_blocks<V, N>;
    constexpr int Fibres = block_fibres<V, N>;
    constexpr int Vectors = block_vectors<N>;
    // The few rows of a selection are kept for all blocks, so that the
    // searches, chains of dependent sums, overlap with each other; keeping
    // all 10 rows of a full sort for all blocks is slower.
    if constexpr (N >= shortest_selected_fibre) {
        bool decided[Blocks] = {};
        if (!sort_fully) {
            typename V::Vec rows[Blocks][searched_rows<N>][Vectors];
            for (int j = 0; j < blocks; ++j) sort_block<V, N>(tile + j * Fibres, tile_fibres, rows[j]);
            for (int j = 0; j < blocks; ++j) decided[j] = search_block<V, N>(rows[j], tau[j], radius);
        }
        int sorted_fully = 0;
        for (int j = 0; j < blocks; ++j) {
            if (decided[j]) continue;
            search_fully_sorted<V, N, Vectors>(tile + j * Fibres, tile_fibres, tau[j], radius);
            ++sorted_fully;
        }
        return sorted_fully;
    } else {
        for (int j = 0; j < blocks; ++j) {
            typename V::Vec rows[N][Vectors];
            sort_block<V, N>(tile + j * Fibres, tile_fibres, rows);
            search_block<V, N>(rows, tau[j], radius);
        }
        return 0;
    }
}

// Copies the N rows of tile_fibres values that start at `from`, `from_stride`
// apart, to `to`, `to_stride` apart. Returns whether a value is NaN, so that
// a tile without one skips the NaN route: the test is cheapest here, where
// every value passes through a register.
template <class V, int N>
inline bool copy_rows(const double* from, std::ptrdiff_t from_stride, double* to, std::ptrdiff_t to_stride) {
    typename V::Mask nan = V::no_lanes();
    for (int k = 0; k < N; ++k) {
        for (int j = 0; j < tile_fibres; j += V::lanes) {
            const typename V::Vec value = V::load(from + k * from_stride + j);
            nan = V::either(nan, V::unordered(value, value));
            V::store(to + k * to_stride + j, value);
        }
    }
    return V::any(nan);
}

// Writes max(value - tau[j], +0.0) for every value of blocks j < blocks of
// the tile buffer to `to`: one row after another, each line by line. With
// `ahead`, the tile whose rows start there, ahead_stride apart, is
// prefetched row by row, each row after the one written: spread over the
// write, the prefetches wait less for each other than in one burst.
template <class V, int N>
inline void write_tile(const double* tile, const typename V::Vec (&tau)[tile_blocks<V, N>][block_vectors<N>],
                       double* to, std::ptrdiff_t to_stride, const double* ahead, std::ptrdiff_t ahead_stride,
                       int blocks) {
    for (int k = 0; k < N; ++k) {
        for (int j = 0; j < blocks; ++j) {
            for (int b = 0; b < block_vectors<N>; ++b) {
                const int at = j * block_fibres<V, N> + b * V::lanes;
                const typename V::Vec value = V::load(tile + k * tile_fibres + at);
                V::store(to + k * to_stride + at, clamp_at_zero<V>(V::sub(value, tau[j][b])));
            }
        }
        if (ahead != nullptr) {
            for (int j = 0; j < tile_fibres; j += line_doubles) V::prefetch(ahead + k * ahead_stride + j);
        }
    }
}

// Projects the tile_fibres fibres side by side that start at `from`,
// from_stride between a fibre's values, into those at `first`, stride
// between a fibre's values (from == first with stride == from_stride: in
// place); with prefetch_ahead, the fibres read hold a whole tile
// tiles_prefetched_ahead tiles on. A stack's last tile, if short, goes
// through the route of other layouts (layouts.h).
template <class V, int N>
inline void project_tile(double* first, std::ptrdiff_t stride, const double* from, std::ptrdiff_t from_stride,
                         bool prefetch_ahead, SortChoice& choice, NanRoute<V, N>& nan_route, double radius) {
    constexpr int Blocks = tile_blocks<V, N>;
    alignas(64) double tile[N * tile_fibres];
    if (copy_rows<V, N>(from, from_stride, tile, tile_fibres)) nan_route.set_aside_tile(tile, first, stride);
    typename V::Vec tau[Blocks][block_vectors<N>];
    choice.note(tile_thresholds<V, N>(tile, tau, choice.next_sorts_fully(), Blocks, radius), Blocks);
    const double* ahead = prefetch_ahead ? from + tiles_prefetched_ahead * tile_fibres : nullptr;
    write_tile<V, N>(tile, tau, first, stride, ahead, from_stride, Blocks);
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_TILES_H
