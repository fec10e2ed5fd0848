// Named input families: stacks of the kinds a solver hands to the projection,
// each made from its extents and a seed alone, so that the benchmark times
// and the differential tests check the same inputs. Besides normal random
// values, each family is a case that a fast path may handle worse: fibres of
// nearly equal values (a solver's first iterations, from the uniform point),
// fibres nearly or exactly on the simplex (its later iterations), one
// dominant value, sorted fibres, ties, a NaN in some fibres (missing data)
// and fibres of NaN alone (masks).
#ifndef TAVREL_KERNEL_INPUT_FAMILIES_H
#define TAVREL_KERNEL_INPUT_FAMILIES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "fibre_projection.h"
#include "seeded_bits.h"

// Makes the d0 x d1 x d2 stack of a family, column-major, from `seed`;
// the same arguments give the same values. Assumes 1 <= d2.
using StackGenerator = std::vector<double> (*)(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                               std::uint64_t seed);

struct InputFamily {
    const char* name;
    StackGenerator make;
};

namespace input_families_detail {

// Noise around 1/K of the nearly equal family: far below the values' spacing
// of a normal fibre, so that the search runs past every step as on the
// uniform point itself.
constexpr double nearly_equal_noise = 1e-9;

// Noise of a solver's late step on a projected stack: small beside the
// positive values, so that their sum stays near 1 and the search runs on
// into the noise around the zeros.
constexpr double late_step_noise = 1e-3;

// One fibre in this many holds a NaN: a block of the widest target (AVX-512,
// 8 or 16 fibres) always holds one, a block of a narrower one at least every
// fourth time.
constexpr std::int64_t nan_fibre_stride = 8;

inline std::int64_t fibre_count(std::int32_t d0, std::int32_t d1) { return std::int64_t{d0} * d1; }

inline std::vector<double> normal_values(SeededBits& rng, std::size_t count, double scale = 1.0) {
    std::normal_distribution<double> normal;
    std::vector<double> values(count);
    for (double& v : values) v = scale * normal(rng);
    return values;
}

// Calls change(i, fibre) for every fibre i of the stack, `fibre` holding its
// d2 values in order, and stores them back.
inline void change_fibres(std::vector<double>& stack, std::int64_t count, std::int32_t d2,
                          const std::function<void(std::int64_t, std::vector<double>&)>& change) {
    std::vector<double> fibre(static_cast<std::size_t>(d2));
    for (std::int64_t i = 0; i < count; ++i) {
        for (std::int32_t k = 0; k < d2; ++k) fibre[k] = stack[static_cast<std::size_t>(i + k * count)];
        change(i, fibre);
        for (std::int32_t k = 0; k < d2; ++k) stack[static_cast<std::size_t>(i + k * count)] = fibre[k];
    }
}

// A normal random stack projected onto the simplex; the values that `rng`
// gives are those of normal_stack for the same seed. The dispatched path
// projects it, matching the exact one bit for bit in a tenth of the time.
inline std::vector<double> projected_normal_stack(SeededBits& rng, std::int32_t d0, std::int32_t d1,
                                                  std::int32_t d2) {
    std::vector<double> stack = normal_values(rng, static_cast<std::size_t>(fibre_count(d0, d1)) * d2);
    project_fibre_stack(stack.data(), d0, d1, d2);
    return stack;
}

// Normal random values, N(0, 1), drawn in storage order: the family the
// others are compared with.
inline std::vector<double> normal_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                        std::uint64_t seed) {
    SeededBits rng(seed);
    const std::int64_t count = fibre_count(d0, d1);
    return normal_values(rng, static_cast<std::size_t>(count) * d2);
}

// 1/d2 plus tiny normal noise: the uniform point after a small step.
inline std::vector<double> nearly_equal_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                              std::uint64_t seed) {
    std::vector<double> stack = normal_stack(d0, d1, d2, seed);
    for (double& v : stack) v = 1.0 / d2 + nearly_equal_noise * v;
    return stack;
}

// A projected stack, as the previous call returned it.
inline std::vector<double> on_the_simplex_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                                std::uint64_t seed) {
    SeededBits rng(seed);
    return projected_normal_stack(rng, d0, d1, d2);
}

// A projected stack plus small normal noise, as a solver's later iterations
// hand it back.
inline std::vector<double> nearly_on_the_simplex_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                                       std::uint64_t seed) {
    SeededBits rng(seed);
    std::vector<double> stack = projected_normal_stack(rng, d0, d1, d2);
    const std::vector<double> noise = normal_values(rng, stack.size(), late_step_noise);
    for (std::size_t k = 0; k < stack.size(); ++k) stack[k] += noise[k];
    return stack;
}

