// The SSE2 vector layer, Sse2: two doubles per vector, and lane masks held as
// vectors whose lanes are all ones or all zeros. SSE2 is the x86-64 baseline,
// so any unit may include this header without a flag of its own: the SSE2 path
// (fibre_projection_sse2.cpp) is written over it, and the lanes' tests run the
// vector path's steps over it on every x86-64 CPU. It has no blend (that came
// with SSE4.1), so select is built from and, andnot and or. The operations are
// those that lanes/layer.h asks of a layer.
#ifndef TAVREL_KERNEL_VECTOR_LAYERS_SSE2_H
#define TAVREL_KERNEL_VECTOR_LAYERS_SSE2_H

#include <emmintrin.h>

namespace tavrel::detail {
namespace {

struct Sse2 {
    using Vec = __m128d;
    using Mask = __m128d;
    static constexpr int lanes = 2;
    static Vec load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, Vec v) { _mm_storeu_pd(p, v); }
    // A store that bypasses the caches, p aligned to a whole vector; fence()
    // orders such stores before the ones after it.
    static void stream(double* p, Vec v) { _mm_stream_pd(p, v); }
    static void fence() { _mm_sfence(); }
    static void prefetch(const double* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
    static void prefetch_to_l1(const double* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    static Vec broadcast(double x) { return _mm_set1_pd(x); }
    static Vec add(Vec a, Vec b) { return _mm_add_pd(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm_sub_pd(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm_mul_pd(a, b); }
    static Vec div(Vec a, Vec b) { return _mm_div_pd(a, b); }
    static Vec min(Vec a, Vec b) { return _mm_min_pd(a, b); }
    static Vec max(Vec a, Vec b) { return _mm_max_pd(a, b); }
    static Mask at_least(Vec a, Vec b) { return _mm_cmpge_pd(a, b); }
    static Mask greater(Vec a, Vec b) { return _mm_cmpgt_pd(a, b); }
    static Mask equal(Vec a, Vec b) { return _mm_cmpeq_pd(a, b); }
    static Mask unordered(Vec a, Vec b) { return _mm_cmpunord_pd(a, b); }
    static Vec select(Mask m, Vec a, Vec b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    static Mask all_lanes() { return _mm_castsi128_pd(_mm_set1_epi64x(-1)); }
    static Mask no_lanes() { return _mm_setzero_pd(); }
    static Mask either(Mask m, Mask n) { return _mm_or_pd(m, n); }
    static Mask both(Mask m, Mask n) { return _mm_and_pd(m, n); }
    static Mask but_not(Mask m, Mask n) { return _mm_andnot_pd(n, m); }
    static bool any(Mask m) { return _mm_movemask_pd(m) != 0; }
    static unsigned lane_bits(Mask m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
    static Vec load_first(const double* p, int count, Vec rest) {
        return count >= lanes ? load(p) : _mm_loadl_pd(rest, p);
    }
    static void store_first(double* p, Vec v, int count) {
        if (count >= lanes) {
            store(p, v);
        } else {
            _mm_store_sd(p, v);
        }
    }
    static void transpose(Vec (&v)[lanes]) {
        const Vec low = _mm_unpacklo_pd(v[0], v[1]);
        v[1] = _mm_unpackhi_pd(v[0], v[1]);
        v[0] = low;
    }
    // No moves of its own for squares of fibres or for fibres one after
    // another: the lanes' code moves squares by loads and a transpose
    // (lanes/squares.h).
    static constexpr bool moves_squares = false;
    static constexpr bool moves_dense_squares = false;
    static constexpr int longest_dense_fibre = 0;
};

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LAYERS_SSE2_H
