// Time per value of the projection on every runnable CPU target, the exact
// scalar path, and one in-place read and write of every value (the memory
// limit), side by side in one run, single-threaded, on normal random values
// at a fixed seed. Every timed pass starts from the same pristine stack,
// copied in untimed, so all rows see the same data and the same cache state.
//
// Names are "<path>/<d0>x<d1>x<d2>"; kernel/bench/compare.sh turns the output
// into one table with the Octave projection beside it.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "fibre_projection_targets.h"

using namespace tavrel::detail;

namespace {

struct StackSize {
    std::int32_t d0, d1, d2;
};

// The shapes of a solver's label stacks, and a small one that fits in L2.
const StackSize stack_sizes[] = {{512, 512, 3}, {512, 512, 10}, {512, 512, 40}, {64, 64, 10}};

constexpr std::uint64_t seed = 20240601;

using Pass = std::function<void(double*, const StackSize&)>;

std::vector<double> normal_stack(const StackSize& size) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> stack(static_cast<std::size_t>(size.d0) * size.d1 * size.d2);
    for (double& v : stack) v = normal(rng);
    return stack;
}

// Negates every value in place: one read and one write of each, which the
// compiler cannot drop because the buffer is read again afterwards.
void read_and_write(double* data, const StackSize& size) {
    const std::size_t count = static_cast<std::size_t>(size.d0) * size.d1 * size.d2;
    for (std::size_t k = 0; k < count; ++k) data[k] = -data[k];
}

void run_timed(benchmark::State& state, const StackSize& size, const Pass& pass) {
    const std::vector<double> pristine = normal_stack(size);
    std::vector<double> work(pristine.size());
    double seconds = 0.0;
    for (auto _ : state) {
        std::memcpy(work.data(), pristine.data(), pristine.size() * sizeof(double));
        benchmark::ClobberMemory();
        const auto start = std::chrono::steady_clock::now();
        pass(work.data(), size);
        benchmark::ClobberMemory();
        const auto stop = std::chrono::steady_clock::now();
        const double pass_seconds = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(pass_seconds);
        seconds += pass_seconds;
    }
    benchmark::DoNotOptimize(work.data());
    const double values = static_cast<double>(pristine.size()) * static_cast<double>(state.iterations());
    state.counters["ns_per_value"] = seconds * 1e9 / values;
}

std::string size_name(const StackSize& size) {
    return std::to_string(size.d0) + "x" + std::to_string(size.d1) + "x" + std::to_string(size.d2);
}

void register_pass(const std::string& path, const Pass& pass) {
    for (const StackSize& size : stack_sizes) {
        benchmark::RegisterBenchmark((path + "/" + size_name(size)).c_str(),
                                     [size, pass](benchmark::State& state) { run_timed(state, size, pass); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

void register_all() {
    register_pass("dispatched", [](double* data, const StackSize& s) { project_fibre_stack(data, s.d0, s.d1, s.d2); });
    for (CpuTarget target : all_cpu_targets) {
        if (target == CpuTarget::exact || !is_runnable(target)) continue;
        register_pass(target_name(target), [target](double* data, const StackSize& s) {
            project_fibre_stack_on(target, data, s.d0, s.d1, s.d2);
        });
    }
    register_pass("exact", [](double* data, const StackSize& s) { project_fibre_stack_exact(data, s.d0, s.d1, s.d2); });
    register_pass("read_write", read_and_write);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("dispatched_target", target_name(dispatched_target()));
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
