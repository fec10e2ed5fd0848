// splitmix64: a small generator whose sequence is fixed by its seed alone, on
// every platform and standard library, in the form <random>'s distributions
// take. A few times faster than std::mt19937_64, which made the benchmark's
// largest stacks take longer to make than to project.
#ifndef TAVREL_KERNEL_TEST_SEEDED_BITS_H
#define TAVREL_KERNEL_TEST_SEEDED_BITS_H

#include <cstdint>
#include <limits>

class SeededBits {
public:
    using result_type = std::uint64_t;
    explicit SeededBits(std::uint64_t seed) : state_(seed) {}
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

#endif  // TAVREL_KERNEL_TEST_SEEDED_BITS_H
