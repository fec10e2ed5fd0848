// Runs the fuzzer's check (fibre_projection_fuzz.cpp) without libFuzzer, on a
// fixed set of byte strings from a seeded generator: for builds that have no
// libFuzzer, such as GCC's, the Windows and the AArch64 cross builds, whose
// vector targets are then checked against the exact path the same way. The
// strings cover every fibre length, both value modes and payloads from empty
// to longer than the largest stack. Any difference aborts, naming the fibre.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include "fibre_projection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size);

namespace {

constexpr std::uint64_t seed = 1;
// Rounds of one string for each fibre length (0 ... max_fibre_length) and
// each value mode.
constexpr int rounds = 40;
// Payload lengths: empty, shorter than one raw value, one value, a few, and
// long enough to fill the largest stack of raw values without repeating.
constexpr std::size_t payload_lengths[] = {0, 3, 8, 40, 300, 51200};
constexpr std::size_t payload_length_count = sizeof payload_lengths / sizeof payload_lengths[0];

// One input: the header picks d2 and the mode, the generator d0, d1, the
// layout and the payload. std::mt19937_64's sequence is fixed by the standard.
std::vector<std::uint8_t> make_input(std::mt19937_64& bits, int d2, bool raw, std::size_t payload_length) {
    std::vector<std::uint8_t> input(4 + payload_length);
    input[0] = static_cast<std::uint8_t>(bits());
    input[1] = static_cast<std::uint8_t>(bits());
    input[2] = static_cast<std::uint8_t>(d2);
    input[3] = static_cast<std::uint8_t>((bits() & 0xFE) | (raw ? 1 : 0));  // the layout, the value mode
    for (std::size_t k = 4; k < input.size(); ++k) input[k] = static_cast<std::uint8_t>(bits());
    return input;
}

}  // namespace

int main() {
    std::mt19937_64 bits(seed);
    int inputs = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int d2 = 0; d2 <= max_fibre_length; ++d2) {
            for (const bool raw : {false, true}) {
                const std::size_t length = payload_lengths[bits() % payload_length_count];
                const std::vector<std::uint8_t> input = make_input(bits, d2, raw, length);
                LLVMFuzzerTestOneInput(input.data(), input.size());
                ++inputs;
            }
        }
    }
    std::cout << inputs
              << " inputs, every runnable target matched the exact path, in the stack and in layouts\n";
    return 0;
}
