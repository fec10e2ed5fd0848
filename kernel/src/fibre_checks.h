// The checks of a call, each giving the return code of tavrel.h that the C
// entries return and the C++ entries act on: TAVREL_OK, or the first refusal
// that applies, in the order the header gives them. They read the arguments
// only, never the values behind a pointer.
#ifndef TAVREL_KERNEL_FIBRE_CHECKS_H
#define TAVREL_KERNEL_FIBRE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "fibre_projection.h"
#include "tavrel.h"

namespace tavrel::detail {

// The largest offset, in doubles, of a value that a walk may reach: its byte
// offset must fit std::ptrdiff_t (64 bits, 32 on a 32-bit platform), or the
// address the walk forms wraps around and lands outside the caller's array.
constexpr std::int64_t farthest_value_offset = static_cast<std::int64_t>(
    std::numeric_limits<std::ptrdiff_t>::max() / static_cast<std::ptrdiff_t>(sizeof(double)));

// Adds steps * |stride| to reach (0 <= reach <= farthest_value_offset,
// steps >= 0); false when the sum would pass farthest_value_offset. The
// smallest int64 has no magnitude that fits.
inline bool add_reach(std::int64_t& reach, std::int64_t steps, std::int64_t stride) {
    if (steps == 0) return true;
    if (stride == std::numeric_limits<std::int64_t>::min()) return false;
    const std::int64_t magnitude = stride < 0 ? -stride : stride;
    if (magnitude > (farthest_value_offset - reach) / steps) return false;
    reach += magnitude * steps;
    return true;
}

// True when the farthest value of count >= 1 fibres of length >= 1 values,
// at (count-1)*|fibre_stride| + (length-1)*|value_stride| doubles from the
// first, is within farthest_value_offset.
inline bool is_reach_addressable(std::int64_t count, std::int32_t length, std::int64_t value_stride,
                                 std::int64_t fibre_stride) {
    std::int64_t reach = 0;
    return add_reach(reach, count - 1, fibre_stride) && add_reach(reach, length - 1, value_stride);
}

// True when the fibres [first, first + count) lie inside a d0 x d1 x ...
// stack: no extent negative, 0 <= first, 0 <= count, first + count <= d0*d1.
inline bool is_range_inside(std::int32_t d0, std::int32_t d1, std::int64_t first, std::int64_t count) {
    if (d0 < 0 || d1 < 0) return false;
    // first <= fibres, so fibres - first cannot overflow.
    const std::int64_t fibres = std::int64_t{d0} * std::int64_t{d1};
    return first >= 0 && count >= 0 && first <= fibres && count <= fibres - first;
}

// tavrel_project_fibre_stack's code for the extents alone.
inline int stack_refusal(std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    if (d0 < 0 || d1 < 0 || d2 < 0) return TAVREL_ERROR_NEGATIVE_EXTENT;
    if (d2 > max_fibre_length) return TAVREL_ERROR_FIBRE_TOO_LONG;
    return TAVREL_OK;
}

// tavrel_project_fibre_range's code.
inline int range_refusal(const double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                         std::int64_t first, std::int64_t count) {
    const int refusal = stack_refusal(d0, d1, d2);
    if (refusal != TAVREL_OK) return refusal;
    if (!is_range_inside(d0, d1, first, count)) return TAVREL_ERROR_RANGE_OUTSIDE_STACK;
    if (data == nullptr && count > 0 && d2 > 0) return TAVREL_ERROR_NULL_DATA;
    return TAVREL_OK;
}

// tavrel_project_fibres's code for the fibres' layout; fibres of any length
// are taken.
inline int fibres_refusal(const double* data, std::int64_t count, std::int32_t length,
                          std::int64_t value_stride, std::int64_t fibre_stride) {
    if (count < 0 || length < 0) return TAVREL_ERROR_NEGATIVE_COUNT;
    if (count == 0 || length == 0) return TAVREL_OK;
    if ((length > 1 && value_stride == 0) || (count > 1 && fibre_stride == 0))
        return TAVREL_ERROR_ZERO_STRIDE;
    if (!is_reach_addressable(count, length, value_stride, fibre_stride)) return TAVREL_ERROR_STRIDE_OVERFLOW;
    if (data == nullptr) return TAVREL_ERROR_NULL_DATA;
    return TAVREL_OK;
}

// The code of the fibres of an array read at `from` beside those written
// at data, whose counts and layout fibres_refusal has taken: none when from
// is data with data's strides (in place, the fibres read are the fibres
// checked) or when there is nothing to read.
inline int read_layout_refusal(const double* data, std::int64_t count, std::int32_t length,
                               std::int64_t value_stride, std::int64_t fibre_stride, const double* from,
                               std::int64_t from_value_stride, std::int64_t from_fibre_stride) {
    if (count == 0 || length == 0) return TAVREL_OK;
    if (from == data && from_value_stride == value_stride && from_fibre_stride == fibre_stride)
        return TAVREL_OK;
    return fibres_refusal(from, count, length, from_value_stride, from_fibre_stride);
}

// tavrel_project_fibres_into's code: that of the fibres written, then that
// of the fibres read.
inline int fibres_into_refusal(const double* data, std::int64_t count, std::int32_t length,
                               std::int64_t value_stride, std::int64_t fibre_stride, const double* from,
                               std::int64_t from_value_stride, std::int64_t from_fibre_stride) {
    const int refusal = fibres_refusal(data, count, length, value_stride, fibre_stride);
    if (refusal != TAVREL_OK) return refusal;
    return read_layout_refusal(data, count, length, value_stride, fibre_stride, from, from_value_stride,
                               from_fibre_stride);
}

// An array read beside the fibres written: its first value and strides.
struct ReadFibres {
    const double* first;
    std::int64_t value_stride;
    std::int64_t fibre_stride;
};

// The code of a gradient entry (tavrel_simplex_gradient, and
// tavrel_l1_ball_gradient once its radius is taken): that of the gradient
// written, then those of the arrays read, in the order given.
inline int gradient_refusal(const double* grad_in, std::int64_t count, std::int32_t length,
                            std::int64_t value_stride, std::int64_t fibre_stride,
                            std::initializer_list<ReadFibres> read) {
    int refusal = fibres_refusal(grad_in, count, length, value_stride, fibre_stride);
    for (const ReadFibres& array : read) {
        if (refusal != TAVREL_OK) break;
        refusal = read_layout_refusal(grad_in, count, length, value_stride, fibre_stride, array.first,
                                      array.value_stride, array.fibre_stride);
    }
    return refusal;
}

}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_FIBRE_CHECKS_H
