// The C++ entries of fibre_projection.h (the stack, a range of it, fibres in
// any layout in place and out of place) and the one place where every entry,
// the C ones included, chooses its CPU target.
#include "fibre_projection.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "fibre_checks.h"
#include "fibre_projection_exact.h"
#include "fibre_projection_targets.h"
#include "long_fibres.h"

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

// True when CPUID leaf 7 reports every feature bit of ebx_bits in EBX and the
// OS saves the given register state (checked through OSXSAVE and XGETBV).
bool cpu_has_leaf7_features(unsigned ebx_bits, unsigned long long state) {
    int regs[4];
    __cpuid(regs, 0);
    if (regs[0] < 7) return false;
    __cpuid(regs, 1);
    const bool osxsave = (regs[2] & (1 << 27)) != 0;
    const bool avx = (regs[2] & (1 << 28)) != 0;
    if (!osxsave || !avx || (_xgetbv(0) & state) != state) return false;
    __cpuidex(regs, 7, 0);
    return (static_cast<unsigned>(regs[1]) & ebx_bits) == ebx_bits;
}

bool cpu_has_avx2() { return cpu_has_leaf7_features(1u << 5, ymm_state); }
// AVX-512F (bit 16) and AVX-512VL (bit 31: masked loads and stores of half
// vectors), which every AVX-512 CPU but the Xeon Phi has.
bool cpu_has_avx512() { return cpu_has_leaf7_features((1u << 16) | (1u << 31), zmm_state); }

#elif TAVREL_X86_VECTOR_TARGETS

// GCC's and Clang's runtimes check the OS register state as well.
bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

#endif

// The simplex projection of fibres of up to max_fibre_length values
// (run_simplex's contract), on the vector path,
// which picks its route by layout (vector/lanes/layouts.h): fibres side by
// side in place as they lie, short rows in place straight into a block's
// registers where the target moves rows, the others through a buffer.
void run_short_fibres(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                      std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, const double* from,
                      std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride, double radius) {
    switch (target) {
#if TAVREL_X86_VECTOR_TARGETS
        case CpuTarget::sse2:
            return project_fibres_sse2(data, count, value_stride, fibre_stride, from, from_value_stride,
                                       from_fibre_stride, length, radius);
        case CpuTarget::avx2:
            return project_fibres_avx2(data, count, value_stride, fibre_stride, from, from_value_stride,
                                       from_fibre_stride, length, radius);
        case CpuTarget::avx512:
            return project_fibres_avx512(data, count, value_stride, fibre_stride, from, from_value_stride,
                                         from_fibre_stride, length, radius);
#endif
#if TAVREL_NEON_VECTOR_TARGET
        case CpuTarget::neon:
            return project_fibres_neon(data, count, value_stride, fibre_stride, from, from_value_stride,
                                       from_fibre_stride, length, radius);
#endif
        default: break;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        project_fibre_into(from + i * from_fibre_stride, from_value_stride, data + i * fibre_stride,
                           value_stride, length, radius, nullptr);
    }
}

// The simplex projection of fibres of more than max_fibre_length values
// (run_simplex's contract): the target's route for long fibres, or on the
// scalar target the exact path, fibre after fibre.
void run_long_fibres(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                     std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, const double* from,
                     std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride, double radius,
                     const LongFibreScratch& scratch) {
    switch (target) {
#if TAVREL_X86_VECTOR_TARGETS
        case CpuTarget::sse2:
            return project_fibres_long_sse2(data, count, value_stride, fibre_stride, from, from_value_stride,
                                            from_fibre_stride, length, radius, scratch.sorted, scratch.values,
                                            scratch.sort);
        case CpuTarget::avx2:
            return project_fibres_long_avx2(data, count, value_stride, fibre_stride, from, from_value_stride,
                                            from_fibre_stride, length, radius, scratch.sorted, scratch.values,
                                            scratch.sort);
        case CpuTarget::avx512:
            return project_fibres_long_avx512(data, count, value_stride, fibre_stride, from,
                                              from_value_stride, from_fibre_stride, length, radius,
                                              scratch.sorted, scratch.values, scratch.sort);
#endif
#if TAVREL_NEON_VECTOR_TARGET
        case CpuTarget::neon:
            return project_fibres_long_neon(data, count, value_stride, fibre_stride, from, from_value_stride,
                                            from_fibre_stride, length, radius, scratch.sorted, scratch.values,
                                            scratch.sort);
#endif
        default: break;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        project_fibre_into(from + i * from_fibre_stride, from_value_stride, data + i * fibre_stride,
                           value_stride, length, radius, scratch.sorted);
    }
}

