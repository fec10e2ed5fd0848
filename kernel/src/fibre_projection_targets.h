// The CPU targets of the projection kernel: which were compiled, which the
// running CPU supports, and a way to run a chosen one. The entries pick their
// target once, the widest supported one unless TAVREL_TARGET names a lower
// one, and use it for every call; tests, the fuzzer and the benchmark use
// this header to run each target in turn.
#ifndef TAVREL_KERNEL_FIBRE_PROJECTION_TARGETS_H
#define TAVREL_KERNEL_FIBRE_PROJECTION_TARGETS_H

#include <cstddef>
#include <cstdint>

#include "fibre_sort.h"
#include "long_fibres.h"

// 1 when the compiler emits code for the architecture: x86-64, AArch64.
#if defined(__x86_64__) || defined(_M_X64)
#  define TAVREL_ON_X86_64 1
#else
#  define TAVREL_ON_X86_64 0
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
#  define TAVREL_ON_AARCH64 1
#else
#  define TAVREL_ON_AARCH64 0
#endif

// 1 when this build holds the code of an architecture's vector targets: the
// build compiles that architecture's units of kernel/sources.txt and says so
// by defining TAVREL_ARCH_<ARCHITECTURE>, and the compiler emits code for it.
// Every unit that depends on the targets tests these macros alone: the x86-64
// ones (sse2, avx2, avx512) and the AArch64 one (neon).
#if defined(TAVREL_ARCH_X86_64) && TAVREL_ON_X86_64
#  define TAVREL_X86_VECTOR_TARGETS 1
#else
#  define TAVREL_X86_VECTOR_TARGETS 0
#endif
#if defined(TAVREL_ARCH_AARCH64) && TAVREL_ON_AARCH64
#  define TAVREL_NEON_VECTOR_TARGET 1
#else
#  define TAVREL_NEON_VECTOR_TARGET 0
#endif

