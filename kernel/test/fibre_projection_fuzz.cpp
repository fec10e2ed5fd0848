// libFuzzer target: arbitrary bytes become a stack, and every runnable CPU
// target must give the exact path's bits on it and leave the guard values
// around it alone; then the stack's fibres are laid out in one of the layouts
// of laid_out_fibres.h, and every target, the scalar one included, must give
// them the same bits through the fibres entry and leave every guard between
// and around them alone. Any difference aborts with the position that
// differs. fibre_projection_fuzz_replay.cpp runs the same check without
// libFuzzer.
//
// Input layout: byte 0 gives d0, byte 1 d1, byte 2 d2 (at most
// max_fibre_length), bit 0 of byte 3 picks how the rest becomes values: either
// eight raw bytes per value, so that every bit pattern occurs, or one byte per
// value from a small palette of ties and special values; its other bits pick
// the layout. The payload repeats if it is shorter than the stack.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "guarded_stack.h"
#include "laid_out_fibres.h"

using namespace tavrel::detail;

namespace {

// Bounds that keep one run fast while covering every vector width and tail.
constexpr int max_d0 = 40;
constexpr int max_d1 = 4;
constexpr std::size_t header_bytes = 4;

// clang-format off
constexpr double palette[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, 0.25,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    1e308, 1.7e308, 1e17, 1.0 / 3.0, 2.0 / 3.0,
};
// clang-format on
constexpr std::size_t palette_size = sizeof palette / sizeof palette[0];

double raw_value(const std::uint8_t* payload, std::size_t payload_size, std::size_t k) {
    std::uint8_t bytes[sizeof(double)];
    for (std::size_t b = 0; b < sizeof bytes; ++b) bytes[b] = payload[(k * sizeof bytes + b) % payload_size];
    double v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// A palette entry, or a small integer in eighths: many ties.
double palette_value(std::uint8_t byte) {
    if (byte < palette_size) return palette[byte];
    return static_cast<double>(byte % 32) / 8.0 - 1.0;
}

[[noreturn]] void report_difference(CpuTarget target, const std::vector<double>& want,
                                    const std::vector<double>& got, std::size_t at, std::int32_t d0,
                                    std::int32_t d1, std::int32_t d2) {
    std::fprintf(stderr,
                 "%s differs from exact on a %d x %d x %d stack at buffer position %zu: %a instead of %a\n",
                 target_name(target), d0, d1, d2, at, got[at], want[at]);
    std::abort();
}

[[noreturn]] void report_layout_difference(CpuTarget target, const FibreLayout& layout,
                                           const std::string& what, std::int32_t d0, std::int32_t d1,
                                           std::int32_t d2) {
    std::fprintf(stderr, "%s, the fibres of a %d x %d x %d stack laid out as %s: %s\n", target_name(target),
                 d0, d1, d2, layout.name, what.c_str());
    std::abort();
}

// The fibres of the stack laid out as `layout`, through the fibres entry on
// every runnable target, against `want`, the stack projected by the exact
// path.
void check_layout(const FibreLayout& layout, const std::vector<double>& stack,
                  const std::vector<double>& want, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    const std::int64_t count = std::int64_t{d0} * d1;
    if (count == 0 || d2 == 0) return;
    const FibreStrides strides = layout.strides(count, d2);
    for (CpuTarget target : all_cpu_targets) {
        if (!is_runnable(target)) continue;
        LaidOutFibres got(stack, count, d2, strides);
        project_fibres_on(target, got.data(), count, d2, strides.value_stride, strides.fibre_stride);
        const std::vector<double> values = got.stack();
        if (std::memcmp(values.data(), want.data(), want.size() * sizeof(double)) != 0) {
            std::size_t at = 0;
            while (std::memcmp(&values[at], &want[at], sizeof(double)) == 0) ++at;
            char what[160];
            std::snprintf(what, sizeof what, "fibre %lld, value %lld is %a instead of %a",
                          static_cast<long long>(at % count), static_cast<long long>(at / count), values[at],
                          want[at]);
            report_layout_difference(target, layout, what, d0, d1, d2);
        }
        const std::string guard = got.changed_guard();
        if (!guard.empty()) report_layout_difference(target, layout, guard, d0, d1, d2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < header_bytes) return 0;
    const std::int32_t d0 = bytes[0] % (max_d0 + 1);
    const std::int32_t d1 = bytes[1] % (max_d1 + 1);
    const std::int32_t d2 = bytes[2] % (max_fibre_length + 1);
    const bool raw = (bytes[3] & 1) != 0;
    const std::uint8_t* payload = bytes + header_bytes;
    const std::size_t payload_size = size - header_bytes;

    std::vector<double> stack(static_cast<std::size_t>(d0) * d1 * d2, 0.0);
    if (payload_size > 0) {
        for (std::size_t k = 0; k < stack.size(); ++k) {
            stack[k] = raw ? raw_value(payload, payload_size, k) : palette_value(payload[k % payload_size]);
        }
    }

    GuardedStack want(stack);
    project_fibre_stack_on(CpuTarget::scalar, want.data(), d0, d1, d2);
    for (CpuTarget target : all_cpu_targets) {
        if (target == CpuTarget::scalar || !is_runnable(target)) continue;
        GuardedStack got(stack);
        project_fibre_stack_on(target, got.data(), d0, d1, d2);
        // The whole buffers, so that a changed guard differs too.
        const std::vector<double>& w = want.buffer();
        const std::vector<double>& g = got.buffer();
        if (std::memcmp(g.data(), w.data(), g.size() * sizeof(double)) != 0) {
            std::size_t at = 0;
            while (std::memcmp(&g[at], &w[at], sizeof(double)) == 0) ++at;
            report_difference(target, w, g, at, d0, d1, d2);
        }
    }
    const std::size_t layout = (bytes[3] >> 1) % std::size(fibre_layouts);
    check_layout(fibre_layouts[layout], stack, want.stack(), d0, d1, d2);
    return 0;
}