// The simplex projection of the count fibres of length values at
// from[i*from_fibre_stride + k*from_value_stride] into data[i*fibre_stride +
// k*value_stride] (from == data with the same strides: in place), on a
// target that the CPU can run; the callers have checked the call and
// allocated the scratch. Fibres are independent, so their order is free: a
// negative fibre stride of data is walked from its other end, in both. A
// lone short fibre takes the exact path
// (longest_lone_fibre_on_the_exact_path).
void run_simplex(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                 std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, const double* from,
                 std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride, double radius,
                 const LongFibreScratch& scratch) {
    if (count == 0 || length == 0) return;
    if (length > max_fibre_length) {
        return run_long_fibres(target, data, count, length, value_stride, fibre_stride, from,
                               from_value_stride, from_fibre_stride, radius, scratch);
    }
    if (count == 1 && length <= longest_lone_fibre_on_the_exact_path) {
        project_fibre_into(from, from_value_stride, data, value_stride, length, radius, nullptr);
        return;
    }
    if (count == 1) fibre_stride = from_fibre_stride = 1;
    if (fibre_stride < 0) {
        data += (count - 1) * fibre_stride;
        from += (count - 1) * from_fibre_stride;
        fibre_stride = -fibre_stride;
        from_fibre_stride = -from_fibre_stride;
    }
    // A fibre of one value reads no stride; the vector path asks for one of
    // at least count.
    if (length == 1) value_stride = from_value_stride = static_cast<std::ptrdiff_t>(count);
    run_short_fibres(target, data, count, length, value_stride, fibre_stride, from, from_value_stride,
                     from_fibre_stride, radius);
}

// The magnitudes of short fibres that an l1-ball call projects together,
// as the rows of one buffer in automatic storage: enough fibres for the
// simplex route's blocks, few enough bytes for a thread's stack.
constexpr std::int32_t l1_batch_values = 512;
static_assert(l1_batch_values >= max_fibre_length, "a batch holds at least one fibre");

// The l1-ball projection of fibres of up to max_fibre_length values
// (run_simplex's contract), a batch at a time: the magnitudes of the
// batch's fibres outside the ball become the rows of a buffer, projected
// onto the simplex together on the target's route (each row gets the bits
// it gets alone), then written back with their fibres' signs.
void run_short_l1_ball(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                       std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, const double* from,
                       std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride, double radius) {
    double rows[l1_batch_values];
    std::int32_t outside[l1_batch_values];  // the fibres whose magnitudes are rows, from the batch's first
    const std::int64_t per_batch = l1_batch_values / length;
    for (std::int64_t first = 0; first < count; first += per_batch) {
        const std::int64_t end = first + std::min(per_batch, count - first);
        std::int64_t row_count = 0;
        for (std::int64_t i = first; i < end; ++i) {
            const double* x = from + i * from_fibre_stride;
            if (gather_magnitudes(x, from_value_stride, length, radius, rows + row_count * length)) {
                copy_kept_fibre(x, from_value_stride, data + i * fibre_stride, value_stride, length);
            } else {
                outside[row_count++] = static_cast<std::int32_t>(i - first);
            }
        }
        if (row_count == 0) continue;
        run_simplex(target, rows, row_count, length, 1, length, rows, 1, length, radius, LongFibreScratch{});
        for (std::int64_t r = 0; r < row_count; ++r) {
            const std::int64_t i = first + outside[r];
            write_signed_projection(rows + r * length, from + i * from_fibre_stride, from_value_stride,
                                    data + i * fibre_stride, value_stride, length);
        }
    }
}

// The l1-ball projection of the fibres (run_simplex's contract): short
// fibres a batch at a time, long ones fibre after fibre, each one's
// magnitudes, when they add up to more than the radius, projected onto the
// simplex on the same target.
void run_l1_ball(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                 std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, const double* from,
                 std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride, double radius,
                 const LongFibreScratch& scratch) {
    if (count == 0 || length == 0) return;
    if (length <= max_fibre_length) {
        return run_short_l1_ball(target, data, count, length, value_stride, fibre_stride, from,
                                 from_value_stride, from_fibre_stride, radius);
    }
    const auto project_simplex = [&](double* values, std::int32_t n) {
        run_simplex(target, values, 1, n, 1, 1, values, 1, 1, radius, scratch);
    };
    for (std::int64_t i = 0; i < count; ++i) {
        project_l1_fibre_into(from + i * from_fibre_stride, from_value_stride, data + i * fibre_stride,
                              value_stride, length, radius, scratch.magnitudes, project_simplex);
    }
}

// The fibres of a call that has been checked and whose scratch is
// allocated, projected as asked on a target the CPU can run.
void run_projection(CpuTarget target, Projection projection, double* data, std::int64_t count,
                    std::int32_t length, std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                    const double* from, std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride,
                    double radius, const LongFibreScratch& scratch) {
    if (projection == Projection::l1_ball) {
        return run_l1_ball(target, data, count, length, value_stride, fibre_stride, from, from_value_stride,
                           from_fibre_stride, radius, scratch);
    }
    run_simplex(target, data, count, length, value_stride, fibre_stride, from, from_value_stride,
                from_fibre_stride, radius, scratch);
}

