// Prints the CPU target project_fibre_stack dispatches to, then a digest of
// the bits it writes over a table of seeded stacks: one line per stack, then
// one for them all. Two builds of the kernel for different platforms, run on
// one machine, must print the same; with --without-target the first line is
// left out, for builds whose targets differ by design (AArch64 and x86-64).
// The values come from a generator of our own, not from <random>'s
// distributions, whose output may differ between standard libraries.
#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "seeded_bits.h"

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrel::detail;

namespace {

// Values that decide ties, NaN placement, absorption and signed zeros.
const double hard_values[] = {
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    0.0,
    -0.0,
    5e-324,
    1.0,
    0.5,
    0.25,
    1e17,
    1.7e308,
    -1.0,
};
constexpr std::uint64_t hard_value_count = sizeof hard_values / sizeof hard_values[0];

// One value: mostly uniform in [-1, 2), sometimes a hard value, sometimes a
// copy of a small integer so that fibres hold ties.
double next_value(SeededBits& bits) {
    const std::uint64_t choice = bits() % 16;
    if (choice == 0) return hard_values[bits() % hard_value_count];
    if (choice == 1) return static_cast<double>(bits() % 4);
    const double unit = static_cast<double>(bits() >> 11) * 0x1.0p-53;  // [0, 1), exact
    return 3.0 * unit - 1.0;
}

// FNV-1a over the bit patterns of the values.
std::uint64_t digest_of(const std::vector<double>& values) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const double v : values) {
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        for (int byte = 0; byte < 8; ++byte) {
            hash = (hash ^ ((b >> (8 * byte)) & 0xffu)) * 0x100000001b3u;
        }
    }
    return hash;
}

std::string hex16(std::uint64_t v) {
    std::ostringstream out;
    out << std::hex << std::setw(16) << std::setfill('0') << v;
    return out.str();
}

struct StackShape {
    std::int32_t d0, d1, d2;
};

// Every fibre length from 1 to the capacity, on stacks wide enough to fill
// several vector lanes and leave remainders.
std::vector<StackShape> stack_shapes() {
    std::vector<StackShape> shapes;
    for (std::int32_t d2 = 1; d2 <= max_fibre_length; ++d2) {
        shapes.push_back({1, 1, d2});
        shapes.push_back({7, 5, d2});
        shapes.push_back({64, 3, d2});
    }
    shapes.push_back({1000, 10, 40});
    return shapes;
}

}  // namespace

int main(int argc, char** argv) {
    const bool without_target = argc > 1 && std::strcmp(argv[1], "--without-target") == 0;
    if (!without_target) std::cout << "target " << target_name(dispatched_target()) << '\n';
    std::uint64_t all = 0;
    std::uint64_t seed = 1;
    for (const StackShape& shape : stack_shapes()) {
        SeededBits bits(seed);
        std::vector<double> stack(static_cast<std::size_t>(shape.d0) * static_cast<std::size_t>(shape.d1) *
                                  static_cast<std::size_t>(shape.d2));
        for (double& v : stack) v = next_value(bits);
        project_fibre_stack(stack.data(), shape.d0, shape.d1, shape.d2);
        const std::uint64_t hash = digest_of(stack);
        std::cout << shape.d0 << 'x' << shape.d1 << 'x' << shape.d2 << " seed " << seed << " digest "
                  << hex16(hash) << '\n';
        all = all * 31 + hash;
        ++seed;
    }
    std::cout << "all " << hex16(all) << '\n';
    return 0;
}
