// project_fibre_stack and the one place where it chooses its CPU target.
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

// The fibre count of a stack with something to project, or 0 when there is
// nothing to do (the stack is empty or not projectable). Both extents are then
// non-negative 32-bit values, so the product fits 64 bits.
std::int64_t fibres_to_project(std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    if (!is_projectable(d0, d1, d2) || d2 == 0) return 0;
    return std::int64_t{d0} * std::int64_t{d1};
}

// project_fibre_stack on a target that the CPU can run.
void run_target(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    const std::int64_t count = fibres_to_project(d0, d1, d2);
    if (count == 0) return;
    switch (target) {
#if TAVREL_X86_VECTOR_TARGETS
        case CpuTarget::sse2: project_fibres_sse2(data, count, count, d2); return;
        case CpuTarget::avx2: project_fibres_avx2(data, count, count, d2); return;
        case CpuTarget::avx512: project_fibres_avx512(data, count, count, d2); return;
#endif
#if TAVREL_NEON_VECTOR_TARGET
        case CpuTarget::neon: project_fibres_neon(data, count, count, d2); return;
#endif
        default: project_fibre_stack_exact(data, d0, d1, d2); return;
    }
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

void project_fibre_stack_on(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1,
                            std::int32_t d2) {
    run_target(is_runnable(target) ? target : CpuTarget::exact, data, d0, d1, d2);
}

}  // namespace tavrel::detail

void tavrel::project_fibre_stack(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    detail::run_target(detail::dispatched_target(), data, d0, d1, d2);
}
