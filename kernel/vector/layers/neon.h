// The NEON vector layer for 64-bit ARM, Neon: two doubles per vector, and lane
// masks held as vectors of 64-bit lanes that are all ones or all zeros. NEON
// is part of the AArch64 baseline, so any AArch64 unit may include this header
// without a flag of its own: the NEON path (fibre_projection_neon.cpp) is
// written over it, and the lanes' tests run the vector path's steps over it.
//
// NEON's own minimum and maximum (FMIN, FMAX and their NM forms) return NaN
// for a NaN operand, or the other operand, and order -0.0 below +0.0; the
// vector layer asks for min(a, b) = a < b ? a : b exactly, so both are built
// from a compare and a bitwise select. Comparisons are the ordered ones
// (FCMGT, FCMGE), false when either operand is NaN. The operations are those
// that lanes/layer.h asks of a layer.
#ifndef TAVREL_KERNEL_VECTOR_LAYERS_NEON_H
#define TAVREL_KERNEL_VECTOR_LAYERS_NEON_H

#include <arm_neon.h>

#include <cstdint>

namespace tavrel::detail {
namespace {

struct Neon {
    using Vec = float64x2_t;
    using Mask = uint64x2_t;
    static constexpr int lanes = 2;
    static Vec load(const double* p) { return vld1q_f64(p); }
    static void store(double* p, Vec v) { vst1q_f64(p, v); }
    // No store that bypasses the caches: stream is store, fence nothing.
    static void stream(double* p, Vec v) { vst1q_f64(p, v); }
    static void fence() {}
    // Both for the L1 cache, as the compilers' plain prefetch is.
#if defined(_MSC_VER) && !defined(__clang__)
    static void prefetch(const double* p) { __prefetch(p); }
    static void prefetch_to_l1(const double* p) { __prefetch(p); }
#else
    static void prefetch(const double* p) { __builtin_prefetch(p); }
    static void prefetch_to_l1(const double* p) { __builtin_prefetch(p); }
#endif
    static Vec broadcast(double x) { return vdupq_n_f64(x); }
    static Vec add(Vec a, Vec b) { return vaddq_f64(a, b); }
    static Vec sub(Vec a, Vec b) { return vsubq_f64(a, b); }
    static Vec mul(Vec a, Vec b) { return vmulq_f64(a, b); }
    static Vec div(Vec a, Vec b) { return vdivq_f64(a, b); }
    static Vec min(Vec a, Vec b) { return vbslq_f64(vcltq_f64(a, b), a, b); }
    static Vec max(Vec a, Vec b) { return vbslq_f64(vcgtq_f64(a, b), a, b); }
    static Mask at_least(Vec a, Vec b) { return vcgeq_f64(a, b); }
    static Mask greater(Vec a, Vec b) { return vcgtq_f64(a, b); }
    static Mask equal(Vec a, Vec b) { return vceqq_f64(a, b); }
    // A value equals itself unless it is NaN.
    static Mask unordered(Vec a, Vec b) {
        return but_not(all_lanes(), vandq_u64(vceqq_f64(a, a), vceqq_f64(b, b)));
    }
    static Vec select(Mask m, Vec a, Vec b) { return vbslq_f64(m, a, b); }
    static Mask all_lanes() { return vdupq_n_u64(~std::uint64_t{0}); }
    static Mask no_lanes() { return vdupq_n_u64(0); }
    static Mask either(Mask m, Mask n) { return vorrq_u64(m, n); }
    static Mask both(Mask m, Mask n) { return vandq_u64(m, n); }
    static Mask but_not(Mask m, Mask n) { return vbicq_u64(m, n); }
    static bool any(Mask m) { return (vgetq_lane_u64(m, 0) | vgetq_lane_u64(m, 1)) != 0; }
    static unsigned lane_bits(Mask m) {
        return static_cast<unsigned>((vgetq_lane_u64(m, 0) & 1) | (vgetq_lane_u64(m, 1) & 2));
    }
    static Vec load_first(const double* p, int count, Vec rest) {
        return count >= lanes ? load(p) : vld1q_lane_f64(p, rest, 0);
    }
    static void store_first(double* p, Vec v, int count) {
        if (count >= lanes) {
            store(p, v);
        } else {
            vst1_f64(p, vget_low_f64(v));
        }
    }
    static void transpose(Vec (&v)[lanes]) {
        const Vec low = vzip1q_f64(v[0], v[1]);
        v[1] = vzip2q_f64(v[0], v[1]);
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

#endif  // TAVREL_KERNEL_VECTOR_LAYERS_NEON_H
