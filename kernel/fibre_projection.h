// tavrel's projection kernel: every fibre of a column-major double stack is
// replaced, in place, by its Euclidean projection onto the unit probability
// simplex {x : x_k >= 0, sum_k x_k = 1}.
//
// This header is all a C++ caller needs: `#include <tavrel/fibre_projection.h>`
// and link tavrel::tavrel (installed: libtavrel; in this tree also
// `#include "fibre_projection.h"` and the target `fibre_projection`). The
// kernel is host-free: it keeps no state between calls and runs entirely on
// the calling thread; it allocates nothing but, for fibres of more than
// max_fibre_length values, one call's scratch space on the heap (tavrel.h). tavrel.h, which it includes,
// declares the same entries for C, and tavrel_target(), the CPU target in use
// (which the environment variable TAVREL_TARGET may lower).
//
// Stack: a call's scratch space is automatic storage on the calling thread's
// stack: on the x86-64 vector targets (GCC 12) under 4 KB up to 5 values per
// fibre, 55 to 60 KB from 6 to 10 values (the buffer of the fibres set aside
// for their NaN) and up to 77 KB at 40, and out of place (project_fibres_into)
// into rows up to a tile more, 64 fibres' worth (20 KB at 40), and for the
// l1 ball 7 KB more, its batch of magnitudes; under 2 KB on the scalar target
// (8 KB for the l1 ball). A thread with a 128 KB stack (musl's default) is enough; kernel_tests'
// SmallStack test runs every target at every length on one and prints the
// figure of its build.
#ifndef TAVREL_KERNEL_FIBRE_PROJECTION_H
#define TAVREL_KERNEL_FIBRE_PROJECTION_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "tavrel.h"

