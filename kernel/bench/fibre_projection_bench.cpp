// Time per value of the projection on every runnable CPU target, the exact
// scalar path, and one in-place read and write of every value (the memory
// limit), single-threaded, on the named input families of
// kernel/test/input_families.h at a fixed seed.
//
// One benchmark per stack size, "<d0>x<d1>x<d2>", times every path on every
// family's stack: each iteration runs each (family, path) pair once, in an
// order that turns by one pair per iteration, so that a family and the
// normal family are timed side by side and a burst of other load on the
// machine slows both. Each pass starts from the family's pristine stack,
// copied in untimed, so every path sees the same data and the same cache
// state; the exact path runs once per run. The counter "<family>.<path>" is
// that pair's time in ns per value. The stacks of all families are kept for
// the run: up to 9 x 84 MB at 512 x 512 x 40.
//
// By default the sizes are 3, 10, 20 and 40 values per fibre on each stack
// shape; --sweep runs every fibre length from 1 to max_fibre_length on one
// shape. --paths=a,b,... keeps the named paths (default: all; in a sweep, the
// dispatched target) and the memory limit, always; --families=a,b,... keeps
// the named families and the normal one, always. --threads times, instead,
// project_fibre_range on 1, 2, 4, 8 and all cores, the threads taking ranges of
// the stack's fibres in turn, beside a read and write of the same ranges on the same
// threads (the memory limit of that many threads), on the normal family of
// stacks larger than the caches (needs OpenMP; without it there are no
// threaded rows). --layouts times, instead, the normal family's fibres in
// three layouts, on the dispatched target and on AVX2: side by side as in a
// stack (interleaved), the rows of a row-major matrix (rows) and rows three
// values apart (padded), beside the read and write of the stack; and small
// calls, 1, 7, 64 and 65 fibres side by side, on those targets and through
// the C entry (c_entry), beside a plain scalar sort-and-threshold loop on
// the same fibres (scalar_loop), ns per call.
// kernel/bench/compare.sh turns the output into tables.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#if defined(_OPENMP)
#  include <omp.h>
#endif

#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "fibre_projection_targets.h"
#include "input_families.h"
#include "tavrel.h"

using namespace tavrel::detail;

