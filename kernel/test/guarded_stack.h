// A copy of a stack inside a buffer with guard values on both sides, so that
// a test sees any read-modify-write or store past either end of the stack.
// Free of GoogleTest, for the fuzzer too.
#ifndef TAVREL_KERNEL_TEST_GUARDED_STACK_H
#define TAVREL_KERNEL_TEST_GUARDED_STACK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

class GuardedStack {
public:
    // One AVX-512 vector of guard values on each side catches any overrun of
    // a vector load or store.
    static constexpr std::size_t guard_count = 8;
    // Not a value any projection writes: it is negative.
    static constexpr double guard = -777.25;

    explicit GuardedStack(const std::vector<double>& stack) : buffer_(stack.size() + 2 * guard_count, guard) {
        std::copy(stack.begin(), stack.end(), buffer_.begin() + guard_count);
    }

    // The stack's first value.
    double* data() { return buffer_.data() + guard_count; }

    // The stack's values as they are now.
    std::vector<double> stack() const { return {buffer_.begin() + guard_count, buffer_.end() - guard_count}; }

    // The whole buffer, guards included.
    const std::vector<double>& buffer() const { return buffer_; }

    // Empty when every guard holds its value; otherwise names the first one
    // on each side that does not.
    std::string changed_guards() const {
        std::ostringstream out;
        for (std::size_t k = guard_count; k-- > 0;) {
            if (!is_guard(buffer_[k])) {
                out << "the guard " << guard_count - k << " before the stack holds " << buffer_[k] << "; ";
                break;
            }
        }
        for (std::size_t k = buffer_.size() - guard_count; k < buffer_.size(); ++k) {
            if (!is_guard(buffer_[k])) {
                out << "the guard " << k - (buffer_.size() - guard_count) + 1 << " after the stack holds "
                    << buffer_[k] << "; ";
                break;
            }
        }
        return out.str();
    }

private:
    static bool is_guard(double v) { return std::memcmp(&v, &guard, sizeof v) == 0; }

    std::vector<double> buffer_;
};

#endif  // TAVREL_KERNEL_TEST_GUARDED_STACK_H