namespace tavrel {

// The longest fibre of project_fibre_stack, project_fibre_range and the
// MATLAB module: the capacity, in doubles, of each of the two scratch
// buffers the kernel keeps in automatic storage. It also sets how much
// vector code is built: each vector target holds one specialisation per
// fibre length from 1 to max_fibre_length, so raising it adds to the size of
// the library and to the time its vector units take to compile. The fibres
// entries (project_fibres, the simplex and l1-ball entries) take longer
// fibres too, through scratch space on the heap.
constexpr std::int32_t max_fibre_length = TAVREL_MAX_FIBRE_LENGTH;

// A view of a column-major d0 x d1 x d2 array of doubles. Fibre i
// (0 <= i < d0*d1, i = row + column*d0) is the d2 values at
// data[i + k*d0*d1], k = 0 ... d2-1. The view never owns the memory.
struct FibreStack {
    double* data;
    std::int32_t d0;
    std::int32_t d1;
    std::int32_t d2;
};

// True when the kernel will project a stack of these extents: none is negative
// and d2 fits the scratch buffers. Any other stack is left untouched.
constexpr bool is_projectable(std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    return d0 >= 0 && d1 >= 0 && d2 >= 0 && d2 <= max_fibre_length;
}

// Two ways to see a refusal: the C entries of tavrel.h return a code, and
// the `_checked` entries below throw std::invalid_argument, before any value
// is read or written, with what() naming the entry, the code and the
// argument at fault. The entries without `_checked` (project_fibre_stack,
// project_fibre_range, project_fibres, project_fibres_into) are kept as
// earlier releases had them, for callers who rely on them: they refuse the
// same calls silently, and the caller cannot tell a refusal from a
// projection. New code calls a `_checked` entry or a C entry.

// Projects every fibre of the stack at `data`, in place, fibre after fibre in
// order of their linear position. `data` must address d0*d1*d2 doubles; no
// value beyond them is read or written. The fibre count and every offset are
// computed in 64-bit arithmetic, so any 32-bit extents are safe.
//
// A stack that is not projectable (a negative extent, or d2 above
// max_fibre_length) is refused silently: nothing is read or written. A stack
// with d0*d1 == 0 or d2 == 0 has nothing to project; `data` is not touched
// and may be null. (tavrel_project_fibre_stack also refuses a null `data`
// with values to project, which this entry takes as the caller's promise.)
//
// Results are fixed bit for bit under the default floating-point environment,
// NaN and tie cases included: every stored value is positive or +0.0.
TAVREL_API void project_fibre_stack(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2);

// Projects the fibres with linear index first ... first + count - 1 of the
// stack at `data` (the d0 x d1 x d2 stack, each fibre's values d0*d1 apart),
// in place, with the bits project_fibre_stack gives them, however the stack
// is split. The values of other fibres are neither read nor written, and
// nothing is shared between calls: threads may project disjoint ranges of
// one stack at the same time. A stack that is not projectable, or a range
// that is not inside it (first < 0, count < 0 or first + count > d0*d1), is
// refused silently: nothing is read or written.
TAVREL_API void project_fibre_range(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                    std::int64_t first, std::int64_t count);

// Projects `count` fibres of `length` values, in place, in any layout: fibre
// i (0 <= i < count) is the values data[i*fibre_stride + k*value_stride],
// k = 0 ... length-1, strides in doubles, negative ones included. Every
// fibre gets the bits project_fibre_stack(fibre, 1, 1, length) gives it
// alone; values outside the fibres are neither read nor written, and the
// fibres must not share values. Fibres of any length are taken (of more
// than max_fibre_length values, with the bits of the exact method at that
// length). A call that tavrel_project_fibres refuses (see tavrel.h) is
// refused silently here, and so is one whose scratch space the heap
// refuses: nothing is read or written.
TAVREL_API void project_fibres(double* data, std::int64_t count, std::int32_t length,
                               std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride);

// project_fibres out of place: the projections of the fibres of `source`
// (fibre i's value k at source[i*source_fibre_stride + k*source_value_stride])
// are written to the fibres of data; source is only read, and the two
// layouts may differ. The fibres of data must not share a value with those
// of source, unless source is data with the same strides. A call that
// tavrel_project_fibres_into refuses is refused silently.
TAVREL_API void project_fibres_into(double* data, std::int64_t count, std::int32_t length,
                                    std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                                    const double* source, std::ptrdiff_t source_value_stride,
                                    std::ptrdiff_t source_fibre_stride);

inline void project_fibre_stack(const FibreStack& stack) {
    project_fibre_stack(stack.data, stack.d0, stack.d1, stack.d2);
}

// The checked entries, declared only where the compiler has exceptions on.
// Each does what its C entry does and throws where the C entry returns a
// code other than TAVREL_OK: std::bad_alloc for TAVREL_ERROR_OUT_OF_MEMORY,
// std::invalid_argument for a refusal, whose what() names the code and the
// argument at fault, e.g. "tavrel::project_fibre_stack_checked:
// TAVREL_ERROR_FIBRE_TOO_LONG: d2 is 41; a fibre holds at most 40 values".
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#  define TAVREL_HAS_PROJECT_FIBRES_CHECKED 1
namespace detail {

// What a refusal of the fibres in one layout says of the call.
// `pointer` names the pointer of the fibres: "data" or "source".
inline std::string fibres_refusal_message(int code, std::int64_t count, std::int32_t length,
                                          std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                                          const char* pointer = "data") {
    switch (code) {
        case TAVREL_ERROR_NEGATIVE_COUNT:
            return "count is " + std::to_string(count) + " and length " + std::to_string(length) +
                   "; both must be 0 or more";
        case TAVREL_ERROR_ZERO_STRIDE:
            return "value_stride is " + std::to_string(value_stride) + " with length " +
                   std::to_string(length) + ", fibre_stride " + std::to_string(fibre_stride) +
                   " with count " + std::to_string(count) +
                   "; a stride may be 0 only where it is not used (value_stride " +
                   "when length is 1, fibre_stride when count is 1)";
        case TAVREL_ERROR_STRIDE_OVERFLOW:
            return "the farthest value, (count-1)*|fibre_stride| + (length-1)*|value_stride| with count " +
                   std::to_string(count) + ", length " + std::to_string(length) + ", value_stride " +
                   std::to_string(value_stride) + ", fibre_stride " + std::to_string(fibre_stride) +
                   ", lies beyond any pointer offset (its offset in bytes must fit a ptrdiff_t)";
        case TAVREL_ERROR_NULL_DATA:
            return std::string(pointer) + " is null with " + std::to_string(count) + " fibres of " +
                   std::to_string(length) + " values to project";
        default: return "the call was refused";
    }
}

// What a refusal of a stack or of a range of it says of the call.
inline std::string stack_refusal_message(int code, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                         std::int64_t first, std::int64_t count) {
    const std::string extents = std::to_string(d0) + " x " + std::to_string(d1) + " x " + std::to_string(d2);
    switch (code) {
        case TAVREL_ERROR_NEGATIVE_EXTENT: return "the extents are " + extents + "; each must be 0 or more";
        case TAVREL_ERROR_FIBRE_TOO_LONG:
            return "d2 is " + std::to_string(d2) + "; a fibre holds at most " +
                   std::to_string(TAVREL_MAX_FIBRE_LENGTH) + " values";
        case TAVREL_ERROR_RANGE_OUTSIDE_STACK:
            return "the range of " + std::to_string(count) + " fibres from fibre " + std::to_string(first) +
                   " is not inside the " + extents + " stack, whose fibres are 0 ... d0*d1-1";
        case TAVREL_ERROR_NULL_DATA: return "data is null with a " + extents + " stack to project";
        default: return "the call was refused";
    }
}

// What a refusal of the radius says of it.
inline std::string radius_refusal_message(double radius) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.17g", radius);
    return std::string("radius is ") + shown + "; a radius must be finite and positive";
}

// Throws the refusal of `entry` when code is not TAVREL_OK: std::bad_alloc
// when the heap refused the scratch space.
inline void throw_if_refused(const char* entry, int code, const std::string& why) {
    if (code == TAVREL_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    if (code != TAVREL_OK)
        throw std::invalid_argument(std::string("tavrel::") + entry + ": " + tavrel_error_name(code) + ": " +
                                    why);
}

}  // namespace detail

// project_fibre_stack, throwing where tavrel_project_fibre_stack refuses.
inline void project_fibre_stack_checked(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    const int code = tavrel_project_fibre_stack(data, d0, d1, d2);
    if (code != TAVREL_OK)
        detail::throw_if_refused("project_fibre_stack_checked", code,
                                 detail::stack_refusal_message(code, d0, d1, d2, 0, 0));
}

// project_fibre_range, throwing where tavrel_project_fibre_range refuses.
inline void project_fibre_range_checked(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                        std::int64_t first, std::int64_t count) {
    const int code = tavrel_project_fibre_range(data, d0, d1, d2, first, count);
    if (code != TAVREL_OK)
        detail::throw_if_refused("project_fibre_range_checked", code,
                                 detail::stack_refusal_message(code, d0, d1, d2, first, count));
}

// project_fibres, throwing where tavrel_project_fibres refuses.
inline void project_fibres_checked(double* data, std::int64_t count, std::int32_t length,
                                   std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride) {
    const int code = tavrel_project_fibres(data, count, length, value_stride, fibre_stride);
    if (code != TAVREL_OK)
        detail::throw_if_refused(
            "project_fibres_checked", code,
            detail::fibres_refusal_message(code, count, length, value_stride, fibre_stride));
}

namespace detail {

// Why an out-of-place fibres entry refused with `code` (not TAVREL_OK, not
// TAVREL_ERROR_BAD_RADIUS), naming the fibres written ("data: ...") or read
// ("source: ..."). The fibres written are checked first: a refusal other
// than null data is theirs when their layout alone, in place on a null
// pointer (which projects nothing), gets the same code.
inline std::string fibres_into_refusal_message(int code, const double* data, std::int64_t count,
                                               std::int32_t length, std::ptrdiff_t value_stride,
                                               std::ptrdiff_t fibre_stride,
                                               std::ptrdiff_t source_value_stride,
                                               std::ptrdiff_t source_fibre_stride) {
    const bool written = code == TAVREL_ERROR_NULL_DATA
                             ? data == nullptr
                             : tavrel_project_fibres_into(nullptr, count, length, value_stride, fibre_stride,
                                                          nullptr, value_stride, fibre_stride) == code;
    if (code == TAVREL_ERROR_NULL_DATA)
        return fibres_refusal_message(code, count, length, 0, 0, written ? "data" : "source");
    return written ? "data: " + fibres_refusal_message(code, count, length, value_stride, fibre_stride)
                   : "source: " + fibres_refusal_message(code, count, length, source_value_stride,
                                                         source_fibre_stride);
}

// A projection of any radius in place, `project` its C entry
// (tavrel_project_simplex, tavrel_project_l1_ball), throwing with the name
// of `checked` where it refuses: the radius first, then the fibres.
template <typename Entry>
inline void project_checked(const char* checked, Entry project, double* data, std::int64_t count,
                            std::int32_t length, std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                            double radius) {
    const int code = project(data, count, length, value_stride, fibre_stride, radius);
    if (code != TAVREL_OK)
        throw_if_refused(checked, code,
                         code == TAVREL_ERROR_BAD_RADIUS
                             ? radius_refusal_message(radius)
                             : fibres_refusal_message(code, count, length, value_stride, fibre_stride));
}

// project_checked out of place (tavrel_project_simplex_into,
// tavrel_project_l1_ball_into).
template <typename Entry>
inline void project_into_checked(const char* checked, Entry project, double* data, std::int64_t count,
                                 std::int32_t length, std::ptrdiff_t value_stride,
                                 std::ptrdiff_t fibre_stride, const double* source,
                                 std::ptrdiff_t source_value_stride, std::ptrdiff_t source_fibre_stride,
                                 double radius) {
    const int code = project(data, count, length, value_stride, fibre_stride, source, source_value_stride,
                             source_fibre_stride, radius);
    if (code != TAVREL_OK)
        throw_if_refused(
            checked, code,
            code == TAVREL_ERROR_BAD_RADIUS
                ? radius_refusal_message(radius)
                : fibres_into_refusal_message(code, data, count, length, value_stride, fibre_stride,
                                              source_value_stride, source_fibre_stride));
}

}  // namespace detail

// project_fibres_into, throwing where tavrel_project_fibres_into refuses;
// what() names the fibres written ("data: ...") or read ("source: ...").
inline void project_fibres_into_checked(double* data, std::int64_t count, std::int32_t length,
                                        std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                                        const double* source, std::ptrdiff_t source_value_stride,
                                        std::ptrdiff_t source_fibre_stride) {
    const int code = tavrel_project_fibres_into(data, count, length, value_stride, fibre_stride, source,
                                                source_value_stride, source_fibre_stride);
    if (code != TAVREL_OK)
        detail::throw_if_refused(
            "project_fibres_into_checked", code,
            detail::fibres_into_refusal_message(code, data, count, length, value_stride, fibre_stride,
                                                source_value_stride, source_fibre_stride));
}

// Projects every fibre, in place, onto the simplex of the given radius,
// {x : x_k >= 0, sum_k x_k = radius}: tavrel_project_simplex, throwing where
// it refuses (a radius that is not finite and positive:
// "TAVREL_ERROR_BAD_RADIUS: radius is 0; ...").
inline void project_simplex_checked(double* data, std::int64_t count, std::int32_t length,
                                    std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, double radius) {
    detail::project_checked("project_simplex_checked", tavrel_project_simplex, data, count, length,
                            value_stride, fibre_stride, radius);
}

// project_simplex_checked out of place: tavrel_project_simplex_into.
inline void project_simplex_into_checked(double* data, std::int64_t count, std::int32_t length,
                                         std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                                         const double* source, std::ptrdiff_t source_value_stride,
                                         std::ptrdiff_t source_fibre_stride, double radius) {
    detail::project_into_checked("project_simplex_into_checked", tavrel_project_simplex_into, data, count,
                                 length, value_stride, fibre_stride, source, source_value_stride,
                                 source_fibre_stride, radius);
}

// Projects every fibre, in place, onto the l1 ball of the given radius,
// {x : sum_k |x_k| <= radius}: tavrel_project_l1_ball (which says what a
// fibre becomes), throwing where it refuses.
inline void project_l1_ball_checked(double* data, std::int64_t count, std::int32_t length,
                                    std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride, double radius) {
    detail::project_checked("project_l1_ball_checked", tavrel_project_l1_ball, data, count, length,
                            value_stride, fibre_stride, radius);
}

// project_l1_ball_checked out of place: tavrel_project_l1_ball_into.
inline void project_l1_ball_into_checked(double* data, std::int64_t count, std::int32_t length,
                                         std::ptrdiff_t value_stride, std::ptrdiff_t fibre_stride,
                                         const double* source, std::ptrdiff_t source_value_stride,
                                         std::ptrdiff_t source_fibre_stride, double radius) {
    detail::project_into_checked("project_l1_ball_into_checked", tavrel_project_l1_ball_into, data, count,
                                 length, value_stride, fibre_stride, source, source_value_stride,
                                 source_fibre_stride, radius);
}
#endif

}  // namespace tavrel

// The entry point, its view and its limit are callable unqualified, as
// callers have always written them.
using tavrel::FibreStack;
using tavrel::max_fibre_length;
using tavrel::project_fibre_stack;

#endif  // TAVREL_KERNEL_FIBRE_PROJECTION_H