// Uniform values in [0, 1) and, at a random position of each fibre, one in
// [2, 3): the search ends at its first step.
inline std::vector<double> one_dominant_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                              std::uint64_t seed) {
    SeededBits rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<std::int32_t> position(0, d2 - 1);
    std::vector<double> stack(static_cast<std::size_t>(fibre_count(d0, d1)) * d2);
    for (double& v : stack) v = unit(rng);
    change_fibres(stack, fibre_count(d0, d1), d2, [&](std::int64_t, std::vector<double>& fibre) {
        const std::int32_t k = position(rng);
        fibre[k] = 2.0 + unit(rng);
    });
    return stack;
}

// The normal stack with every fibre sorted ascending along the third dimension.
inline std::vector<double> ascending_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                           std::uint64_t seed) {
    std::vector<double> stack = normal_stack(d0, d1, d2, seed);
    change_fibres(stack, fibre_count(d0, d1), d2,
                  [](std::int64_t, std::vector<double>& fibre) { std::sort(fibre.begin(), fibre.end()); });
    return stack;
}

// The normal stack with every fibre sorted descending.
inline std::vector<double> descending_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                            std::uint64_t seed) {
    std::vector<double> stack = normal_stack(d0, d1, d2, seed);
    change_fibres(stack, fibre_count(d0, d1), d2, [](std::int64_t, std::vector<double>& fibre) {
        std::sort(fibre.begin(), fibre.end(), std::greater<double>());
    });
    return stack;
}

// Values from {0, 1/4, 1/2, 3/4}: ties in every fibre longer than four.
inline std::vector<double> few_distinct_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                              std::uint64_t seed) {
    SeededBits rng(seed);
    std::uniform_int_distribution<int> quarter(0, 3);
    std::vector<double> stack(static_cast<std::size_t>(fibre_count(d0, d1)) * d2);
    for (double& v : stack) v = 0.25 * quarter(rng);
    return stack;
}

// The fibre of group `group` (fibres group * nan_fibre_stride onwards) that
// holds a NaN: its place among its neighbours moves from one group to the
// next, so that it meets every lane. It may lie past the stack's last fibre.
inline std::int64_t nan_fibre_of_group(std::int64_t group) {
    return group * nan_fibre_stride + group % nan_fibre_stride;
}

// The normal stack with a NaN in one fibre of every nan_fibre_stride
// (nan_fibre_of_group), at a random position.
inline std::vector<double> nan_in_every_block_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                                    std::uint64_t seed) {
    std::vector<double> stack = normal_stack(d0, d1, d2, seed);
    SeededBits rng(seed + 1);
    std::uniform_int_distribution<std::int32_t> position(0, d2 - 1);
    const std::int64_t count = fibre_count(d0, d1);
    for (std::int64_t group = 0; group * nan_fibre_stride < count; ++group) {
        const std::int64_t i = nan_fibre_of_group(group);
        const std::int32_t k = position(rng);
        if (i < count)
            stack[static_cast<std::size_t>(i + k * count)] = std::numeric_limits<double>::quiet_NaN();
    }
    return stack;
}

// The normal stack with every value of one fibre in every nan_fibre_stride
// NaN (nan_fibre_of_group): a mask's missing pixels.
inline std::vector<double> masked_stack(std::int32_t d0, std::int32_t d1, std::int32_t d2,
                                        std::uint64_t seed) {
    std::vector<double> stack = normal_stack(d0, d1, d2, seed);
    const std::int64_t count = fibre_count(d0, d1);
    for (std::int64_t group = 0; group * nan_fibre_stride < count; ++group) {
        const std::int64_t i = nan_fibre_of_group(group);
        if (i >= count) continue;
        for (std::int32_t k = 0; k < d2; ++k)
            stack[static_cast<std::size_t>(i + k * count)] = std::numeric_limits<double>::quiet_NaN();
    }
    return stack;
}

}  // namespace input_families_detail

// Every family, "normal" first.
inline const InputFamily input_families[] = {
    {"normal", input_families_detail::normal_stack},
    {"nearly_equal", input_families_detail::nearly_equal_stack},
    {"nearly_on_the_simplex", input_families_detail::nearly_on_the_simplex_stack},
    {"on_the_simplex", input_families_detail::on_the_simplex_stack},
    {"one_dominant", input_families_detail::one_dominant_stack},
    {"ascending", input_families_detail::ascending_stack},
    {"descending", input_families_detail::descending_stack},
    {"few_distinct", input_families_detail::few_distinct_stack},
    {"nan_in_every_block", input_families_detail::nan_in_every_block_stack},
    {"masked", input_families_detail::masked_stack},
};

#endif  // TAVREL_KERNEL_INPUT_FAMILIES_H
