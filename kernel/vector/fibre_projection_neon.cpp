// The NEON vector path for 64-bit ARM: two fibres per vector. NEON is part of
// the AArch64 baseline, so this unit is built without extra flags and runs on
// every AArch64 CPU; no run-time check is needed.
//
// NEON's own minimum and maximum (FMIN, FMAX and their NM forms) return NaN
// for a NaN operand, or the other operand, and order -0.0 below +0.0; the
// vector layer asks for min(a, b) = a < b ? a : b exactly, so both are built
// from a compare and a bitwise select. Comparisons are the ordered ones
// (FCMGT, FCMGE), false when either operand is NaN.
#include "fibre_projection_targets.h"

#if TAVREL_NEON_VECTOR_TARGET

#  include <arm_neon.h>

namespace tavrel::detail {
namespace {

struct Neon {
    using Vec = float64x2_t;
    using Mask = uint64x2_t;
    static constexpr int lanes = 2;
    static Vec load(const double* p) { return vld1q_f64(p); }
    static void store(double* p, Vec v) { vst1q_f64(p, v); }
#  if defined(_MSC_VER) && !defined(__clang__)
    static void prefetch(const double* p) { __prefetch(p); }
#  else
    static void prefetch(const double* p) { __builtin_prefetch(p); }
#  endif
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
};

}  // namespace
}  // namespace tavrel::detail

#  include "fibre_projection_lanes.h"

void tavrel::detail::project_fibres_neon(double* first, std::int64_t count, std::int64_t stride,
                                         std::int32_t n) {
    project_fibres<Neon>(first, count, stride, n);
}

#endif
