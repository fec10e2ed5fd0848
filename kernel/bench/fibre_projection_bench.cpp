// Time per value of the projection on every runnable CPU target, the exact
// scalar path, and one in-place read and write of every value (the memory
// limit), single-threaded, on the named input families of
// kernel/input_families.h at a fixed seed.
//
// One benchmark per family and stack size, "<family>/<d0>x<d1>x<d2>", times
// every path on the same stack: each iteration runs each path once, in an
// order that turns by one path per iteration, and each pass starts from the
// same pristine stack, copied in untimed, so every path sees the same data and
// the same cache state; the exact path runs once per run. The counter named
// after a path is its time in ns per value. By default every family runs at 3, 10, 20 and 40 values per fibre on
// each stack shape; --sweep runs every fibre length from 1 to
// max_fibre_length on one shape. --paths=a,b,... keeps the named paths
// (default: all of them; in a sweep, the dispatched target), and the memory
// limit, always. kernel/bench/compare.sh turns the output into tables.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "fibre_projection_targets.h"
#include "input_families.h"

namespace {

struct StackShape {
    std::int32_t d0, d1;
};

struct StackSize {
    std::int32_t d0, d1, d2;
    bool operator==(const StackSize& other) const { return d0 == other.d0 && d1 == other.d1 && d2 == other.d2; }
};

// A solver's label stacks: 512 x 512, whose stride of a power of two maps the
// rows of a tile to the same cache sets; 500 x 500 beside it; and 64 x 64,
// which fits in the L2 cache.
const StackShape stack_shapes[] = {{512, 512}, {500, 500}, {64, 64}};
const std::int32_t fibre_lengths[] = {3, 10, 20, 40};

// The sweep's shape: the stride of a power of two, where the fast path is
// slowest per value.
constexpr StackShape sweep_shape = {512, 512};

constexpr std::uint64_t seed = 20240601;

using Pass = std::function<void(double*, const StackSize&)>;

struct TimedPath {
    std::string name;
    Pass pass;
    // Taken once per run instead of once per iteration: the exact path is 10
    // to 100 times slower than the others, and would set every run's length.
    bool once_per_run = false;
};

// Negates every value in place: one read and one write of each, which the
// compiler cannot drop because the buffer is read again afterwards.
void read_and_write(double* data, const StackSize& size) {
    const std::size_t count = static_cast<std::size_t>(size.d0) * size.d1 * size.d2;
    for (std::size_t k = 0; k < count; ++k) data[k] = -data[k];
}

// Every path there is: the dispatched target, each runnable vector target,
// the exact path and the memory limit.
std::vector<TimedPath> all_paths() {
    std::vector<TimedPath> paths;
    paths.push_back(
        {"dispatched", [](double* data, const StackSize& s) { project_fibre_stack(data, s.d0, s.d1, s.d2); }});
    for (CpuTarget target : all_cpu_targets) {
        if (target == CpuTarget::exact || !is_runnable(target)) continue;
        paths.push_back({target_name(target), [target](double* data, const StackSize& s) {
                             project_fibre_stack_on(target, data, s.d0, s.d1, s.d2);
                         }});
    }
    paths.push_back(
        {"exact", [](double* data, const StackSize& s) { project_fibre_stack_exact(data, s.d0, s.d1, s.d2); }, true});
    paths.push_back({"read_write", read_and_write});
    return paths;
}

// The pristine stack of a family and size. The last one made is kept: the
// runs that find a benchmark's iteration count come one after another, and
// the largest stacks take longer to make than to project.
const std::vector<double>& pristine_stack(const InputFamily& family, const StackSize& size) {
    static const InputFamily* kept_family = nullptr;
    static StackSize kept_size{};
    static std::vector<double> kept;
    if (kept_family != &family || !(kept_size == size)) {
        kept = family.make(size.d0, size.d1, size.d2, seed);
        kept_family = &family;
        kept_size = size;
    }
    return kept;
}

void run_paths(benchmark::State& state, const InputFamily& family, const StackSize& size,
               const std::vector<TimedPath>& paths) {
    const std::vector<double>& pristine = pristine_stack(family, size);
    std::vector<double> work(pristine.size());
    std::vector<double> seconds(paths.size(), 0.0);
    std::vector<double> passes(paths.size(), 0.0);
    std::size_t turn = 0;
    for (auto _ : state) {
        double iteration_seconds = 0.0;
        for (std::size_t p = 0; p < paths.size(); ++p) {
            const std::size_t path = (p + turn) % paths.size();
            if (paths[path].once_per_run && passes[path] > 0) continue;
            std::memcpy(work.data(), pristine.data(), pristine.size() * sizeof(double));
            benchmark::ClobberMemory();
            const auto start = std::chrono::steady_clock::now();
            paths[path].pass(work.data(), size);
            benchmark::ClobberMemory();
            const auto stop = std::chrono::steady_clock::now();
            const double pass_seconds = std::chrono::duration<double>(stop - start).count();
            seconds[path] += pass_seconds;
            passes[path] += 1;
            // The iteration count follows the paths that run every iteration.
            if (!paths[path].once_per_run) iteration_seconds += pass_seconds;
        }
        ++turn;
        state.SetIterationTime(iteration_seconds);
    }
    benchmark::DoNotOptimize(work.data());
    const double values = static_cast<double>(pristine.size());
    for (std::size_t p = 0; p < paths.size(); ++p) {
        state.counters[paths[p].name] = seconds[p] * 1e9 / (values * passes[p]);
    }
}

std::string size_name(const StackSize& size) {
    return std::to_string(size.d0) + "x" + std::to_string(size.d1) + "x" + std::to_string(size.d2);
}

std::vector<StackSize> default_sizes() {
    std::vector<StackSize> sizes;
    for (const StackShape& shape : stack_shapes) {
        for (std::int32_t n : fibre_lengths) sizes.push_back({shape.d0, shape.d1, n});
    }
    return sizes;
}

std::vector<StackSize> sweep_sizes() {
    std::vector<StackSize> sizes;
    for (std::int32_t n = 1; n <= max_fibre_length; ++n) sizes.push_back({sweep_shape.d0, sweep_shape.d1, n});
    return sizes;
}

void register_all(const std::vector<StackSize>& sizes, const std::vector<TimedPath>& paths) {
    for (const InputFamily& family : input_families) {
        for (const StackSize& size : sizes) {
            const std::string name = std::string(family.name) + "/" + size_name(size);
            benchmark::RegisterBenchmark(name.c_str(), [&family, size, paths](benchmark::State& state) {
                run_paths(state, family, size, paths);
            })->UseManualTime()->Unit(benchmark::kMillisecond);
        }
    }
}

// The options of this benchmark, taken out of argv before Google Benchmark
// reads the rest.
struct Options {
    bool sweep = false;
    std::string paths;  // comma-separated; empty for the default
};

Options take_options(int& argc, char** argv) {
    Options options;
    const std::string paths_flag = "--paths=";
    int kept = 0;
    for (int a = 0; a < argc; ++a) {
        const std::string arg = argv[a];
        if (a > 0 && arg == "--sweep") {
            options.sweep = true;
        } else if (a > 0 && arg.compare(0, paths_flag.size(), paths_flag) == 0) {
            options.paths = "," + arg.substr(paths_flag.size()) + ",";
        } else {
            argv[kept++] = argv[a];
        }
    }
    argc = kept;
    return options;
}

// The paths named in options.paths (by default all of them; in a sweep, the
// dispatched target), and the memory limit, always.
std::vector<TimedPath> chosen_paths(const Options& options) {
    const std::string wanted = !options.paths.empty() ? options.paths : options.sweep ? ",dispatched," : "";
    std::vector<TimedPath> paths;
    for (TimedPath& path : all_paths()) {
        const bool named = wanted.find("," + path.name + ",") != std::string::npos;
        if (wanted.empty() || named || path.name == "read_write") paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = take_options(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::vector<TimedPath> paths = chosen_paths(options);
    std::string path_names;
    for (const TimedPath& path : paths) path_names += (path_names.empty() ? "" : ",") + path.name;
    benchmark::AddCustomContext("dispatched_target", target_name(dispatched_target()));
    benchmark::AddCustomContext("paths", path_names);
    register_all(options.sweep ? sweep_sizes() : default_sizes(), paths);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