namespace tavrel::detail {

enum class CpuTarget {
    scalar,  // the exact path alone (the reference), always compiled and supported
    sse2,    // 2 fibres per vector, the x86-64 baseline
    avx2,    // 4 fibres per vector
    avx512,  // 8 fibres per vector (AVX-512F and AVX-512VL)
    neon,    // 2 fibres per vector, the AArch64 baseline
};

// Every target, narrowest first within each architecture. A build compiles
// the vector targets of its own architecture only: sse2, avx2 and avx512 on
// x86-64, neon on AArch64, none elsewhere.
constexpr CpuTarget all_cpu_targets[] = {CpuTarget::scalar, CpuTarget::sse2, CpuTarget::avx2,
                                         CpuTarget::avx512, CpuTarget::neon};

// A short lower-case name, the one tavrel_target() returns and TAVREL_TARGET
// takes: "scalar", "sse2", "avx2", "avx512", "neon".
const char* target_name(CpuTarget target);

// The target whose target_name is `name`, compared without regard to ASCII
// case ("AVX2" is avx2); false for a null pointer or any other name.
bool target_from_name(const char* name, CpuTarget& target);

// True when this build holds the target's code.
bool is_compiled(CpuTarget target);

// True when the target is compiled and the CPU and the operating system can
// run it (for AVX and AVX-512 the OS must save the wider register state).
bool is_runnable(CpuTarget target);

// The target the entries use when the environment variable TAVREL_TARGET
// holds `requested` (null: unset): the named target when the CPU can run it;
// the widest runnable one when the name is empty, unknown or names a target
// that this build or this CPU cannot run.
CpuTarget requested_target(const char* requested);

// The target the entries use: requested_target of TAVREL_TARGET, read on
// first use and kept for the life of the process.
CpuTarget dispatched_target();

// project_fibre_stack on the given target, with the same contract. A target
// that is not runnable falls back to the scalar one.
void project_fibre_stack_on(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1,
                            std::int32_t d2);

// project_fibre_range on the given target, with the same contract. A target
// that is not runnable falls back to the scalar one.
void project_fibre_range_on(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                            std::int64_t first, std::int64_t count);

// project_fibres on the given target, with the same contract. A target that
// is not runnable falls back to the scalar one.
void project_fibres_on(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                       std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride);

// project_fibres_into on the given target, with the same contract. A target
// that is not runnable falls back to the scalar one.
void project_fibres_into_on(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                            std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, const double* from,
                            std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride);

// project_fibre_range on the dispatched target, for a call that
// range_refusal (fibre_checks.h) has accepted: the C entries check each call
// for its code, and this does not check it again.
void project_accepted_fibre_range(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                  std::int64_t first, std::int64_t count);

// The C entries' projection of fibres (tavrel.h) on the given target: the
// code of the call (fibres_into_refusal of fibre_checks.h, the radius, the
// scratch space), and when it is TAVREL_OK the fibres projected as asked,
// the candidates of long fibres sorted by `sort`. A target that is not
// runnable falls back to the scalar one.
int project_on(CpuTarget target, Projection projection, double radius, double* data, std::int64_t count,
               std::int32_t length, std::int64_t value_stride, std::int64_t fibre_stride, const double* from,
               std::int64_t from_value_stride, std::int64_t from_fibre_stride,
               LongSort sort = sort_without_nan);

// The vector paths for count >= 1 fibres of 1 <= n <= max_fibre_length
// values, onto the simplex of the given radius (finite and positive): fibre i's value k at from[i *
// from_fibre_stride + k * from_value_stride] projected into first[i * fibre_stride + k * value_stride],
// fibre_stride >= 1, the value strides not 0 when n > 1; from
// == first with the same strides is in place, and otherwise the two share no
// value. Each lives in a unit built for its target and must only be called
// when that target is runnable.
void project_fibres_sse2(double* first, std::int64_t count, std::int64_t value_stride,
                         std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                         std::int64_t from_fibre_stride, std::int32_t n, double radius);
void project_fibres_avx2(double* first, std::int64_t count, std::int64_t value_stride,
                         std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                         std::int64_t from_fibre_stride, std::int32_t n, double radius);
void project_fibres_avx512(double* first, std::int64_t count, std::int64_t value_stride,
                           std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                           std::int64_t from_fibre_stride, std::int32_t n, double radius);
void project_fibres_neon(double* first, std::int64_t count, std::int64_t value_stride,
                         std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                         std::int64_t from_fibre_stride, std::int32_t n, double radius);

// The vector routes for count >= 1 fibres of n > max_fibre_length values,
// with the arguments of the paths above and the simplex's radius (finite and
// positive): `sorted` and `values` are n doubles each of the call's scratch
// (LongFibreScratch), and `sort` sorts the candidates. Each lives in a unit built for its target and must
// only be called when that target is runnable.
void project_fibres_long_sse2(double* first, std::int64_t count, std::int64_t value_stride,
                              std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                              std::int64_t from_fibre_stride, std::int32_t n, double radius, double* sorted,
                              double* values, LongSort sort);
void project_fibres_long_avx2(double* first, std::int64_t count, std::int64_t value_stride,
                              std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                              std::int64_t from_fibre_stride, std::int32_t n, double radius, double* sorted,
                              double* values, LongSort sort);
void project_fibres_long_avx512(double* first, std::int64_t count, std::int64_t value_stride,
                                std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                                std::int64_t from_fibre_stride, std::int32_t n, double radius, double* sorted,
                                double* values, LongSort sort);
void project_fibres_long_neon(double* first, std::int64_t count, std::int64_t value_stride,
                              std::int64_t fibre_stride, const double* from, std::int64_t from_value_stride,
                              std::int64_t from_fibre_stride, std::int32_t n, double radius, double* sorted,
                              double* values, LongSort sort);

}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_FIBRE_PROJECTION_TARGETS_H
