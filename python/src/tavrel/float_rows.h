// float32 rows for tavrel._core: fibres along axis 1 of 2-D float32 arrays,
// moved to and from float64 blocks a block at a time, so that the kernel's
// float64 work stays in the caches and the float32 arrays are read and
// written once; the simplex's support kept as bits by the forward pass; and
// the simplex's backward straight from float32 rows and those bits.
#ifndef TAVREL_PYTHON_FLOAT_ROWS_H
#define TAVREL_PYTHON_FLOAT_ROWS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#  include <emmintrin.h>
#endif

namespace tavrel_python {

using Index = std::ptrdiff_t;

// The float64 values of a block of a whole number of fibres: this many,
// 128 KB, stay in a core's L2 cache with the arrays they are read from.
constexpr Index block_values = 1 << 14;

// One float32 2-D array's rows: the first value and the strides, in floats.
struct FloatRows {
    char* first;
    Index fibre_stride;
    Index value_stride;

    float& at(Index i, Index k) const {
        return reinterpret_cast<float*>(first)[i * fibre_stride + k * value_stride];
    }
    bool side_by_side(Index n) const { return value_stride == 1 && fibre_stride == n; }
};

// Copies fibres first ... first + count - 1 of `rows` (n values each) into
// block, one fibre after another; rows side by side in one loop.
inline void gather(const FloatRows& rows, Index first, Index count, Index n, double* block) {
    if (rows.side_by_side(n)) {
        const float* from = &rows.at(first, 0);
        for (Index v = 0; v < count * n; ++v) block[v] = from[v];
        return;
    }
    for (Index i = 0; i < count; ++i)
        for (Index k = 0; k < n; ++k) block[i * n + k] = rows.at(first + i, k);
}

// Asks the caches for fibres first ... first + count - 1 of `rows`, side by
// side, ahead of their gather: the memory reads them while the kernel works
// on the block before.
inline void prefetch(const FloatRows& rows, Index first, Index count, Index n) {
#if defined(__GNUC__)
    if (count <= 0 || !rows.side_by_side(n)) return;
    const char* from = reinterpret_cast<const char*>(&rows.at(first, 0));
    const Index bytes = count * n * static_cast<Index>(sizeof(float));
    for (Index b = 0; b < bytes; b += 64) __builtin_prefetch(from + b, 0, 2);
#else
    (void)rows, (void)first, (void)count, (void)n;
#endif
}

// Writes block, rounded once to float32, into fibres first ... of `rows`.
inline void scatter(const double* block, Index first, Index count, Index n, const FloatRows& rows) {
    if (rows.side_by_side(n)) {
        float* to = &rows.at(first, 0);
        for (Index v = 0; v < count * n; ++v) to[v] = static_cast<float>(block[v]);
        return;
    }
    for (Index i = 0; i < count; ++i)
        for (Index k = 0; k < n; ++k) rows.at(first + i, k) = static_cast<float>(block[i * n + k]);
}

// The support of simplex projections as bits, which the backward reads
// instead of the projections themselves: one bit a value against the 32 of
// a float32 result. Fibre i's bits are row i of a 2-D uint8 array of
// support_bytes(n) bytes a row, bit k % 8 of byte k / 8 set where the
// float64 projection's value k is > 0.
struct SupportRows {
    std::uint8_t* first;
    Index fibre_stride;  // in bytes

    std::uint8_t* row(Index i) const { return first + i * fibre_stride; }
};

inline Index support_bytes(Index n) { return (n + 7) / 8; }

// The support byte of 1 <= count <= 8 values: bit j set where p[j] > 0.
// Eight values by SSE2's compares and sign masks on x86-64, a value at a
// time elsewhere.
inline unsigned support_byte(const double* p, Index count) {
#if defined(__SSE2__) || defined(_M_X64)
    if (count == 8) {
        const __m128d zero = _mm_setzero_pd();
        unsigned byte = 0;
        for (int j = 0; j < 8; j += 2)
            byte |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(p + j), zero))) << j;
        return byte;
    }
#endif
    unsigned byte = 0;
    for (Index j = 0; j < count; ++j) byte |= static_cast<unsigned>(p[j] > 0.0) << j;
    return byte;
}

// Writes the support of the projections in block (count fibres of n
// values) into fibres first ... first + count - 1 of `support`.
inline void write_support(const double* block, Index first, Index count, Index n,
                          const SupportRows& support) {
    for (Index i = 0; i < count; ++i) {
        const double* p = block + i * n;
        std::uint8_t* bytes = support.row(first + i);
        for (Index b = 0; 8 * b < n; ++b)
            bytes[b] = static_cast<std::uint8_t>(support_byte(p + 8 * b, std::min<Index>(8, n - 8 * b)));
    }
}

// The four doubles, 1.0 or +0.0, that four support bits stand for.
struct FourValues {
    double of_bit[4];
};

constexpr FourValues four_values(unsigned bits) {
    return {{static_cast<double>(bits & 1u), static_cast<double>((bits >> 1) & 1u),
             static_cast<double>((bits >> 2) & 1u), static_cast<double>((bits >> 3) & 1u)}};
}

