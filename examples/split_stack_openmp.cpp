// Projects one stack on every core: OpenMP's parallel for hands ranges of
// fibres to its threads, each thread calls tavrel::project_fibre_range on
// its own ranges, and the result is the one a single call on one thread
// gives, bit for bit. The kernel itself needs no threading library and opens
// no thread of its own.
//
// Build against an installed tavrel (kernel/test/consumer/CMakeLists.txt
// builds it so):
//   find_package(tavrel 1.1 CONFIG REQUIRED)
//   find_package(OpenMP REQUIRED COMPONENTS CXX)
//   target_link_libraries(split_stack_openmp PRIVATE tavrel::tavrel OpenMP::OpenMP_CXX)
#include <tavrel/fibre_projection.h>

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

int main() {
    const std::int32_t rows = 512, cols = 512, labels = 20;
    std::vector<double> stack(std::size_t{rows} * cols * labels);  // column-major
    std::mt19937_64 bits(1);
    std::normal_distribution<double> normal;
    for (double& v : stack) v = normal(bits);

    std::vector<double> one_thread = stack;
    tavrel::project_fibre_stack(one_thread.data(), rows, cols, labels);

    // Ranges of 4096 fibres: many more ranges than threads, each long enough
    // that a call costs nothing beside its work. Any split gives the same
    // bits; ranges may cut the kernel's vector blocks and tiles anywhere.
    const std::int64_t fibres = std::int64_t{rows} * cols;
    const std::int64_t range_length = 4096;
    const std::int64_t ranges = (fibres + range_length - 1) / range_length;
#pragma omp parallel for schedule(static)
    for (std::int64_t r = 0; r < ranges; ++r) {
        const std::int64_t first = r * range_length;
        tavrel::project_fibre_range(stack.data(), rows, cols, labels, first, std::min(range_length, fibres - first));
    }

    const bool same = std::memcmp(stack.data(), one_thread.data(), stack.size() * sizeof(double)) == 0;
    std::printf("%dx%dx%d on %d threads: %s\n", rows, cols, labels, omp_get_max_threads(),
                same ? "the bits of one thread" : "DIFFERENT from one thread");
    return same ? 0 : 1;
}
