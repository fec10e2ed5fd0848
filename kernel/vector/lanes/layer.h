// The vector layer that every file of the vector path is written over, and
// the few helpers that stand directly on it.
//
// Each per-target unit (fibre_projection_sse2.cpp, ...) includes its layer V
// from ../layers/ (sse2.h, avx2.h, avx512.h, neon.h) and then
// fibre_projection_lanes.h, which includes this folder. V provides, for
// vectors Vec of V::lanes doubles and lane masks Mask:
//   load, store (unaligned), prefetch (a hint; on x86-64 for the L2 cache),
//   prefetch_to_l1 (a hint for the L1 cache),
//   stream (a store past the caches, to an address aligned to a whole
//   vector) and fence (which orders the streamed stores before later ones),
//   broadcast, add, sub, mul, div;
//   min(a, b) = a < b ? a : b and max(a, b) = a > b ? a : b, lane by lane;
//   at_least(a, b) = a >= b, greater(a, b) = a > b and equal(a, b) = a == b
//   (all false for NaN), unordered(a, b) (a or b is NaN);
//   select(m, a, b) = m ? a : b; all_lanes, no_lanes, either (m | n), both
//   (m & n), but_not (m & ~n), any, and lane_bits (bit i set for lane i);
//   load_first(p, count, rest) and store_first(p, v, count), 1 <= count <=
//   lanes: only the lanes below count, nothing else read or written (the
//   other lanes of a load_first are those of rest); transpose(v), v an
//   array of lanes vectors: lane j of v[i] becomes lane i of v[j].
//
// Every layer also declares its optional capabilities, each even where it
// has none, so that a misspelled one fails to compile instead of sending the
// target down the slower route (fibre_projection_lanes.h checks the values):
//   moves_squares (bool): load_square(first, stride, values, v) and
//   store_square, a square of lanes fibres by 1 <= values <= lanes values
//   moved and transposed by the layer's own moves (lanes/squares.h);
//   moves_dense_squares (bool): load_dense_square<N>(first, v) and
//   store_dense_square<N>, the rows of lanes fibres of N = 2 or 3 values one
//   after another, at first[0 ... N * lanes - 1], picked from the N vectors
//   that hold them and put back;
//   longest_dense_fibre (int, 0 for none, else 2 to lanes):
//   load_dense_square<N> and spread_over_dense_rows<N>(per_fibre, s) (lane
//   l of the result is the lane of per_fibre of the fibre that lane l of
//   vector s holds) for N = 2 ... longest_dense_fibre, which row blocks in
//   place use for rows with no gap between them (lanes/row_blocks.h).
//
// GCC drops a prefetch called from a function that it inlines by force
// (TAVREL_INLINE_BLOCK): it finds the layer's prefetch free of side effects
// and removes the call before that function is inlined. So the prefetches
// are made from functions that it inlines by choice or keeps out of line
// (the stack's tiles and blocks, the row blocks).
//
// Everything in the vector path has internal linkage: each unit is compiled
// for its own target, and a shared out-of-line copy could be picked by the
// linker for code that runs on a CPU without that target. For the same
// reason these files include only declarations and types, no standard code
// that could be emitted out of line.
#ifndef TAVREL_KERNEL_VECTOR_LANES_LAYER_H
#define TAVREL_KERNEL_VECTOR_LANES_LAYER_H

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#  include <intrin.h>  // _BitScanForward64, _BitScanReverse64
#endif

// The sorting network, the search and the write-back of a block must be one
// piece of straight-line code, so that the rows stay in registers; left to
// itself the compiler calls the longer networks out of line, on rows in memory.
// The sanitizer build, which is for its checks and not for speed, defines
// TAVREL_LIGHT_INLINING and leaves the choice to the compiler: forced, the
// inlining makes its vector units much slower to compile (docs/performance.md,
// "Build times").
#if defined(TAVREL_LIGHT_INLINING)
#  define TAVREL_INLINE_BLOCK inline
#elif defined(_MSC_VER) && !defined(__clang__)
#  define TAVREL_INLINE_BLOCK __forceinline
#else
#  define TAVREL_INLINE_BLOCK inline __attribute__((always_inline))
#endif

// The routes of rare inputs stay out of line: one copy of them serves every
// fibre length, instead of a copy inlined into each length's code.
#if defined(_MSC_VER) && !defined(__clang__)
#  define TAVREL_OUT_OF_LINE __declspec(noinline)
#else
#  define TAVREL_OUT_OF_LINE __attribute__((noinline))
#endif

namespace tavrel::detail {
namespace {

// The lowest and the highest set bit of bits, which must not be 0.
inline int lowest_bit(std::uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return static_cast<int>(index);
#else
    return __builtin_ctzll(bits);
#endif
}

inline int highest_bit(std::uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanReverse64(&index, bits);
    return static_cast<int>(index);
#else
    return 63 - __builtin_clzll(bits);
#endif
}

// Bits from ... to set, 0 <= from <= to < 64.
inline std::uint64_t bit_span(int from, int to) {
    return (~std::uint64_t{0} >> (63 - to)) & (~std::uint64_t{0} << from);
}

// Loads R rows of Vectors vectors each, the rows stride apart and the
// vectors side by side from `first`, into rows[0 ... R-1].
template <class V, int R, int Vectors>
TAVREL_INLINE_BLOCK void load_rows(const double* first, std::ptrdiff_t stride,
                                   typename V::Vec (*rows)[Vectors]) {
    for (int k = 0; k < R; ++k) {
        for (int b = 0; b < Vectors; ++b) rows[k][b] = V::load(first + k * stride + b * V::lanes);
    }
}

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

// Whether any of the `count` vectors at v holds a NaN. One unordered
// compare tests two vectors.
template <class V>
TAVREL_INLINE_BLOCK bool any_nan_in(const typename V::Vec* v, int count) {
    typename V::Mask nan = V::no_lanes();
    int i = 0;
    for (; i + 1 < count; i += 2) nan = V::either(nan, V::unordered(v[i], v[i + 1]));
    if (i < count) nan = V::either(nan, V::unordered(v[i], v[i]));
    return V::any(nan);
}

// nan[b] receives nan_lanes of vector b of the block of Vectors vectors of
// fibres of N values at `first`; returns whether any lane holds a NaN.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK bool block_nan_lanes(const double* first, std::ptrdiff_t stride,
                                         typename V::Mask (&nan)[Vectors]) {
    typename V::Mask any = V::no_lanes();
    for (int b = 0; b < Vectors; ++b) {
        nan[b] = nan_lanes<V>(first + b * V::lanes, stride, N);
        any = V::either(any, nan[b]);
    }
    return V::any(any);
}

// max(d, +0.0) is d > 0 ? d : +0.0, so -0.0 and the NaN of inf - inf are
// stored as +0.0, as the exact path stores them.
template <class V>
TAVREL_INLINE_BLOCK typename V::Vec clamp_at_zero(typename V::Vec d) {
    return V::max(d, V::broadcast(0.0));
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_LAYER_H
