// The AVX-512 vector layer, Avx512: eight doubles per vector, and lane masks
// held in mask registers, so that a compare gives a mask and select is a
// masked blend. Only a unit built with AVX-512F enabled may include this
// header: the AVX-512 path, fibre_projection_avx512.cpp. The operations are
// those that lanes/layer.h asks of a layer.
#ifndef TAVREL_KERNEL_VECTOR_LAYERS_AVX512_H
#define TAVREL_KERNEL_VECTOR_LAYERS_AVX512_H

#include <immintrin.h>

// GCC 12 warns that the placeholder operand inside its own _mm512_min_pd and
// _mm512_max_pd may be uninitialised; the operand is never read. The warning
// is off for the layer's definition only, which is where GCC places it even
// when the layer's min and max are inlined into the code that uses them.
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace tavrel::detail {
namespace {

struct Avx512 {
    using Vec = __m512d;
    using Mask = __mmask8;
    static constexpr int lanes = 8;
    static Vec load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
    static void prefetch(const double* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
    static Vec broadcast(double x) { return _mm512_set1_pd(x); }
    static Vec add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm512_sub_pd(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_pd(a, b); }
    static Vec div(Vec a, Vec b) { return _mm512_div_pd(a, b); }
    static Vec min(Vec a, Vec b) { return _mm512_min_pd(a, b); }
    static Vec max(Vec a, Vec b) { return _mm512_max_pd(a, b); }
    static Mask at_least(Vec a, Vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static Mask greater(Vec a, Vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static Mask equal(Vec a, Vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static Mask unordered(Vec a, Vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_UNORD_Q); }
    static Vec select(Mask m, Vec a, Vec b) { return _mm512_mask_blend_pd(m, b, a); }
    static Mask all_lanes() { return 0xFF; }
    static Mask no_lanes() { return 0; }
    static Mask either(Mask m, Mask n) { return static_cast<Mask>(m | n); }
    static Mask both(Mask m, Mask n) { return static_cast<Mask>(m & n); }
    static Mask but_not(Mask m, Mask n) { return static_cast<Mask>(m & ~n); }
    static bool any(Mask m) { return m != 0; }
    static unsigned lane_bits(Mask m) { return static_cast<unsigned>(m); }
};

}  // namespace
}  // namespace tavrel::detail

#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic pop
#endif

#endif  // TAVREL_KERNEL_VECTOR_LAYERS_AVX512_H