// The short fibres of the module's calls, which need no scratch: the
// simplex of radius 1.
void run_fibres(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, const double* from,
                std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride) {
    run_simplex(target, data, count, length, value_stride, fibre_stride, from, from_value_stride,
                from_fibre_stride, 1.0, LongFibreScratch{});
}

// The fibres [first, first + count) of a stack, each count 0 or more, on a
// target that the CPU can run; the callers have checked the range. A stack
// is fibres side by side, each fibre's values d0*d1 apart.
void run_target(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                std::int64_t first, std::int64_t count) {
    // An empty range may come with a null data pointer, which no offset may
    // be added to.
    if (count == 0 || d2 == 0) return;
    // Both extents are non-negative 32-bit values, so the product fits 64
    // bits.
    const auto stride = static_cast<std::ptrdiff_t>(std::int64_t{d0} * std::int64_t{d1});
    run_fibres(target, data + first, count, d2, stride, 1, data + first, stride, 1);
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
    CpuTarget widest = CpuTarget::scalar;
    for (CpuTarget target : all_cpu_targets) {
        if (is_runnable(target)) widest = target;
    }
    return widest;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when a and b hold the same characters but for ASCII case.
bool same_name(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    }
    return *a == *b;
}

// The value of TAVREL_TARGET, or null when it is unset. std::getenv reads the
// C runtime's copy of the environment (on Windows too, MinGW's and MSVC's
// alike) and allocates nothing; MSVC's advice to use _dupenv_s instead is
// about a buffer that this code never keeps.
const char* target_variable() {
#if defined(_MSC_VER)
#  pragma warning(suppress : 4996)
#endif
    return std::getenv("TAVREL_TARGET");
}

}  // namespace

const char* target_name(CpuTarget target) {
    switch (target) {
        case CpuTarget::scalar: return "scalar";
        case CpuTarget::sse2: return "sse2";
        case CpuTarget::avx2: return "avx2";
        case CpuTarget::avx512: return "avx512";
        case CpuTarget::neon: return "neon";
    }
    return "unknown";
}

bool target_from_name(const char* name, CpuTarget& target) {
    if (name == nullptr) return false;
    for (CpuTarget candidate : all_cpu_targets) {
        if (same_name(name, target_name(candidate))) {
            target = candidate;
            return true;
        }
    }
    return false;
}

bool is_compiled(CpuTarget target) {
    switch (target) {
        case CpuTarget::scalar: return true;
        case CpuTarget::sse2:
        case CpuTarget::avx2:
        case CpuTarget::avx512: return TAVREL_X86_VECTOR_TARGETS;
        case CpuTarget::neon: return TAVREL_NEON_VECTOR_TARGET;
    }
    return false;
}

#if TAVREL_X86_VECTOR_TARGETS
namespace {

// Bits of the x86 vector targets the CPU runs beyond SSE2, asked once: every
// call asks whether its target runs, and CPUID under a hypervisor exits to it
// (dearer than a small call's whole projection). A relaxed atomic, as in
// dispatched_target.
constexpr int runs_avx2 = 1;
constexpr int runs_avx512 = 2;

int vector_targets_run() {
    constexpr int not_asked = -1;
    static std::atomic<int> known{not_asked};
    int run = known.load(std::memory_order_relaxed);
    if (run == not_asked) {
        run = (cpu_has_avx2() ? runs_avx2 : 0) | (cpu_has_avx512() ? runs_avx512 : 0);
        known.store(run, std::memory_order_relaxed);
    }
    return run;
}

}  // namespace
#endif

bool is_runnable(CpuTarget target) {
    if (!is_compiled(target)) return false;
#if TAVREL_X86_VECTOR_TARGETS
    if (target == CpuTarget::avx2) return (vector_targets_run() & runs_avx2) != 0;
    if (target == CpuTarget::avx512) return (vector_targets_run() & runs_avx512) != 0;
#endif
    // SSE2 and NEON are their architectures' baselines: compiled is runnable.
    return true;
}

CpuTarget requested_target(const char* requested) {
    CpuTarget target = CpuTarget::scalar;
    if (target_from_name(requested, target) && is_runnable(target)) return target;
    return widest_runnable_target();
}