namespace {

struct StackShape {
    std::int32_t d0, d1;
};

struct StackSize {
    std::int32_t d0, d1, d2;
    bool operator==(const StackSize& other) const {
        return d0 == other.d0 && d1 == other.d1 && d2 == other.d2;
    }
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

// The threaded rows' stacks: larger than the L3 cache, or near it (512 x 512
// x 10 is 21 MB), where the threads share the memory's bandwidth.
const StackSize threaded_sizes[] = {{512, 512, 10}, {512, 512, 40}, {1024, 1024, 20}};

#if defined(_OPENMP)

// 1, 2, 4, 8 and every core the process may use, those below it: 8 shows
// where the memory stops the scaling on a machine of many cores.
std::vector<int> thread_counts() {
    const int all = omp_get_num_procs();
    std::vector<int> counts;
    for (int count : {1, 2, 4, 8}) {
        if (count < all) counts.push_back(count);
    }
    counts.push_back(all);
    return counts;
}

// The fibres a thread takes at a time: many ranges per thread, so that a
// thread that other work on the machine holds back leaves its share to the
// others, each long enough (16 tiles) that a call costs nothing beside it.
constexpr std::int64_t fibres_per_range = 1024;

// Runs body(first, count) on `threads` threads over ranges of
// fibres_per_range fibres, handed out as the threads come for them: the
// split a caller would make with OpenMP (examples/split_stack_openmp.cpp).
template <class Body>
void on_threads(int threads, std::int64_t fibres, const Body& body) {
    const std::int64_t ranges = (fibres + fibres_per_range - 1) / fibres_per_range;
#  pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (std::int64_t r = 0; r < ranges; ++r) {
        const std::int64_t first = r * fibres_per_range;
        body(first, std::min(fibres_per_range, fibres - first));
    }
}

// For every thread count: project_fibre_range on that many threads, and the
// read and write of every value, each thread on the values of its fibres.
std::vector<TimedPath> threaded_paths() {
    std::vector<TimedPath> paths;
    for (int threads : thread_counts()) {
        const std::string suffix = "_" + std::to_string(threads) + "t";
        paths.push_back({"dispatched" + suffix, [threads](double* data, const StackSize& s) {
                             on_threads(threads, std::int64_t{s.d0} * s.d1,
                                        [&](std::int64_t first, std::int64_t count) {
                                            tavrel::project_fibre_range(data, s.d0, s.d1, s.d2, first, count);
                                        });
                         }});
        paths.push_back({"read_write" + suffix, [threads](double* data, const StackSize& s) {
                             const std::int64_t stride = std::int64_t{s.d0} * s.d1;
                             on_threads(threads, stride, [&](std::int64_t first, std::int64_t count) {
                                 for (std::int64_t k = 0; k < s.d2; ++k) {
                                     double* row = data + first + k * stride;
                                     for (std::int64_t i = 0; i < count; ++i) row[i] = -row[i];
                                 }
                             });
                         }});
    }
    return paths;
}

// Starts OpenMP's threads for all cores before anything is timed: the
// first parallel region creates them, which would add a millisecond or so to
// whichever pass ran first.
void start_threads() {
#  pragma omp parallel num_threads(omp_get_num_procs())
    benchmark::DoNotOptimize(omp_get_thread_num());
}

#else

std::vector<TimedPath> threaded_paths() { return {}; }
void start_threads() {}

#endif

// Every path there is: the dispatched target, each runnable vector target,
// the exact path and the memory limit.
std::vector<TimedPath> all_paths() {
    std::vector<TimedPath> paths;
    paths.push_back({"dispatched",
                     [](double* data, const StackSize& s) { project_fibre_stack(data, s.d0, s.d1, s.d2); }});
    for (CpuTarget target : all_cpu_targets) {
        if (target == CpuTarget::scalar || !is_runnable(target)) continue;
        paths.push_back({target_name(target), [target](double* data, const StackSize& s) {
                             project_fibre_stack_on(target, data, s.d0, s.d1, s.d2);
                         }});
    }
    paths.push_back(
        {"exact", [](double* data, const StackSize& s) { project_fibre_stack_exact(data, s.d0, s.d1, s.d2); },
         true});
    paths.push_back({"read_write", read_and_write});
    return paths;
}

// The pristine stacks of the families at one size. Those of the last size
// are kept: the runs that find a benchmark's iteration count come one after
// another, and the largest stacks take longer to make than to project.
const std::vector<std::vector<double>>& pristine_stacks(const std::vector<const InputFamily*>& families,
                                                        const StackSize& size) {
    static StackSize kept_size{};
    static std::vector<std::vector<double>> kept;
    if (kept.size() != families.size() || !(kept_size == size)) {
        kept.clear();
        for (const InputFamily* family : families)
            kept.push_back(family->make(size.d0, size.d1, size.d2, seed));
        kept_size = size;
    }
    return kept;
}

void run_size(benchmark::State& state, const StackSize& size, const std::vector<const InputFamily*>& families,
              const std::vector<TimedPath>& paths) {
    const std::vector<std::vector<double>>& pristine = pristine_stacks(families, size);
    const std::size_t values = pristine[0].size();
    std::vector<double> work(values);
    const std::size_t pairs = families.size() * paths.size();
    std::vector<double> seconds(pairs, 0.0);
    std::vector<double> passes(pairs, 0.0);
    std::size_t turn = 0;
    for (auto _ : state) {
        double iteration_seconds = 0.0;
        for (std::size_t p = 0; p < pairs; ++p) {
            const std::size_t pair = (p + turn) % pairs;
            const TimedPath& path = paths[pair % paths.size()];
            if (path.once_per_run && passes[pair] > 0) continue;
            std::memcpy(work.data(), pristine[pair / paths.size()].data(), values * sizeof(double));
            benchmark::ClobberMemory();
            const auto start = std::chrono::steady_clock::now();
            path.pass(work.data(), size);
            benchmark::ClobberMemory();
            const auto stop = std::chrono::steady_clock::now();
            const double pass_seconds = std::chrono::duration<double>(stop - start).count();
            seconds[pair] += pass_seconds;
            passes[pair] += 1;
            // The iteration count follows the paths that run every iteration.
            if (!path.once_per_run) iteration_seconds += pass_seconds;
        }
        ++turn;
        state.SetIterationTime(iteration_seconds);
    }
    benchmark::DoNotOptimize(work.data());
    for (std::size_t pair = 0; pair < pairs; ++pair) {
        const std::string name =
            std::string(families[pair / paths.size()]->name) + "." + paths[pair % paths.size()].name;
        state.counters[name] = seconds[pair] * 1e9 / (static_cast<double>(values) * passes[pair]);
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

// Fibres in other layouts, and small calls: each Pass runs on its own copy of
// its pristine values, copied in untimed, in an order that turns by one pass
// per iteration. The counter "<name>" is the pass's time divided by `per`:
// ns per value, or per call.
struct TimedCall {
    std::string name;
    const std::vector<double>* pristine;
    std::function<void(double*)> run;
    double per;
};

// Every counter a run of --layouts has: the CSV output asks each benchmark
// for all of them, so a benchmark sets those of the others to 0.
std::vector<std::string> layout_counter_names;

void run_passes(benchmark::State& state, const std::vector<TimedCall>& passes) {
    std::size_t largest = 0;
    for (const TimedCall& pass : passes) largest = std::max(largest, pass.pristine->size());
    std::vector<double> work(largest);
    std::vector<double> seconds(passes.size(), 0.0);
    std::size_t turn = 0;
    for (auto _ : state) {
        double iteration_seconds = 0.0;
        for (std::size_t p = 0; p < passes.size(); ++p) {
            const TimedCall& pass = passes[(p + turn) % passes.size()];
            std::copy(pass.pristine->begin(), pass.pristine->end(), work.begin());
            benchmark::ClobberMemory();
            const auto start = std::chrono::steady_clock::now();
            pass.run(work.data());
            benchmark::ClobberMemory();
            const auto stop = std::chrono::steady_clock::now();
            const double pass_seconds = std::chrono::duration<double>(stop - start).count();
            seconds[(p + turn) % passes.size()] += pass_seconds;
            iteration_seconds += pass_seconds;
        }
        ++turn;
        state.SetIterationTime(iteration_seconds);
    }
    benchmark::DoNotOptimize(work.data());
    for (std::size_t p = 0; p < passes.size(); ++p) {
        state.counters[passes[p].name] =
            seconds[p] * 1e9 / (passes[p].per * static_cast<double>(state.iterations()));
    }
    for (const std::string& name : layout_counter_names) {
        if (state.counters.find(name) == state.counters.end()) state.counters[name] = 0.0;
    }
}

// The targets the layouts are timed on: the dispatched one and AVX2, where
// it can run and is not the dispatched one.
std::vector<std::pair<std::string, CpuTarget>> layout_targets() {
    std::vector<std::pair<std::string, CpuTarget>> targets = {{"dispatched", dispatched_target()}};
    if (is_runnable(CpuTarget::avx2) && dispatched_target() != CpuTarget::avx2)
        targets.emplace_back("avx2", CpuTarget::avx2);
    return targets;
}

const std::int32_t layout_lengths[] = {3, 10, 16, 40};

// A 512 x 512 stack's fibres of the normal family side by side, as rows
// (value_stride 1, fibre_stride n) and as padded rows (fibre_stride n + 3),
// each projected by every layout target, and the read and write of the
// stack; ns per value.
void run_layouts(benchmark::State& state, std::int32_t n) {
    constexpr std::int64_t count = 512 * 512;
    static std::vector<double> interleaved, rows, padded;
    interleaved = input_families[0].make(512, 512, n, seed);
    rows.assign(static_cast<std::size_t>(count * n), 0.0);
    padded.assign(static_cast<std::size_t>(count * (n + 3)), 0.0);
    for (std::int64_t i = 0; i < count; ++i) {
        for (std::int64_t k = 0; k < n; ++k) {
            rows[i * n + k] = interleaved[k * count + i];
            padded[i * (n + 3) + k] = interleaved[k * count + i];
        }
    }
    const double values = static_cast<double>(count * n);
    std::vector<TimedCall> passes;
    for (const auto& [name, target] : layout_targets()) {
        const CpuTarget t = target;
        passes.push_back({"interleaved." + name, &interleaved,
                          [t, n](double* data) { project_fibres_on(t, data, count, n, count, 1); }, values});
        passes.push_back({"rows." + name, &rows,
                          [t, n](double* data) { project_fibres_on(t, data, count, n, 1, n); }, values});
        passes.push_back({"padded." + name, &padded,
                          [t, n](double* data) { project_fibres_on(t, data, count, n, 1, n + 3); }, values});
    }
    passes.push_back({"interleaved.read_write", &interleaved,
                      [n](double* data) {
                          read_and_write(data, {512, 512, n});
                      },
                      values});
    run_passes(state, passes);
}

// The projection of one fibre of n values, value k at fibre[k * stride], as
// a plain scalar loop would write it from the method: sort, a running sum
// from the largest value down that starts at -1, the first mean at least
// the next value, and the values less that mean, clamped at zero.
void scalar_loop_fibre(double* fibre, std::ptrdiff_t stride, int n) {
    double sorted[max_fibre_length];
    for (int k = 0; k < n; ++k) sorted[k] = fibre[k * stride];
    std::sort(sorted, sorted + n);
    double sum = -1.0;
    double tau = 0.0;
    int l = 1;
    for (; l < n; ++l) {
        sum += sorted[n - l];
        tau = sum / l;
        if (tau >= sorted[n - l - 1]) break;
    }
    if (l == n) tau = (sum + sorted[0]) / n;
    for (int k = 0; k < n; ++k) fibre[k * stride] = std::max(fibre[k * stride] - tau, 0.0);
}

const std::int64_t small_counts[] = {1, 7, 64, 65};
const std::int32_t small_lengths[] = {3, 10, 40};

// Small calls on fibres of n values side by side: for each count, `sets`
// calls on as many stacks of count fibres, one after another in memory, by
// every layout target and by the scalar loop; ns per call.
void run_small_calls(benchmark::State& state, std::int32_t n) {
    static std::vector<std::vector<double>> pristine;
    pristine.clear();
    std::vector<TimedCall> passes;
    for (std::int64_t count : small_counts) {
        const std::int64_t values = count * n;
        const std::int64_t sets = std::max<std::int64_t>(4, 8192 / values);
        pristine.push_back(input_families[0].make(static_cast<std::int32_t>(sets * count), 1, n, seed));
    }
    for (std::size_t c = 0; c < std::size(small_counts); ++c) {
        const std::int64_t count = small_counts[c];
        const std::int64_t sets = static_cast<std::int64_t>(pristine[c].size()) / (count * n);
        const std::string prefix = std::to_string(count) + ".";
        for (const auto& [name, target] : layout_targets()) {
            const CpuTarget t = target;
            passes.push_back({prefix + name, &pristine[c],
                              [t, n, count, sets](double* data) {
                                  for (std::int64_t s = 0; s < sets; ++s)
                                      project_fibres_on(t, data + s * count * n, count, n, count, 1);
                              },
                              static_cast<double>(sets)});
        }
        // The C entry, on the dispatched target: what a C or Python caller
        // pays, its checks included.
        passes.push_back({prefix + "c_entry", &pristine[c],
                          [n, count, sets](double* data) {
                              for (std::int64_t s = 0; s < sets; ++s)
                                  tavrel_project_fibres(data + s * count * n, count, n, count, 1);
                          },
                          static_cast<double>(sets)});
        passes.push_back({prefix + "scalar_loop", &pristine[c],
                          [n, count, sets](double* data) {
                              for (std::int64_t s = 0; s < sets; ++s) {
                                  for (std::int64_t i = 0; i < count; ++i)
                                      scalar_loop_fibre(data + s * count * n + i, count, n);
                              }
                          },
                          static_cast<double>(sets)});
    }
    run_passes(state, passes);
}

// The options of this benchmark, taken out of argv before Google Benchmark
// reads the rest. A list is comma-separated and empty for the default.
struct Options {
    bool sweep = false;
    bool threads = false;
    bool layouts = false;
    std::string paths;
    std::string families;
};

Options take_options(int& argc, char** argv) {
    Options options;
    const std::string paths_flag = "--paths=", families_flag = "--families=";
    int kept = 0;
    for (int a = 0; a < argc; ++a) {
        const std::string arg = argv[a];
        if (a > 0 && arg == "--sweep") {
            options.sweep = true;
        } else if (a > 0 && arg == "--threads") {
            options.threads = true;
        } else if (a > 0 && arg == "--layouts") {
            options.layouts = true;
        } else if (a > 0 && arg.compare(0, paths_flag.size(), paths_flag) == 0) {
            options.paths = arg.substr(paths_flag.size());
        } else if (a > 0 && arg.compare(0, families_flag.size(), families_flag) == 0) {
            options.families = arg.substr(families_flag.size());
        } else {
            argv[kept++] = argv[a];
        }
    }
    argc = kept;
    return options;
}

// True when `name` is in the comma-separated `list`.
bool listed(const std::string& name, const std::string& list) {
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

std::vector<TimedPath> chosen_paths(const Options& options) {
    if (options.threads) return threaded_paths();
    const std::string wanted = !options.paths.empty() ? options.paths : options.sweep ? "dispatched" : "";
    std::vector<TimedPath> paths;
    for (TimedPath& path : all_paths()) {
        if (wanted.empty() || listed(path.name, wanted) || path.name == "read_write")
            paths.push_back(std::move(path));
    }
    return paths;
}

// The normal family first, whatever the list; in a threaded run, the normal
// family unless others are named.
std::vector<const InputFamily*> chosen_families(const Options& options) {
    std::vector<const InputFamily*> families;
    for (const InputFamily& family : input_families) {
        if (&family == &input_families[0] || (options.families.empty() && !options.threads) ||
            listed(family.name, options.families)) {
            families.push_back(&family);
        }
    }
    return families;
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    return joined;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = take_options(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (options.layouts) {
        benchmark::AddCustomContext("dispatched_target", target_name(dispatched_target()));
        for (const auto& target : layout_targets()) {
            for (const char* layout : {"interleaved.", "rows.", "padded."})
                layout_counter_names.push_back(layout + target.first);
            for (std::int64_t count : small_counts)
                layout_counter_names.push_back(std::to_string(count) + "." + target.first);
        }
        layout_counter_names.push_back("interleaved.read_write");
        for (std::int64_t count : small_counts) {
            layout_counter_names.push_back(std::to_string(count) + ".c_entry");
            layout_counter_names.push_back(std::to_string(count) + ".scalar_loop");
        }
        for (std::int32_t n : layout_lengths) {
            benchmark::RegisterBenchmark(("layouts_512x512x" + std::to_string(n)).c_str(),
                                         [n](benchmark::State& state) { run_layouts(state, n); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        for (std::int32_t n : small_lengths) {
            benchmark::RegisterBenchmark(("small_calls_x" + std::to_string(n)).c_str(),
                                         [n](benchmark::State& state) { run_small_calls(state, n); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    const std::vector<TimedPath> paths = chosen_paths(options);
    const std::vector<const InputFamily*> families = chosen_families(options);
    std::vector<std::string> path_names, family_names;
    for (const TimedPath& path : paths) path_names.push_back(path.name);
    for (const InputFamily* family : families) family_names.push_back(family->name);
    if (options.threads) start_threads();
    benchmark::AddCustomContext("dispatched_target", target_name(dispatched_target()));
    benchmark::AddCustomContext("paths", joined_names(path_names));
    benchmark::AddCustomContext("families", joined_names(family_names));
    std::vector<StackSize> sizes = options.sweep ? sweep_sizes() : default_sizes();
    if (options.threads) sizes.assign(std::begin(threaded_sizes), std::end(threaded_sizes));
    for (const StackSize& size : sizes) {
        benchmark::RegisterBenchmark(
            size_name(size).c_str(),
            [size, families, paths](benchmark::State& state) { run_size(state, size, families, paths); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
