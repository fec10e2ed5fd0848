// The AVX-512 vector layer, Avx512: eight doubles per vector, and lane masks
// held in mask registers, so that a compare gives a mask and select is a
// masked blend. Only a unit built with AVX-512F and AVX-512VL enabled may
// include this header: the AVX-512 path, fibre_projection_avx512.cpp. The
// operations are those that lanes/layer.h asks of a layer.
#ifndef TAVREL_KERNEL_VECTOR_LAYERS_AVX512_H
#define TAVREL_KERNEL_VECTOR_LAYERS_AVX512_H

#include <immintrin.h>

#include <cstddef>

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
    // A store that bypasses the caches, p aligned to a whole vector; fence()
    // orders such stores before the ones after it.
    static void stream(double* p, Vec v) { _mm512_stream_pd(p, v); }
    static void fence() { _mm_sfence(); }
    static void prefetch(const double* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
    static void prefetch_to_l1(const double* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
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
    static Vec load_first(const double* p, int count, Vec rest) {
        return _mm512_mask_loadu_pd(rest, first_lanes(count), p);
    }
    static void store_first(double* p, Vec v, int count) { _mm512_mask_storeu_pd(p, first_lanes(count), v); }
    // A transpose is three rounds of exchanges between rows d apart, d = 1,
    // 2, 4: round d swaps the bit d of a value's row with that of its lane.
    // The rounds are independent of each other, and the one for d = 4 moves
    // halves of vectors, which loads and stores of halves do without a
    // shuffle: load_square and store_square do it so, and leave the shuffle
    // unit, which the other rounds keep busy, to them.
    static void transpose(Vec (&v)[lanes]) {
        exchange_pairs_and_quads<lanes>(v);
        for (int i = 0; i < 4; ++i) {
            const Vec low = _mm512_shuffle_f64x2(v[i], v[i + 4], 0x44);
            v[i + 4] = _mm512_shuffle_f64x2(v[i], v[i + 4], 0xEE);
            v[i] = low;
        }
    }
    static constexpr bool moves_squares = true;
    static constexpr bool moves_dense_squares = true;
    // The longest fibres whose rows row blocks in place pick by
    // load_dense_square. From 7 values GCC no longer folds dense_row's
    // tables into constants, and the blocks were many times slower
    // (docs/experiments.md, "rows of 2 to 6 values one after another").
    static constexpr int longest_dense_fibre = 6;
    // v[k], k < N, receives value k of the 8 fibres of N = 2 ... 6 values
    // that lie one after another at first[0 ... 8N-1]: the N vectors that
    // hold them, each row picked from them by one permute of two of them
    // (2 values), by blends and one permute (3 values), or by a permute of
    // each pair of them and blends (dense_row, 4 to 6 values).
    template <int N>
    static void load_dense_square(const double* first, Vec (&v)[lanes]) {
        static_assert(N >= 2 && N <= longest_dense_fibre, "fibres of 2 to 6 values");
        Vec a[N];
        for (int s = 0; s < N; ++s) a[s] = load(first + s * lanes);
        if constexpr (N == 3) {
            load_three_value_rows(a, v);
        } else if constexpr (N >= 4) {
            for (int k = 0; k < N; ++k) v[k] = dense_row<N>(a, k);
        } else {
            // Value k of fibre f is value 2f + k of the two vectors.
            for (int k = 0; k < 2; ++k) {
                alignas(64) long long value_of[lanes];
                for (int f = 0; f < lanes; ++f) value_of[f] = 2 * f + k;
                v[k] = _mm512_permutex2var_pd(a[0], _mm512_load_si512(value_of), a[1]);
            }
        }
    }
    // Value k of the 8 fibres of N values one after another in the N vectors
    // a: value e = N f + k of them for fibre f, in lane e % 8 of vector e / 8.
    // Each pair of vectors gives its lanes by one permute, and the pairs'
    // lanes are merged by blends.
    template <int N>
    static Vec dense_row(const Vec (&a)[N], int k) {
        Vec row = _mm512_setzero_pd();
        for (int j = 0; j < N; j += 2) {
            alignas(64) long long lane_of[lanes];
            unsigned from_pair = 0;
            for (int f = 0; f < lanes; ++f) {
                const int e = N * f + k;
                lane_of[f] = e % (2 * lanes);
                if (e / (2 * lanes) == j / 2) from_pair |= 1u << f;
            }
            if (from_pair == 0) continue;
            const __m512i index = _mm512_load_si512(lane_of);
            const Vec part = j + 1 < N ? _mm512_permutex2var_pd(a[j], index, a[j + 1])
                                       : _mm512_permutexvar_pd(index, a[j]);
            row = j == 0 ? part : _mm512_mask_mov_pd(row, static_cast<Mask>(from_pair), part);
        }
        return row;
    }
    // Fibres of 3 values: value k of fibre f is value e = 3f + k of the
    // three vectors, in lane e % 8 of vector e / 8, and for each k the eight
    // fibres' lanes differ (3 is odd). So each row is a blend of the three
    // vectors, lane by lane, into one vector that holds it, and one permute
    // of that: the blends run on two ports, the permutes on one, which the
    // sort's exchanges keep busy too.
    static void load_three_value_rows(const Vec (&a)[3], Vec (&v)[lanes]) {
        for (int k = 0; k < 3; ++k) {
            alignas(64) long long lane_of[lanes];
            unsigned from_second = 0;
            unsigned from_third = 0;
            for (int f = 0; f < lanes; ++f) {
                const int e = 3 * f + k;
                lane_of[f] = e % lanes;
                if (e / lanes == 1) from_second |= 1u << (e % lanes);
                if (e / lanes == 2) from_third |= 1u << (e % lanes);
            }
            Vec row = _mm512_mask_mov_pd(a[0], static_cast<Mask>(from_second), a[1]);
            row = _mm512_mask_mov_pd(row, static_cast<Mask>(from_third), a[2]);
            v[k] = _mm512_permutexvar_pd(_mm512_load_si512(lane_of), row);
        }
    }
    // load_three_value_rows the other way: each row permuted back to the
    // lanes its values hold in the three vectors, which are blends of them.
    static void store_three_value_rows(double* first, const Vec (&v)[lanes]) {
        Vec placed[3];
        for (int k = 0; k < 3; ++k) {
            // Lane l holds fibre f with 3f + k = l modulo 8: f = 3(l - k)
            // modulo 8, as 3 * 3 = 1 modulo 8.
            alignas(64) long long fibre_of[lanes];
            for (int l = 0; l < lanes; ++l) fibre_of[l] = (3 * (l - k + lanes)) % lanes;
            placed[k] = _mm512_permutexvar_pd(_mm512_load_si512(fibre_of), v[k]);
        }
        for (int s = 0; s < 3; ++s) {
            unsigned value_one = 0;
            unsigned value_two = 0;
            for (int l = 0; l < lanes; ++l) {
                if ((s * lanes + l) % 3 == 1) value_one |= 1u << l;
                if ((s * lanes + l) % 3 == 2) value_two |= 1u << l;
            }
            Vec out = _mm512_mask_mov_pd(placed[0], static_cast<Mask>(value_one), placed[1]);
            out = _mm512_mask_mov_pd(out, static_cast<Mask>(value_two), placed[2]);
            store(first + s * lanes, out);
        }
    }
    // Lane l of vector s of 8 fibres of N = 2 ... 6 values one after another
    // holds a value of fibre (8s + l) / N: each lane of the result holds that
    // fibre's lane of per_fibre, so that the vectors as loaded take a value
    // per fibre, a threshold, without moving back into them.
    template <int N>
    static Vec spread_over_dense_rows(Vec per_fibre, int s) {
        alignas(64) long long fibre_of[lanes];
        for (int l = 0; l < lanes; ++l) fibre_of[l] = (s * lanes + l) / N;
        return _mm512_permutexvar_pd(_mm512_load_si512(fibre_of), per_fibre);
    }
    // load_dense_square the other way: the 8 fibres of N values at
    // first[0 ... 8N-1] receive value k from v[k].
    template <int N>
    static void store_dense_square(double* first, const Vec (&v)[lanes]) {
        static_assert(N == 2 || N == 3, "fibres of 2 or 3 values");
        if constexpr (N == 3) {
            store_three_value_rows(first, v);
        } else {
            // Lane l of vector s is value e % 2 of fibre e / 2, e = 8s + l.
            for (int s = 0; s < 2; ++s) {
                alignas(64) long long row_lane[lanes];
                for (int l = 0; l < lanes; ++l) {
                    const int e = s * lanes + l;
                    row_lane[l] = (e % 2 == 1 ? lanes : 0) + e / 2;
                }
                store(first + s * lanes, _mm512_permutex2var_pd(v[0], _mm512_load_si512(row_lane), v[1]));
            }
        }
    }
    // v[r] receives value r of the fibres at first[f * stride], f < lanes:
    // their first `values` values transposed, 1 <= values <= lanes, and
    // nothing past them read. Up to 4 values, v[4 ... 7] are left as +0.0
    // and the exchanges skip them.
    static void load_square(const double* first, std::ptrdiff_t stride, int values, Vec (&v)[lanes]) {
        for (int f = 0; f < 4; ++f) {
            const double* a = first + f * stride;
            const double* b = a + 4 * stride;
            v[f] = _mm512_insertf64x4(_mm512_castpd256_pd512(load_half(a, values)), load_half(b, values), 1);
            v[f + 4] = values <= 4 ? _mm512_setzero_pd()
                                   : _mm512_insertf64x4(_mm512_castpd256_pd512(load_half(a + 4, values - 4)),
                                                        load_half(b + 4, values - 4), 1);
        }
        if (values <= 4) {
            exchange_pairs_and_quads<4>(v);
        } else {
            exchange_pairs_and_quads<lanes>(v);
        }
    }
    // The fibres at first[f * stride] receive their first `values` values
    // from v transposed, and nothing past them is written; v is changed.
    static void store_square(double* first, std::ptrdiff_t stride, int values, Vec (&v)[lanes]) {
        if (values <= 4) {
            exchange_pairs_and_quads<4>(v);
        } else {
            exchange_pairs_and_quads<lanes>(v);
        }
        for (int f = 0; f < 4; ++f) {
            double* a = first + f * stride;
            double* b = a + 4 * stride;
            store_half(a, _mm512_castpd512_pd256(v[f]), values);
            store_half(b, _mm512_extractf64x4_pd(v[f], 1), values);
            if (values <= 4) continue;
            store_half(a + 4, _mm512_castpd512_pd256(v[f + 4]), values - 4);
            store_half(b + 4, _mm512_extractf64x4_pd(v[f + 4], 1), values - 4);
        }
    }

private:
    // The lanes below count, as the mask of a masked load or store.
    static Mask first_lanes(int count) { return static_cast<Mask>((1u << count) - 1); }
    // The rounds d = 1 and d = 2 on v[0 ... Rows-1], Rows 4 or 8.
    template <int Rows>
    static void exchange_pairs_and_quads(Vec (&v)[lanes]) {
        for (int i = 0; i < Rows; i += 2) {
            const Vec low = _mm512_unpacklo_pd(v[i], v[i + 1]);
            v[i + 1] = _mm512_unpackhi_pd(v[i], v[i + 1]);
            v[i] = low;
        }
        const __m512i low_pairs = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
        const __m512i high_pairs = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
        constexpr int firsts[] = {0, 1, 4, 5};
        for (int i : firsts) {
            if (i >= Rows) break;
            const Vec low = _mm512_permutex2var_pd(v[i], low_pairs, v[i + 2]);
            v[i + 2] = _mm512_permutex2var_pd(v[i], high_pairs, v[i + 2]);
            v[i] = low;
        }
    }
    // The first `count` of 4 values at p, +0.0 for the rest; none for count
    // <= 0. AVX-512VL's masked loads and stores of half vectors take a load
    // or a store alone; AVX's (vmaskmovpd) take a vector operation besides.
    static __m256d load_half(const double* p, int count) {
        if (count >= 4) return _mm256_loadu_pd(p);
        if (count <= 0) return _mm256_setzero_pd();
        return _mm256_maskz_loadu_pd(first_lanes(count), p);
    }
    static void store_half(double* p, __m256d v, int count) {
        if (count >= 4) {
            _mm256_storeu_pd(p, v);
        } else if (count > 0) {
#if defined(__GNUC__) || defined(__clang__)
            // GCC folds an upper half's extract into the masked store, as a
            // masked extract to memory, which faults on the lanes it leaves
            // out where a masked store does not: the empty asm keeps the
            // half in a register (for Clang as well, which has such folds).
            __asm__("" : "+v"(v));
#endif
            _mm256_mask_storeu_pd(p, first_lanes(count), v);
        }
    }
};

}  // namespace
}  // namespace tavrel::detail

#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic pop
#endif

#endif  // TAVREL_KERNEL_VECTOR_LAYERS_AVX512_H
