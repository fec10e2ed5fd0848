// The C entries of tavrel.h: each checks its call for the code it returns
// (fibre_checks.h; the fibres entries through project_on, which also checks
// the radius and allocates long fibres' scratch), then hands an accepted
// call to the projection without a second check. Built into the library only (CMake), not into the modules,
// which need neither these entries nor the generated version.h.
#include "tavrel.h"

#include "fibre_checks.h"
#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "fibre_sort.h"
#include "long_fibres.h"
#include "tavrel/version.h"

// Turns C calls into kernel calls and reports the outcome as an integer code. The stack entry is
// the range entry over all d0*d1 fibres, and the range entry checks its arguments before it starts
// the projection. The strided entries meet in one helper, project, and differ just in the set they
// project onto, the radius, and whether the source is data itself or a separate array. The last
// functions return constant text for the target, a return code and the version.
int tavrel_project_fibre_stack(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    const int refusal = tavrel::detail::stack_refusal(d0, d1, d2);
    if (refusal != TAVREL_OK) return refusal;
    // Widening both factors before multiplying keeps the count exact: d0 = d1 = 65536 gives 2^32,
    // which a 32-bit product could not hold. A null data pointer is caught by the range entry,
    // since the check above never sees the pointer.
    return tavrel_project_fibre_range(data, d0, d1, d2, 0, std::int64_t{d0} * std::int64_t{d1});
}

// On a 2 x 2 stack, first = 3 with count = 2 ends at 5, past the 4 fibres, and gives
// TAVREL_ERROR_RANGE_OUTSIDE_STACK.
int tavrel_project_fibre_range(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                               std::int64_t first, std::int64_t count) {
    const int refusal = tavrel::detail::range_refusal(data, d0, d1, d2, first, count);
    if (refusal != TAVREL_OK) return refusal;
    // This call yields no status, so every refusal has to come from the check before it.
    tavrel::detail::project_accepted_fibre_range(data, d0, d1, d2, first, count);
    return TAVREL_OK;
}

// The choice is fixed when the library is built, so all strided entries hand the same sort to the
// projection.
tavrel::detail::LongSort tavrel::detail::library_long_sort() {
#if defined(TAVREL_WITH_VQSORT)
    return sort_by_vqsort;
#else
    return sort_without_nan;
#endif
}

namespace {

// A fibres entry: the checks and the projection, on the dispatched target.
int project(tavrel::detail::Projection projection, double radius, double* data, std::int64_t count,
            std::int32_t length, std::int64_t value_stride, std::int64_t fibre_stride, const double* source,
            std::int64_t source_value_stride, std::int64_t source_fibre_stride) {
    // The radius comes before data here but last in the public signatures, so the wrappers reorder
    // it.
    return tavrel::detail::project_on(tavrel::detail::dispatched_target(), projection, radius, data, count,
                                      length, value_stride, fibre_stride, source, source_value_stride,
                                      source_fibre_stride, tavrel::detail::library_long_sort());
}

constexpr auto simplex = tavrel::detail::Projection::simplex;
constexpr auto l1_ball = tavrel::detail::Projection::l1_ball;

}  // namespace

// Passing data and its own strides as the source makes the call in place. With the radius fixed at
// 1.0, TAVREL_ERROR_BAD_RADIUS cannot arise.
int tavrel_project_fibres(double* data, std::int64_t count, std::int32_t length, std::int64_t value_stride,
                          std::int64_t fibre_stride) {
    return project(simplex, 1.0, data, count, length, value_stride, fibre_stride, data, value_stride,
                   fibre_stride);
}

// The two layouts are independent. For 3 fibres of 4 values, rows in (strides 1 and 4) and a stack
// out (strides 3 and 1), value 2 of fibre 1 goes from source[6] to data[7].
int tavrel_project_fibres_into(double* data, std::int64_t count, std::int32_t length,
                               std::int64_t value_stride, std::int64_t fibre_stride, const double* source,
                               std::int64_t source_value_stride, std::int64_t source_fibre_stride) {
    return project(simplex, 1.0, data, count, length, value_stride, fibre_stride, source, source_value_stride,
                   source_fibre_stride);
}

int tavrel_project_simplex(double* data, std::int64_t count, std::int32_t length, std::int64_t value_stride,
                           std::int64_t fibre_stride, double radius) {
    return project(simplex, radius, data, count, length, value_stride, fibre_stride, data, value_stride,
                   fibre_stride);
}

int tavrel_project_simplex_into(double* data, std::int64_t count, std::int32_t length,
                                std::int64_t value_stride, std::int64_t fibre_stride, const double* source,
                                std::int64_t source_value_stride, std::int64_t source_fibre_stride,
                                double radius) {
    return project(simplex, radius, data, count, length, value_stride, fibre_stride, source,
                   source_value_stride, source_fibre_stride);
}

// At radius 1, (2, -1.5, 0) has magnitudes summing to 3.5, so they shrink by 1.25 and the result
// is (0.75, -0.25, 0); (0.2, -0.3, 0) sums to 0.5 and stays as it is.
int tavrel_project_l1_ball(double* data, std::int64_t count, std::int32_t length, std::int64_t value_stride,
                           std::int64_t fibre_stride, double radius) {
    return project(l1_ball, radius, data, count, length, value_stride, fibre_stride, data, value_stride,
                   fibre_stride);
}

int tavrel_project_l1_ball_into(double* data, std::int64_t count, std::int32_t length,
                                std::int64_t value_stride, std::int64_t fibre_stride, const double* source,
                                std::int64_t source_value_stride, std::int64_t source_fibre_stride,
                                double radius) {
    return project(l1_ball, radius, data, count, length, value_stride, fibre_stride, source,
                   source_value_stride, source_fibre_stride);
}

const char* tavrel_target(void) { return tavrel::detail::target_name(tavrel::detail::dispatched_target()); }

// A code added to tavrel.h needs its own case here, or callers get the default text for it.
const char* tavrel_error_name(int code) {
    switch (code) {
        case TAVREL_OK: return "TAVREL_OK";
        case TAVREL_ERROR_NEGATIVE_EXTENT: return "TAVREL_ERROR_NEGATIVE_EXTENT";
        case TAVREL_ERROR_FIBRE_TOO_LONG: return "TAVREL_ERROR_FIBRE_TOO_LONG";
        case TAVREL_ERROR_RANGE_OUTSIDE_STACK: return "TAVREL_ERROR_RANGE_OUTSIDE_STACK";
        case TAVREL_ERROR_NULL_DATA: return "TAVREL_ERROR_NULL_DATA";
        case TAVREL_ERROR_NEGATIVE_COUNT: return "TAVREL_ERROR_NEGATIVE_COUNT";
        case TAVREL_ERROR_ZERO_STRIDE: return "TAVREL_ERROR_ZERO_STRIDE";
        case TAVREL_ERROR_STRIDE_OVERFLOW: return "TAVREL_ERROR_STRIDE_OVERFLOW";
        case TAVREL_ERROR_BAD_RADIUS: return "TAVREL_ERROR_BAD_RADIUS";
        case TAVREL_ERROR_OUT_OF_MEMORY: return "TAVREL_ERROR_OUT_OF_MEMORY";
        // Keeps the result non-null for any integer, so callers can print it unchecked.
        default: return "unknown tavrel return code";
    }
}

// The string is fixed when the library is compiled, so a program can compare it with its own
// header's TAVREL_VERSION_STRING to detect a mismatch.
const char* tavrel_version(void) { return TAVREL_VERSION_STRING; }
