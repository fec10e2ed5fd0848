// project_fibre_stack, project_fibre_range and the one place where they
// choose their CPU target.
#include "fibre_projection.h"

#include <atomic>

#include "fibre_projection_exact.h"
#include "fibre_projection_targets.h"

#if TAVREL_X86_VECTOR_TARGETS && defined(_MSC_VER) && !defined(__clang__)
#  include <intrin.h>
#endif

namespace tavrel::detail {
namespace {

#if TAVREL_X86_VECTOR_TARGETS && defined(_MSC_VER) && !defined(__clang__)

// The register state the OS saves on a context switch: XMM and YMM (0x6), and
// for AVX-512 also the opmask and ZMM state (0xE6).
constexpr unsigned long long ymm_state = 0x6;
constexpr unsigned long long zmm_state = 0xE6;

// True when CPUID leaf 7 reports the feature bit in EBX and the OS saves the
// given register state (checked through OSXSAVE and XGETBV).
bool cpu_has_leaf7_feature(int ebx_bit, unsigned long long state) {
    int regs[4];
    __cpuid(regs, 0);
    if (regs[0] < 7) return false;
    __cpuid(regs, 1);
    const bool osxsave = (regs[2] & (1 << 27)) != 0;
    const bool avx = (regs[2] & (1 << 28)) != 0;
    if (!osxsave || !avx || (_xgetbv(0) & state) != state) return false;
    __cpuidex(regs, 7, 0);
    return (regs[1] & (1 << ebx_bit)) != 0;
}

bool cpu_has_avx2() { return cpu_has_leaf7_feature(5, ymm_state); }
bool cpu_has_avx512f() { return cpu_has_leaf7_feature(16, zmm_state); }

#elif TAVREL_X86_VECTOR_TARGETS

// GCC's and Clang's runtimes check the OS register state as well.
bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512f() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

#endif

// The fibres [first, first + count) of a stack, each count 0 or more, on a
// target that the CPU can run; the callers have checked the range.
void run_target(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                std::int64_t first, std::int64_t count) {
    if (count == 0 || d2 == 0) return;
    // The stride between a fibre's values. Both extents are non-negative
    // 32-bit values, so the product fits 64 bits.
    const std::int64_t stride = std::int64_t{d0} * std::int64_t{d1};
    double* const start = data + first;
    switch (target) {
#if TAVREL_X86_VECTOR_TARGETS
        case CpuTarget::sse2: project_fibres_sse2(start, count, stride, d2); return;
        case CpuTarget::avx2: project_fibres_avx2(start, count, stride, d2); return;
        case CpuTarget::avx512: project_fibres_avx512(start, count, stride, d2); return;
#endif
#if TAVREL_NEON_VECTOR_TARGET
        case CpuTarget::neon: project_fibres_neon(start, count, stride, d2); return;
#endif
        default: project_fibre_range_exact(data, d0, d1, d2, first, count); return;
    }
}

// run_target on the range when the stack is projectable and the range lies
// inside it; otherwise nothing.
void run_target_if_inside(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                          std::int64_t first, std::int64_t count) {
    if (is_projectable(d0, d1, d2) && is_range_inside(d0, d1, first, count)) {
        run_target(target, data, d0, d1, d2, first, count);
    }
}

// The fibre count of a stack: 0 when an extent is negative, which no range
// then fits but the empty one at 0.
std::int64_t fibre_count(std::int32_t d0, std::int32_t d1) {
    return d0 < 0 || d1 < 0 ? 0 : std::int64_t{d0} * std::int64_t{d1};
}

CpuTarget widest_runnable_target() {
    CpuTarget widest = CpuTarget::exact;
    for (CpuTarget target : all_cpu_targets) {
        if (is_runnable(target)) widest = target;
    }
    return widest;
}

}  // namespace

const char* target_name(CpuTarget target) {
    switch (target) {
        case CpuTarget::exact: return "exact";
        case CpuTarget::sse2: return "sse2";
        case CpuTarget::avx2: return "avx2";
        case CpuTarget::avx512: return "avx512";
        case CpuTarget::neon: return "neon";
    }
    return "unknown";
}

bool is_compiled(CpuTarget target) {
    switch (target) {
        case CpuTarget::exact: return true;
        case CpuTarget::sse2:
        case CpuTarget::avx2:
        case CpuTarget::avx512: return TAVREL_X86_VECTOR_TARGETS;
        case CpuTarget::neon: return TAVREL_NEON_VECTOR_TARGET;
    }
    return false;
}

bool is_runnable(CpuTarget target) {
    if (!is_compiled(target)) return false;
#if TAVREL_X86_VECTOR_TARGETS
    if (target == CpuTarget::avx2) return cpu_has_avx2();
    if (target == CpuTarget::avx512) return cpu_has_avx512f();
#endif
    // SSE2 and NEON are their architectures' baselines: compiled is runnable.
    return true;
}

CpuTarget dispatched_target() {
    // Chosen on the first call. Threads that race here all find the same
    // target, so a relaxed atomic is enough; a guarded local static would need
    // the C++ runtime's guard, which ties a module that links its own runtime
    // to a recent C library (glibc 2.35).
    constexpr int not_chosen = -1;
    static std::atomic<int> chosen{not_chosen};
    int target = chosen.load(std::memory_order_relaxed);
    if (target == not_chosen) {
        target = static_cast<int>(widest_runnable_target());
        chosen.store(target, std::memory_order_relaxed);
    }
    return static_cast<CpuTarget>(target);
}

bool is_range_inside(std::int32_t d0, std::int32_t d1, std::int64_t first, std::int64_t count) {
    if (d0 < 0 || d1 < 0) return false;
    // first <= fibres, so fibres - first cannot overflow.
    const std::int64_t fibres = std::int64_t{d0} * std::int64_t{d1};
    return first >= 0 && count >= 0 && first <= fibres && count <= fibres - first;
}

void project_fibre_stack_on(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1,
                            std::int32_t d2) {
    project_fibre_range_on(target, data, d0, d1, d2, 0, fibre_count(d0, d1));
}

void project_fibre_range_on(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                            std::int64_t first, std::int64_t count) {
    run_target_if_inside(is_runnable(target) ? target : CpuTarget::exact, data, d0, d1, d2, first, count);
}

}  // namespace tavrel::detail

void tavrel::project_fibre_stack(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    detail::run_target_if_inside(detail::dispatched_target(), data, d0, d1, d2, 0, detail::fibre_count(d0, d1));
}

void tavrel::project_fibre_range(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                 std::int64_t first, std::int64_t count) {
    detail::run_target_if_inside(detail::dispatched_target(), data, d0, d1, d2, first, count);
}
