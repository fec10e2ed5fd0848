// Test helpers that compare doubles by their bit patterns, so that +0.0 and
// -0.0, NaN payloads and every last bit count.
#ifndef TAVREL_KERNEL_TEST_BITS_H
#define TAVREL_KERNEL_TEST_BITS_H

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Tests call same_bits, which compares two vectors through bits_of and, when they differ, prints
// both in full through describe, each value in decimal and in hexadecimal bits.
inline std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline std::string describe(const std::vector<double>& values) {
    std::ostringstream out;
    // 17 significant digits are enough to tell any two different finite doubles apart.
    out.precision(17);
    out << "(";
    for (std::size_t k = 0; k < values.size(); ++k) {
        out << (k ? ", " : "") << values[k] << " [0x" << std::hex << bits_of(values[k]) << std::dec << "]";
    }
    out << ")";
    return out.str();
}

inline ::testing::AssertionResult same_bits(const std::vector<double>& actual,
                                            const std::vector<double>& expected) {
    bool equal = actual.size() == expected.size();
    // Vectors of different sizes start with equal false, so the loop never runs and no index
    // passes the end of the shorter one.
    for (std::size_t k = 0; equal && k < actual.size(); ++k) {
        equal = bits_of(actual[k]) == bits_of(expected[k]);
    }
    if (equal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << describe(actual) << "\nwant " << describe(expected);
}

#endif  // TAVREL_KERNEL_TEST_BITS_H