CpuTarget dispatched_target() {
    // Chosen on the first call. Threads that race here all find the same
    // target (the environment is not changed under a running kernel), so a
    // relaxed atomic is enough; a guarded local static would need the C++
    // runtime's guard, which ties a module that links its own runtime to a
    // recent C library (glibc 2.35).
    constexpr int not_chosen = -1;
    static std::atomic<int> chosen{not_chosen};
    int target = chosen.load(std::memory_order_relaxed);
    if (target == not_chosen) {
        target = static_cast<int>(requested_target(target_variable()));
        chosen.store(target, std::memory_order_relaxed);
    }
    return static_cast<CpuTarget>(target);
}

bool allocate_scratch(LongFibreScratch& scratch, std::int32_t length, Projection projection) {
    scratch = LongFibreScratch{};
    if (length <= max_fibre_length) return true;
    // std::malloc, not operator new: the module must not draw in the C++
    // runtime's allocation, which throws.
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(double);
    scratch.sorted = static_cast<double*>(std::malloc(bytes));
    scratch.values = static_cast<double*>(std::malloc(bytes));
    if (projection == Projection::l1_ball) scratch.magnitudes = static_cast<double*>(std::malloc(bytes));
    if (scratch.sorted && scratch.values && (projection == Projection::simplex || scratch.magnitudes))
        return true;
    release_scratch(scratch);
    return false;
}

void release_scratch(LongFibreScratch& scratch) {
    std::free(scratch.sorted);
    std::free(scratch.values);
    std::free(scratch.magnitudes);
    scratch = LongFibreScratch{};
}

int project_on(CpuTarget target, Projection projection, double radius, double* data, std::int64_t count,
               std::int32_t length, std::int64_t value_stride, std::int64_t fibre_stride, const double* from,
               std::int64_t from_value_stride, std::int64_t from_fibre_stride, LongSort sort) {
    if (!is_valid_radius(radius)) return TAVREL_ERROR_BAD_RADIUS;
    const int refusal = fibres_into_refusal(data, count, length, value_stride, fibre_stride, from,
                                            from_value_stride, from_fibre_stride);
    if (refusal != TAVREL_OK || count == 0 || length == 0) return refusal;
    LongFibreScratch scratch;
    if (!allocate_scratch(scratch, length, projection)) return TAVREL_ERROR_OUT_OF_MEMORY;
    scratch.sort = sort;
    // The refusals have held every stride to a pointer offset.
    run_projection(is_runnable(target) ? target : CpuTarget::scalar, projection, data, count, length,
                   static_cast<std::ptrdiff_t>(value_stride), static_cast<std::ptrdiff_t>(fibre_stride), from,
                   static_cast<std::ptrdiff_t>(from_value_stride),
                   static_cast<std::ptrdiff_t>(from_fibre_stride), radius, scratch);
    release_scratch(scratch);
    return TAVREL_OK;
}

void project_fibres_into_on(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                            std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, const double* from,
                            std::ptrdiff_t from_value_stride, std::ptrdiff_t from_fibre_stride) {
    project_on(target, Projection::simplex, 1.0, data, count, length, value_stride, fibre_stride, from,
               from_value_stride, from_fibre_stride);
}

void project_accepted_fibre_range(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                  std::int64_t first, std::int64_t count) {
    run_target(dispatched_target(), data, d0, d1, d2, first, count);
}

// In place is out of place from the fibres themselves.
void project_fibres_on(CpuTarget target, double* data, std::int64_t count, std::int32_t length,
                       std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride) {
    project_fibres_into_on(target, data, count, length, value_stride, fibre_stride, data, value_stride,
                           fibre_stride);
}

void project_fibre_stack_on(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1,
                            std::int32_t d2) {
    project_fibre_range_on(target, data, d0, d1, d2, 0, fibre_count(d0, d1));
}

void project_fibre_range_on(CpuTarget target, double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                            std::int64_t first, std::int64_t count) {
    run_target_if_inside(is_runnable(target) ? target : CpuTarget::scalar, data, d0, d1, d2, first, count);
}

}  // namespace tavrel::detail

void tavrel::project_fibre_stack(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    detail::run_target_if_inside(detail::dispatched_target(), data, d0, d1, d2, 0,
                                 detail::fibre_count(d0, d1));
}

void tavrel::project_fibres(double* data, std::int64_t count, std::int32_t length,
                            std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride) {
    detail::project_fibres_on(detail::dispatched_target(), data, count, length, value_stride, fibre_stride);
}

void tavrel::project_fibres_into(double* data, std::int64_t count, std::int32_t length,
                                 std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                                 const double* source, std::ptrdiff_t source_value_stride,
                                 std::ptrdiff_t source_fibre_stride) {
    detail::project_fibres_into_on(detail::dispatched_target(), data, count, length, value_stride,
                                   fibre_stride, source, source_value_stride, source_fibre_stride);
}

void tavrel::project_fibre_range(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                 std::int64_t first, std::int64_t count) {
    detail::run_target_if_inside(detail::dispatched_target(), data, d0, d1, d2, first, count);
}