constexpr FourValues nibble_values[16] = {
    four_values(0),  four_values(1),  four_values(2),  four_values(3),  four_values(4),  four_values(5),
    four_values(6),  four_values(7),  four_values(8),  four_values(9),  four_values(10), four_values(11),
    four_values(12), four_values(13), four_values(14), four_values(15),
};

// Writes into block, for fibres first ... first + count - 1 of `support`,
// a stand-in for their projections that has their support, which the
// kernel's gradient takes: 1.0 where the bit is set, +0.0 elsewhere; the
// eight values of a byte by two copies from a table.
inline void expand_support(const SupportRows& support, Index first, Index count, Index n, double* block) {
    for (Index i = 0; i < count; ++i) {
        const std::uint8_t* bytes = support.row(first + i);
        double* p = block + i * n;
        Index k = 0;
        for (; k + 8 <= n; k += 8) {
            std::memcpy(p + k, nibble_values[bytes[k >> 3] & 15u].of_bit, sizeof(FourValues));
            std::memcpy(p + k + 4, nibble_values[bytes[k >> 3] >> 4].of_bit, sizeof(FourValues));
        }
        for (; k < n; ++k) p[k] = static_cast<double>((bytes[k >> 3] >> (k & 7)) & 1u);
    }
}

#if defined(__GNUC__)
// The simplex's backward of one fibre of float32 values side by side,
// straight from its row of the incoming gradient g and its support bits,
// without float64 blocks: the kernel's tavrel_simplex_gradient on g's
// float64 values, rounded once. Its arithmetic is the kernel's two values
// at a time, with GCC's and Clang's vector extensions (SSE2 on x86-64,
// NEON on AArch64): the sums of the even and of the odd values of the
// support from +0.0 in storage order, +0.0 added off it (which leaves a
// sum's bits as they are), their sum divided by the support's size, and
// g_k - mean on the support, +0.0 off it. Where the support is empty, every
// value is +0.0.
#  define TAVREL_PYTHON_ROW_GRADIENT 1

typedef double DoublePair __attribute__((vector_size(16)));
typedef float FloatPair __attribute__((vector_size(8)));
typedef std::int64_t MaskPair __attribute__((vector_size(16)));

inline DoublePair load_pair(const float* from) {
#  if defined(__SSE2__)
    // GCC converts a pair of floats value by value; SSE2 does both at once.
    const __m128d pair =
        _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from))));
    DoublePair v;
    std::memcpy(&v, &pair, sizeof v);
    return v;
#  else
    FloatPair pair;
    std::memcpy(&pair, from, sizeof pair);
    return __builtin_convertvector(pair, DoublePair);
#  endif
}

inline void store_pair(float* to, DoublePair v) {
#  if defined(__SSE2__)
    __m128d pair;
    std::memcpy(&pair, &v, sizeof pair);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_castps_si128(_mm_cvtpd_ps(pair)));
#  else
    const FloatPair pair = __builtin_convertvector(v, FloatPair);
    std::memcpy(to, &pair, sizeof pair);
#  endif
}

// v's bits where mask, +0.0 elsewhere, without a branch on the support.
inline DoublePair kept_where(DoublePair v, MaskPair mask) {
    MaskPair bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= mask;
    std::memcpy(&v, &bits, sizeof bits);
    return v;
}

// The masks of four support bits, two pairs of lanes, all ones where a bit
// is set.
struct FourMasks {
    alignas(16) std::int64_t lane[4];
};

constexpr FourMasks four_masks(unsigned bits) {
    return {{(bits & 1u) ? -1 : 0, (bits & 2u) ? -1 : 0, (bits & 4u) ? -1 : 0, (bits & 8u) ? -1 : 0}};
}

constexpr FourMasks nibble_masks[16] = {
    four_masks(0),  four_masks(1),  four_masks(2),  four_masks(3),  four_masks(4),  four_masks(5),
    four_masks(6),  four_masks(7),  four_masks(8),  four_masks(9),  four_masks(10), four_masks(11),
    four_masks(12), four_masks(13), four_masks(14), four_masks(15),
};

// The masks of values 4q + 2 * half and the one after, from the nibble of
// the fibre's bits that holds values 4q ... 4q + 3.
inline MaskPair pair_masks_of(unsigned nibble, int half) {
    MaskPair masks;
    std::memcpy(&masks, nibble_masks[nibble].lane + 2 * half, sizeof masks);
    return masks;
}

// The lanes of two support bits, all ones where a bit is set: a table of
// its own for row_gradient's loop over any length, where two bits index it
// with less arithmetic than a nibble and a half would.
constexpr MaskPair pair_masks[4] = {{0, 0}, {-1, 0}, {0, -1}, {-1, -1}};

// The masks of values k and k + 1 (k even, so both in one byte).
inline MaskPair pair_support(const std::uint8_t* bytes, Index k) {
    return pair_masks[(bytes[k >> 3] >> (k & 7)) & 3u];
}

