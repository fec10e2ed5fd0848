// Splits of a stack's fibres into ranges, for the tests of
// project_fibre_range: random cut points, which give ranges of every size
// (empty ones included), and the whole-stack result a split must match.
#ifndef TAVREL_KERNEL_TEST_FIBRE_RANGES_H
#define TAVREL_KERNEL_TEST_FIBRE_RANGES_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "fibre_projection_targets.h"

struct FibreRange {
    std::int64_t first;
    std::int64_t count;
};

// The ranges between consecutive cut points of [0, fibres]: the given cuts
// and `random_cuts` more drawn from `bits`. A repeated cut gives an empty
// range; cuts that differ by one give a range of one fibre.
inline std::vector<FibreRange> split_at(std::int64_t fibres, std::vector<std::int64_t> cuts, int random_cuts,
                                        std::mt19937_64& bits) {
    std::uniform_int_distribution<std::int64_t> anywhere(0, fibres);
    for (int c = 0; c < random_cuts; ++c) cuts.push_back(anywhere(bits));
    cuts.push_back(0);
    cuts.push_back(fibres);
    for (std::int64_t& cut : cuts) cut = std::clamp<std::int64_t>(cut, 0, fibres);
    std::sort(cuts.begin(), cuts.end());
    std::vector<FibreRange> ranges;
    for (std::size_t k = 1; k < cuts.size(); ++k) ranges.push_back({cuts[k - 1], cuts[k] - cuts[k - 1]});
    return ranges;
}

// The stack after project_fibre_stack_on(target).
inline std::vector<double> whole_stack_on(tavrel::detail::CpuTarget target, std::vector<double> stack,
                                          std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    tavrel::detail::project_fibre_stack_on(target, stack.data(), d0, d1, d2);
    return stack;
}

#endif  // TAVREL_KERNEL_TEST_FIBRE_RANGES_H
