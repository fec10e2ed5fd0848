// The fibres of a stack copied into another layout, fibre i's value k at
// data[i*fibre_stride + k*value_stride], inside a buffer that holds guard
// values everywhere else: between the fibres, and GuardedStack::guard_count
// doubles before and after the span they cover. A test sees any read-modify-
// write or store outside the fibres. And the table of layouts that the tests
// and the fuzzer share. Free of GoogleTest, for the fuzzer too.
#ifndef TAVREL_KERNEL_TEST_LAID_OUT_FIBRES_H
#define TAVREL_KERNEL_TEST_LAID_OUT_FIBRES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_stack.h"

// A layout's strides, in doubles.
struct FibreStrides {
    std::int64_t value_stride;
    std::int64_t fibre_stride;
};

struct FibreLayout {
    const char* name;
    FibreStrides (*strides)(std::int64_t count, std::int32_t length);
};

// The layouts a caller hands the fibres entry, for count fibres of length
// values each.
// clang-format off
inline const FibreLayout fibre_layouts[] = {
    // A row-major count x length matrix (a column-major length x count one).
    {"rows", [](std::int64_t, std::int32_t n) { return FibreStrides{1, n}; }},
    // Rows whose leading dimension is 3 more than their length.
    {"padded_rows", [](std::int64_t, std::int32_t n) { return FibreStrides{1, n + 3}; }},
    // The stack's own layout: fibres side by side, each value count apart.
    {"interleaved", [](std::int64_t count, std::int32_t) { return FibreStrides{count, 1}; }},
    // The rows of a matrix walked backwards: both strides negative.
    {"reversed_rows", [](std::int64_t, std::int32_t n) { return FibreStrides{-1, -std::int64_t{n}}; }},
    // The stack walked backwards: both strides negative.
    {"reversed_interleaved", [](std::int64_t count, std::int32_t) { return FibreStrides{-count, -1}; }},
    // Every other fibre of an interleaved stack of 2*count fibres.
    {"every_other_fibre", [](std::int64_t count, std::int32_t) { return FibreStrides{2 * count, 2}; }},
    // count columns of a row-major length x (count + 5) matrix.
    {"columns_of_a_wider_matrix", [](std::int64_t count, std::int32_t) { return FibreStrides{count + 5, 1}; }},
    // Rows with each row's values in reverse order.
    {"values_reversed", [](std::int64_t, std::int32_t n) { return FibreStrides{-1, n}; }},
    // Rows from the last to the first.
    {"fibres_reversed", [](std::int64_t, std::int32_t n) { return FibreStrides{1, -std::int64_t{n}}; }},
    // Fibres side by side in reverse order.
    {"interleaved_fibres_reversed", [](std::int64_t count, std::int32_t) { return FibreStrides{count, -1}; }},
};
// clang-format on

class LaidOutFibres {
public:
    // The count fibres of `length` values of `stack`, fibre i's value k at
    // stack[i + k*count], laid out with `strides`. Assumes 1 <= count,
    // 1 <= length and strides under which no two values share a double.
    LaidOutFibres(const std::vector<double>& stack, std::int64_t count, std::int32_t length,
                  FibreStrides strides)
        : count_(count), length_(length), strides_(strides) {
        const std::int64_t last_fibre = (count - 1) * strides.fibre_stride;
        const std::int64_t last_value = (length - 1) * strides.value_stride;
        const std::int64_t lowest =
            std::min<std::int64_t>(last_fibre, 0) + std::min<std::int64_t>(last_value, 0);
        const std::int64_t highest =
            std::max<std::int64_t>(last_fibre, 0) + std::max<std::int64_t>(last_value, 0);
        origin_ = static_cast<std::size_t>(static_cast<std::int64_t>(GuardedStack::guard_count) - lowest);
        buffer_.assign(static_cast<std::size_t>(highest - lowest + 1) + 2 * GuardedStack::guard_count,
                       GuardedStack::guard);
        is_fibre_value_.assign(buffer_.size(), false);
        for (std::int64_t i = 0; i < count; ++i) {
            for (std::int32_t k = 0; k < length; ++k) {
                buffer_[place(i, k)] = stack[static_cast<std::size_t>(i + k * count)];
                is_fibre_value_[place(i, k)] = true;
            }
        }
    }

    // Fibre 0's first value, the data argument of the fibres entry.
    double* data() { return buffer_.data() + origin_; }

    // The fibres' values as they are now, back in the stack's order.
    std::vector<double> stack() const {
        std::vector<double> values(static_cast<std::size_t>(count_) * static_cast<std::size_t>(length_));
        for (std::int64_t i = 0; i < count_; ++i) {
            for (std::int32_t k = 0; k < length_; ++k)
                values[static_cast<std::size_t>(i + k * count_)] = buffer_[place(i, k)];
        }
        return values;
    }

    // Empty when every double outside the fibres holds its guard value;
    // otherwise names the first that does not.
    std::string changed_guard() const {
        for (std::size_t p = 0; p < buffer_.size(); ++p) {
            if (!is_fibre_value_[p] && std::memcmp(&buffer_[p], &GuardedStack::guard, sizeof(double)) != 0) {
                std::ostringstream out;
                out << "the guard at buffer position " << p << " (fibre 0 at " << origin_ << ") holds "
                    << buffer_[p];
                return out.str();
            }
        }
        return "";
    }

private:
    std::size_t place(std::int64_t i, std::int32_t k) const {
        return static_cast<std::size_t>(static_cast<std::int64_t>(origin_) + i * strides_.fibre_stride +
                                        k * strides_.value_stride);
    }

    std::int64_t count_;
    std::int32_t length_;
    FibreStrides strides_;
    std::size_t origin_ = 0;
    std::vector<double> buffer_;
    std::vector<bool> is_fibre_value_;
};

#endif  // TAVREL_KERNEL_TEST_LAID_OUT_FIBRES_H
