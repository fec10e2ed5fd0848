// The vector path's routes for fibres that do not lie side by side, and for
// the fibres that tiles and blocks leave over, on every vector target: each
// fibre must get the bits it gets alone, and no value outside the fibres may
// change.
//
// Fibres in another layout go through a buffer laid out as a tile, 64 fibres
// at a time: those whose values lie next to each other are gathered and
// scattered a square of one vector's worth of fibres and values at a time,
// the last values of a fibre by masked loads and stores, and the rest value
// by value. The counts below fill and leave over squares, blocks and the
// buffer; the lengths cross every square of every target, and the fibres
// hold NaN (one among numbers, or all of them), ties, zeros of both signs and
// infinities, so that fibres set aside for their NaN come from inside a
// gathered buffer. Fibres side by side leave a short tile or part of a block
// over: too few go through the exact path, the rest through a padded block
// or a tile filled up with fibres of the path's own.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "fibre_projection_targets.h"
#include "test_bits.h"

using namespace tavrel::detail;

namespace {

struct Layout {
    const char* name;
    // The strides for fibres of n values, count of them.
    std::int64_t (*value_stride)(std::int64_t n, std::int64_t count);
    std::int64_t (*fibre_stride)(std::int64_t n, std::int64_t count);
};

const Layout layouts[] = {
    {"rows", [](std::int64_t, std::int64_t) -> std::int64_t { return 1; },
     [](std::int64_t n, std::int64_t) { return n; }},
    {"padded rows", [](std::int64_t, std::int64_t) -> std::int64_t { return 1; },
     [](std::int64_t n, std::int64_t) { return n + 3; }},
    {"rows in reverse", [](std::int64_t, std::int64_t) -> std::int64_t { return 1; },
     [](std::int64_t n, std::int64_t) { return -n; }},
    {"rows, values reversed", [](std::int64_t, std::int64_t) -> std::int64_t { return -1; },
     [](std::int64_t n, std::int64_t) { return n; }},
    {"every other value", [](std::int64_t, std::int64_t) -> std::int64_t { return 2; },
     [](std::int64_t n, std::int64_t) { return 2 * n + 1; }},
    {"side by side", [](std::int64_t, std::int64_t count) { return count; },
     [](std::int64_t, std::int64_t) -> std::int64_t { return 1; }},
    {"side by side, padded", [](std::int64_t, std::int64_t count) { return count + 5; },
     [](std::int64_t, std::int64_t) -> std::int64_t { return 1; }},
    {"every other fibre", [](std::int64_t, std::int64_t count) { return 2 * count; },
     [](std::int64_t, std::int64_t) -> std::int64_t { return 2; }},
    {"side by side, values reversed", [](std::int64_t, std::int64_t count) { return -count; },
     [](std::int64_t, std::int64_t) -> std::int64_t { return 1; }},
};

// Fill squares of 2, 4 and 8 fibres and blocks of 4 to 32, leave parts of
// them over, and fill and leave over one and two buffers of 64.
const std::int64_t counts[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 130};

// Not a value any projection writes: it is negative.
constexpr double guard = -777.25;

// A fibre of n values, of one of the kinds the vector path routes apart.
std::vector<double> make_fibre(std::mt19937_64& random, int n) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> kind(0, 11), place(0, n - 1), tie(0, 3);
    std::vector<double> fibre(n);
    const int chosen = kind(random);
    for (double& value : fibre) value = chosen == 9 ? 0.25 * tie(random) : normal(random);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    switch (chosen) {
        case 0:
        case 1: fibre[place(random)] = nan; break;
        case 2: fibre[place(random)] = nan, fibre[place(random)] = nan; break;
        case 3:
            for (double& value : fibre) value = nan;
            break;
        case 4: fibre[place(random)] = inf; break;
        case 5: fibre[place(random)] = -0.0, fibre[place(random)] = 0.0; break;
        case 6: fibre[place(random)] = inf, fibre[place(random)] = nan; break;
        default: break;
    }
    return fibre;
}

// count fibres of n values in the layout, inside a buffer of guard values
// that holds every place between and around them.
struct LaidOut {
    std::vector<double> buffer;
    std::int64_t origin;  // the place of fibre 0's value 0 in buffer
    std::int64_t value_stride, fibre_stride;

    double& at(std::int64_t i, std::int64_t k) {
        return buffer[static_cast<std::size_t>(origin + i * fibre_stride + k * value_stride)];
    }
};

LaidOut lay_out(const std::vector<std::vector<double>>& fibres, int n, const Layout& layout) {
    const auto count = static_cast<std::int64_t>(fibres.size());
    LaidOut laid{{}, 0, layout.value_stride(n, count), layout.fibre_stride(n, count)};
    std::int64_t low = 0, high = 0;
    for (std::int64_t step : {laid.value_stride * (n - 1), laid.fibre_stride * (count - 1)}) {
        (step < 0 ? low : high) += step;
    }
    constexpr std::int64_t guards = 9;
    laid.origin = guards - low;
    laid.buffer.assign(static_cast<std::size_t>(high - low + 2 * guards + 1), guard);
    for (std::int64_t i = 0; i < count; ++i) {
        for (int k = 0; k < n; ++k) laid.at(i, k) = fibres[i][k];
    }
    return laid;
}

std::vector<CpuTarget> vector_targets() {
    std::vector<CpuTarget> targets;
    for (CpuTarget target : all_cpu_targets) {
        if (target != CpuTarget::scalar && is_compiled(target)) targets.push_back(target);
    }
    return targets;
}

class LayoutRoutes : public ::testing::TestWithParam<CpuTarget> {
protected:
    void SetUp() override {
        if (!is_runnable(GetParam())) GTEST_SKIP() << target_name(GetParam()) << " cannot run here";
    }
};

TEST_P(LayoutRoutes, GiveEachFibreItsOwnBitsAndTouchNothingElse) {
    std::mt19937_64 random(20261219);
    for (int n = 1; n <= tavrel::max_fibre_length; ++n) {
        for (std::int64_t count : counts) {
            std::vector<std::vector<double>> fibres, alone;
            for (std::int64_t i = 0; i < count; ++i) {
                fibres.push_back(make_fibre(random, n));
                alone.push_back(fibres.back());
                project_fibre_stack_exact(alone.back().data(), 1, 1, n);
            }
            for (const Layout& layout : layouts) {
                LaidOut laid = lay_out(fibres, n, layout);
                const LaidOut expected = lay_out(alone, n, layout);
                project_fibres_on(GetParam(), laid.buffer.data() + laid.origin, count, n, laid.value_stride,
                                  laid.fibre_stride);
                const std::string where = std::string(layout.name) + ", " + std::to_string(count) +
                                          " fibres of " + std::to_string(n) + " values";
                for (std::size_t p = 0; p < laid.buffer.size(); ++p) {
                    if (bits_of(laid.buffer[p]) == bits_of(expected.buffer[p])) continue;
                    const std::int64_t offset = static_cast<std::int64_t>(p) - laid.origin;
                    ADD_FAILURE() << where << ": place " << offset << " holds " << laid.buffer[p] << ", want "
                                  << expected.buffer[p];
                    return;
                }
            }
        }
    }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LayoutRoutes);
INSTANTIATE_TEST_SUITE_P(Targets, LayoutRoutes, ::testing::ValuesIn(vector_targets()),
                         [](const auto& row) { return std::string(target_name(row.param)); });

}  // namespace
