// The AVX2 vector layer, Avx2: four doubles per vector, and lane masks held as
// vectors whose lanes are all ones or all zeros. The compares are the ordered,
// quiet ones (false when either operand is NaN, as the layer asks), and select
// is one blend. Only a unit built with AVX2 enabled may include this header:
// the AVX2 path, fibre_projection_avx2.cpp. The operations are those that
// lanes/layer.h asks of a layer.
#ifndef TAVREL_KERNEL_VECTOR_LAYERS_AVX2_H
#define TAVREL_KERNEL_VECTOR_LAYERS_AVX2_H

#include <cstddef>

#include <immintrin.h>

namespace tavrel::detail {
namespace {

struct Avx2 {
    using Vec = __m256d;
    using Mask = __m256d;
    static constexpr int lanes = 4;
    static Vec load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
    // A store that bypasses the caches, p aligned to a whole vector; fence()
    // orders such stores before the ones after it.
    static void stream(double* p, Vec v) { _mm256_stream_pd(p, v); }
    static void fence() { _mm_sfence(); }
    static void prefetch(const double* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
    static void prefetch_to_l1(const double* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    static Vec broadcast(double x) { return _mm256_set1_pd(x); }
    static Vec add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm256_sub_pd(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_pd(a, b); }
    static Vec div(Vec a, Vec b) { return _mm256_div_pd(a, b); }
    static Vec min(Vec a, Vec b) { return _mm256_min_pd(a, b); }
    static Vec max(Vec a, Vec b) { return _mm256_max_pd(a, b); }
    static Mask at_least(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static Mask greater(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static Mask equal(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static Mask unordered(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    static Vec select(Mask m, Vec a, Vec b) { return _mm256_blendv_pd(b, a, m); }
    static Mask all_lanes() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
    static Mask no_lanes() { return _mm256_setzero_pd(); }
    static Mask either(Mask m, Mask n) { return _mm256_or_pd(m, n); }
    static Mask both(Mask m, Mask n) { return _mm256_and_pd(m, n); }
    static Mask but_not(Mask m, Mask n) { return _mm256_andnot_pd(n, m); }
    static bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }
    static unsigned lane_bits(Mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    // The lanes below count, as the mask of a masked load or store.
    static __m256i first_lanes(int count) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    static Vec load_first(const double* p, int count, Vec rest) {
        const __m256i first = first_lanes(count);
        return _mm256_blendv_pd(rest, _mm256_maskload_pd(p, first), _mm256_castsi256_pd(first));
    }
    static void store_first(double* p, Vec v, int count) { _mm256_maskstore_pd(p, first_lanes(count), v); }
    static void transpose(Vec (&v)[lanes]) {
        const Vec t0 = _mm256_unpacklo_pd(v[0], v[1]);
        const Vec t1 = _mm256_unpackhi_pd(v[0], v[1]);
        const Vec t2 = _mm256_unpacklo_pd(v[2], v[3]);
        const Vec t3 = _mm256_unpackhi_pd(v[2], v[3]);
        v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }

    // Squares of fibres moved with loads and stores of 2 and 1 doubles where
    // a square has fewer than 4 values, not masked ones: the rows of a
    // row-major matrix of 10 values end in squares of 2.
    static constexpr bool moves_squares = true;
    // Fibres of 2 or 3 values one after another go as squares too: their
    // rows picked by blends and one permute, as on AVX-512, were no faster
    // here (docs/experiments.md, "rows of 2 and 3 values on AVX2").
    static constexpr bool moves_dense_squares = false;
    static constexpr int longest_dense_fibre = 0;
    // v[r] receives value r of the fibres at first[f * stride], f < 4: their
    // first `values` values transposed, 1 <= values <= 4, and nothing past
    // them read; v[values ... 3] are +0.0. Each vector of pairs holds two
    // fibres' values, fibres f and f + 2, loaded straight into its halves.
    static void load_square(const double* first, std::ptrdiff_t stride, int values, Vec (&v)[lanes]) {
        const double* f0 = first;
        const double* f1 = first + stride;
        const double* f2 = first + 2 * stride;
        const double* f3 = first + 3 * stride;
        for (int k = 0; k < values; k += 2) {
            // a: values k, k + 1 of fibres 0 and 2; b: of fibres 1 and 3.
            Vec a;
            Vec b;
            if (values - k >= 2) {
                a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(f0 + k)), _mm_loadu_pd(f2 + k), 1);
                b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(f1 + k)), _mm_loadu_pd(f3 + k), 1);
            } else {
                a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_sd(f0 + k)), _mm_load_sd(f2 + k), 1);
                b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_sd(f1 + k)), _mm_load_sd(f3 + k), 1);
            }
            v[k] = _mm256_unpacklo_pd(a, b);
            v[k + 1] = _mm256_unpackhi_pd(a, b);
        }
        for (int k = (values + 1) / 2 * 2; k < lanes; ++k) v[k] = _mm256_setzero_pd();
    }
    // The fibres at first[f * stride] receive their first `values` values
    // from v transposed, and nothing past them is written; v is changed. A
    // whole square is transposed and stored as whole vectors.
    static void store_square(double* first, std::ptrdiff_t stride, int values, Vec (&v)[lanes]) {
        double* f0 = first;
        double* f1 = first + stride;
        double* f2 = first + 2 * stride;
        double* f3 = first + 3 * stride;
        if (values == lanes) {
            transpose(v);
            store(f0, v[0]);
            store(f1, v[1]);
            store(f2, v[2]);
            store(f3, v[3]);
            return;
        }
        for (int k = 0; k < values; k += 2) {
            const Vec a = _mm256_unpacklo_pd(v[k], v[k + 1]);
            const Vec b = _mm256_unpackhi_pd(v[k], v[k + 1]);
            if (values - k >= 2) {
                _mm_storeu_pd(f0 + k, _mm256_castpd256_pd128(a));
                _mm_storeu_pd(f2 + k, _mm256_extractf128_pd(a, 1));
                _mm_storeu_pd(f1 + k, _mm256_castpd256_pd128(b));
                _mm_storeu_pd(f3 + k, _mm256_extractf128_pd(b, 1));
            } else {
                _mm_store_sd(f0 + k, _mm256_castpd256_pd128(a));
                _mm_store_sd(f2 + k, _mm256_extractf128_pd(a, 1));
                _mm_store_sd(f1 + k, _mm256_castpd256_pd128(b));
                _mm_store_sd(f3 + k, _mm256_extractf128_pd(b, 1));
            }
        }
    }
};

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LAYERS_AVX2_H