// The mean the support's values lose: the sums of its even and of its odd
// values (the lanes of sums) added, with the last value of a fibre of odd
// length in the even sum where it is in the support (last_in), divided by
// the support's size (the lanes of counts, and that value); 0 for an
// empty support.
inline double support_mean(DoublePair sums, MaskPair counts, bool last_in, float last) {
    double even = sums[0];
    Index support = static_cast<Index>(counts[0] + counts[1]);
    if (last_in) {
        even += static_cast<double>(last);
        ++support;
    }
    return support > 0 ? (even + sums[1]) / static_cast<double>(support) : 0.0;
}

// The gradient of the n values at to from those at g, the fibre's support
// in bytes; to shares no value with g.
inline void row_gradient(float* to, const float* g, const std::uint8_t* bytes, Index n) {
    DoublePair sums = {0.0, 0.0};
    MaskPair counts = {0, 0};
    Index k = 0;
    for (; k + 2 <= n; k += 2) {
        const MaskPair in = pair_support(bytes, k);
        sums += kept_where(load_pair(g + k), in);
        counts -= in;
    }
    const bool last_in = k < n && ((bytes[k >> 3] >> (k & 7)) & 1u) != 0;  // the last value, at an even k
    const double mean = support_mean(sums, counts, last_in, g[n - 1]);
    const DoublePair means = {mean, mean};
    for (k = 0; k + 2 <= n; k += 2)
        store_pair(to + k, kept_where(load_pair(g + k) - means, pair_support(bytes, k)));
    if (k < n) to[k] = last_in ? static_cast<float>(static_cast<double>(g[k]) - mean) : 0.0f;
}

// row_gradient for fibres of N = 2 ... longest_short_row values, with the
// same bits: the loops unrolled, the fibre's pairs and their masks held in
// registers from the sum to the write, a nibble of bits giving two masks
// (docs/experiments.md, "held in registers").
constexpr Index longest_short_row = 16;

template <int N>
inline void short_row_gradient(float* to, const float* g, const std::uint8_t* bytes) {
    static_assert(N >= 2 && N <= longest_short_row, "fibres of 2 to 16 values");
    constexpr int pairs = N / 2;
    const unsigned bits = N > 8 ? bytes[0] | unsigned{bytes[1]} << 8 : bytes[0];
    DoublePair values[pairs];
    MaskPair in[pairs];
    DoublePair sums = {0.0, 0.0};
    MaskPair counts = {0, 0};
    for (int p = 0; p < pairs; ++p) {
        values[p] = load_pair(g + 2 * p);
        in[p] = pair_masks_of((bits >> (4 * (p / 2))) & 15u, p & 1);
        sums += kept_where(values[p], in[p]);
        counts -= in[p];
    }
    const bool last_in = N % 2 == 1 && ((bits >> (N - 1)) & 1u) != 0;  // the last value, at an even k
    const double mean = support_mean(sums, counts, last_in, g[N - 1]);
    const DoublePair means = {mean, mean};
    for (int p = 0; p < pairs; ++p) store_pair(to + 2 * p, kept_where(values[p] - means, in[p]));
    if (N % 2 == 1) to[N - 1] = last_in ? static_cast<float>(static_cast<double>(g[N - 1]) - mean) : 0.0f;
}

template <int N>
inline void short_rows_gradient(const FloatRows& to, const FloatRows& g, const SupportRows& support,
                                Index first, Index count) {
    for (Index i = first; i < first + count; ++i)
        short_row_gradient<N>(&to.at(i, 0), &g.at(i, 0), support.row(i));
}

// The gradient of fibres first ... first + count - 1 of rows whose values
// lie side by side (value stride 1) in `to` and `g`.
inline void rows_gradient(const FloatRows& to, const FloatRows& g, const SupportRows& support, Index first,
                          Index count, Index n) {
    switch (n) {
        case 2: return short_rows_gradient<2>(to, g, support, first, count);
        case 3: return short_rows_gradient<3>(to, g, support, first, count);
        case 4: return short_rows_gradient<4>(to, g, support, first, count);
        case 5: return short_rows_gradient<5>(to, g, support, first, count);
        case 6: return short_rows_gradient<6>(to, g, support, first, count);
        case 7: return short_rows_gradient<7>(to, g, support, first, count);
        case 8: return short_rows_gradient<8>(to, g, support, first, count);
        case 9: return short_rows_gradient<9>(to, g, support, first, count);
        case 10: return short_rows_gradient<10>(to, g, support, first, count);
        case 11: return short_rows_gradient<11>(to, g, support, first, count);
        case 12: return short_rows_gradient<12>(to, g, support, first, count);
        case 13: return short_rows_gradient<13>(to, g, support, first, count);
        case 14: return short_rows_gradient<14>(to, g, support, first, count);
        case 15: return short_rows_gradient<15>(to, g, support, first, count);
        case 16: return short_rows_gradient<16>(to, g, support, first, count);
        default:
            for (Index i = first; i < first + count; ++i)
                row_gradient(&to.at(i, 0), &g.at(i, 0), support.row(i), n);
    }
}
#else
#  define TAVREL_PYTHON_ROW_GRADIENT 0
#endif

}  // namespace tavrel_python

#endif  // TAVREL_PYTHON_FLOAT_ROWS_H
