// Blocks: the fibres that the vectors of a block hold side by side, one
// fibre per lane. For a fixed k the values k of consecutive fibres are
// adjacent in memory, so one unaligned load holds value k of every fibre of
// a vector. A block is sorted lane by lane (networks.h), searched lane by
// lane (search.h) and written back with the exact path's operations, so a
// lane gives the exact path's bits for a fibre without NaN: every correct
// ascending sort yields the same sorted values up to the signs of zeros, the
// running sum starts at -1.0 and so is never -0.0, which makes adding -0.0 or
// +0.0 to it the same, comparisons treat the two zeros alike, and a -0.0
// that reaches the write-back is stored as +0.0. A block in place loads and
// sorts its rows through NanRoute, the one part that handles NaN
// (nan_contract.h). Short fibres side by side, a stack's own and a buffer's,
// are projected in place a whole block after another (project_blocks).
#ifndef TAVREL_KERNEL_VECTOR_LANES_BLOCKS_H
#define TAVREL_KERNEL_VECTOR_LANES_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "constants.h"
#include "layer.h"
#include "nan_route.h"
#include "networks.h"
#include "search.h"

namespace tavrel::detail {
namespace {

template <int N>
constexpr int block_vectors = N <= longest_fibre_of_two_vectors ? 2 : 1;

// clang-format 14 takes the product for a pointer declaration.
// clang-format off
template <class V, int N>
constexpr int block_fibres = block_vectors<N> * V::lanes;
// clang-format on

// Rows of each lane that a block's search starts on: all N values, or for
// fibres long enough for the selection only the largest selected_values.
template <int N>
constexpr int searched_rows = N >= shortest_selected_fibre ? selected_values : N;

// rows receives the searched_rows<N> rows of the block whose fibres of
// length N start at first[0], first[1], ..., stride between a fibre's
// values, each lane ascending. No value may be NaN.
template <class V, int N>
TAVREL_INLINE_BLOCK void sort_block(const double* first, std::ptrdiff_t stride,
                                    typename V::Vec (*rows)[block_vectors<N>]) {
    constexpr int Vectors = block_vectors<N>;
    if constexpr (N >= shortest_selected_fibre) {
        select_top<V, N, Vectors>(first, stride, rows, std::make_index_sequence<N / selected_values - 1>{});
    } else {
        load_rows<V, N, Vectors>(first, stride, rows);
        sort_lanes<V, N, Vectors>(rows);
    }
}

// tau[b] receives the thresholds of the block's lanes from the rows that
// sort_block gave. Of the largest values the search runs the
// selected_values - 1 steps they decide. Returns false when a lane has not
// found its threshold within them: the block then needs the full sort
// (search_fully_sorted).
template <class V, int N>
TAVREL_INLINE_BLOCK bool search_block(const typename V::Vec (*rows)[block_vectors<N>],
                                      typename V::Vec (&tau)[block_vectors<N>], double radius) {
    constexpr int Vectors = block_vectors<N>;
    if constexpr (N >= shortest_selected_fibre) {
        constexpr int M = selected_values;
        Search<V, Vectors> search = start_search<V, Vectors>(radius);
        typename V::Mask open = V::no_lanes();
        for (int l = 1; l < M; ++l) open = search_step<V, Vectors>(search, rows[M - l], rows[M - l - 1], l);
        if (V::any(open)) return false;
        for (int b = 0; b < Vectors; ++b) tau[b] = search.tau[b];
    } else {
        search_rows<V, N, Vectors>(rows, tau, radius);
    }
    return true;
}

// tau[b] receives the thresholds of the block at `first` from a sort of all
// N values of each lane, none of them NaN.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void search_fully_sorted(const double* first, std::ptrdiff_t stride,
                                             typename V::Vec (&tau)[Vectors], double radius) {
    typename V::Vec sorted[N][Vectors];
    load_rows<V, N, Vectors>(first, stride, sorted);
    sort_lanes<V, N, Vectors>(sorted);
    search_rows<V, N, Vectors>(sorted, tau, radius);
}

// Writes max(value - tau, +0.0) over every value of the block at `first`.
// All the block's values are loaded before the first is stored: its rows lie
// a stride apart, often a multiple of 4 KiB, and a load that follows a store
// to the same address bits below 4 KiB waits for the store (a 512x512x3
// stack, a stride of 2 MiB, shows it).
template <class V, int N>
TAVREL_INLINE_BLOCK void write_back(double* first, std::ptrdiff_t stride,
                                    const typename V::Vec (&tau)[block_vectors<N>]) {
    constexpr int Vectors = block_vectors<N>;
    typename V::Vec projected[N][Vectors];
    for (int k = 0; k < N; ++k) {
        for (int b = 0; b < Vectors; ++b) {
            projected[k][b] = clamp_at_zero<V>(V::sub(V::load(first + k * stride + b * V::lanes), tau[b]));
        }
    }
    for (int k = 0; k < N; ++k) {
        for (int b = 0; b < Vectors; ++b) V::store(first + k * stride + b * V::lanes, projected[k][b]);
    }
}

// Projects the block_fibres<V, N> fibres of length N < shortest_tiled_fibre
// that start at first[0], first[1], ..., in place. Inlined into the loop
// over blocks: for short fibres a call per block is slower.
template <class V, int N>
TAVREL_INLINE_BLOCK void project_block(double* first, std::ptrdiff_t stride, NanRoute<V, N>& nan_route,
                                       double radius) {
    static_assert(N < shortest_tiled_fibre, "longer fibres go through tiles");
    constexpr int Vectors = block_vectors<N>;
    typename V::Vec rows[N][Vectors];
    nan_route.sort_block(first, stride, rows);
    typename V::Vec tau[Vectors];
    search_rows<V, N, Vectors, NanRoute<V, N>::nan_for_the_search>(rows, tau, radius);
    write_back<V, N>(first, stride, tau);
}

// Projects the whole blocks of the count fibres of N < shortest_tiled_fibre
// values that start at first[0], first[1], ..., in place; returns how many
// fibres that is. One copy serves fibres side by side and the buffers of
// other layouts. Of a stack of fewest_prefetched_block_values values or
// more, the rows of the block tiles_prefetched_ahead tiles on are
// prefetched into the L1 cache as each block is read, as row blocks do
// theirs, where a block spans a line of each row or more (AVX2, AVX-512):
// SSE2's blocks, which wait on their work and not on memory, were no
// faster for it, at some lengths slower (docs/experiments.md, "the stack's
// blocks prefetched").
template <class V, int N>
TAVREL_OUT_OF_LINE std::int64_t project_blocks(double* first, std::int64_t count, std::ptrdiff_t stride,
                                               NanRoute<V, N>& nan_route, double radius) {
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
        project_block<V, N>(first + i, stride, nan_route, radius);
    }
    return i;
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_BLOCKS_H
