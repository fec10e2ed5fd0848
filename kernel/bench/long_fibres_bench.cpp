// Time per value of the projection of long fibres (100 to 10^6 values),
// single-threaded, beside two anchors written here from their published
// descriptions, all on the same fibres in one run:
//   condat  Condat's algorithm (L. Condat, "Fast projection onto the simplex
//           and the l1 ball", Math. Programming 158, 2016, Algorithm 2:
//           one pass that keeps a running estimate of tau and its support,
//           a pass over the values it set aside, then removals until the
//           support stands);
//   plain   sort-and-threshold as the method states it: a copy sorted
//           descending by std::sort, the running sum, the write-back.
// The tavrel rows run tavrel_project_simplex on rows of a row-major matrix,
// on the dispatched target (TAVREL_TARGET lowers it) and on the exact path.
//
// Inputs, at a fixed seed: normal values at radius 1, and at radius 1e9
// (every value in the support); sorted, reversed, constant and few-distinct
// fibres at radius 1; and a fibre of 10^5 normal values with one NaN (the
// exact path in full). Each row is the median of several passes over
// enough fibres to make 10^6 or more values a pass, each pass from a
// pristine copy taken untimed. Usage: long_fibres_bench [--quick].
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fibre_projection_targets.h"
#include "long_fibres.h"
#include "tavrel.h"

namespace {

// Condat's Algorithm 2 on the n values at y, projected in place onto the
// simplex of radius a. The support v grows in place at the front of a
// scratch buffer, the values set aside in a second one.
void condat_project(double* y, std::int64_t n, double a, std::vector<double>& v_buf,
                    std::vector<double>& aside_buf) {
    double* v = v_buf.data();
    double* aside = aside_buf.data();
    std::int64_t v_size = 1;
    std::int64_t aside_size = 0;
    v[0] = y[0];
    double rho = y[0] - a;
    for (std::int64_t i = 1; i < n; ++i) {
        const double yi = y[i];
        if (yi > rho) {
            rho += (yi - rho) / static_cast<double>(v_size + 1);
            if (rho > yi - a) {
                v[v_size++] = yi;
            } else {
                for (std::int64_t k = 0; k < v_size; ++k) aside[aside_size++] = v[k];
                v[0] = yi;
                v_size = 1;
                rho = yi - a;
            }
        }
    }
    for (std::int64_t k = 0; k < aside_size; ++k) {
        const double yk = aside[k];
        if (yk > rho) {
            v[v_size++] = yk;
            rho += (yk - rho) / static_cast<double>(v_size);
        }
    }
    for (;;) {
        const std::int64_t before = v_size;
        std::int64_t kept = 0;
        for (std::int64_t k = 0; k < v_size; ++k) {
            const double yk = v[k];
            if (yk > rho) {
                v[kept++] = yk;
            } else {
                // One value fewer in the support: rho rises by its share.
                rho += (rho - yk) /
                       static_cast<double>(v_size - (k - kept) - 1 > 0 ? v_size - (k - kept) - 1 : 1);
            }
        }
        v_size = kept;
        if (v_size == before) break;
    }
    for (std::int64_t i = 0; i < n; ++i) y[i] = y[i] > rho ? y[i] - rho : 0.0;
}

// Sort-and-threshold as stated: a sorted copy, the running sum from the
// largest down, the write-back.
void plain_project(double* y, std::int64_t n, double a, std::vector<double>& sorted) {
    std::copy(y, y + n, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + n, std::greater<double>());
    double sum = -a;
    double tau = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        sum += sorted[j];
        tau = sum / static_cast<double>(j + 1);
        if (j + 1 == n || tau >= sorted[j + 1]) break;
    }
    for (std::int64_t i = 0; i < n; ++i) y[i] = y[i] > tau ? y[i] - tau : 0.0;
}

struct Input {
    const char* name;
    double radius;
    void (*fill)(std::vector<double>& values, std::int64_t n, std::mt19937_64& rng);
};

void normal_values(std::vector<double>& values, std::int64_t, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    for (double& v : values) v = normal(rng);
}

// Each fibre of n values holds the same shape.
template <typename Shape>
void by_fibre(std::vector<double>& values, std::int64_t n, Shape shape) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = shape(static_cast<std::int64_t>(i) % n, n);
}

const Input inputs[] = {
    {"normal", 1.0, normal_values},
    {"normal_radius_1e9", 1e9, normal_values},
    {"sorted", 1.0,
     [](std::vector<double>& v, std::int64_t n, std::mt19937_64&) {
         by_fibre(v, n, [](std::int64_t k, std::int64_t m) { return static_cast<double>(k) / m; });
     }},
    {"reversed", 1.0,
     [](std::vector<double>& v, std::int64_t n, std::mt19937_64&) {
         by_fibre(v, n, [](std::int64_t k, std::int64_t m) { return static_cast<double>(m - k) / m; });
     }},
    {"constant", 1.0,
     [](std::vector<double>& v, std::int64_t n, std::mt19937_64&) {
         by_fibre(v, n, [](std::int64_t, std::int64_t) { return 0.5; });
     }},
    {"few_distinct", 1.0,
     [](std::vector<double>& v, std::int64_t, std::mt19937_64& rng) {
         std::uniform_int_distribution<int> quarter(0, 3);
         for (double& x : v) x = 0.25 * quarter(rng);
     }},
};

using Clock = std::chrono::steady_clock;

// The median over `passes` of the ns per value that `run` takes over the
// fibres, each pass from a copy of `pristine` taken untimed.
double ns_per_value(const std::vector<double>& pristine, int passes,
                    const std::function<void(std::vector<double>&)>& run) {
    std::vector<double> work(pristine.size());
    std::vector<double> times;
    for (int p = 0; p < passes; ++p) {
        std::copy(pristine.begin(), pristine.end(), work.begin());
        const auto start = Clock::now();
        run(work);
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        times.push_back(took.count() / static_cast<double>(pristine.size()));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// tavrel_project_simplex on the fibres as rows, on a target, with the C
// entries' sort.
void tavrel_rows(tavrel::detail::CpuTarget target, std::vector<double>& values, std::int64_t n,
                 double radius) {
    const std::int64_t count = static_cast<std::int64_t>(values.size()) / n;
    tavrel::detail::project_on(target, tavrel::detail::Projection::simplex, radius, values.data(), count,
                               static_cast<std::int32_t>(n), 1, n, values.data(), 1, n,
                               tavrel::detail::library_long_sort());
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::int64_t lengths[] = {100, 1000, 10000, 1000000};
    const std::int64_t values_a_pass = quick ? 100000 : 2000000;
    const int passes = quick ? 3 : 7;
    const auto dispatched = tavrel::detail::dispatched_target();
    std::printf("ns per value, median of %d passes; tavrel on %s\n", passes, tavrel_target());
    std::printf("%-20s %9s %10s %10s %10s %10s\n", "input", "length", "tavrel", "exact", "condat", "plain");
    std::mt19937_64 rng(39);
    for (const Input& input : inputs) {
        for (std::int64_t n : lengths) {
            const std::int64_t count = std::max<std::int64_t>(1, values_a_pass / n);
            std::vector<double> pristine(static_cast<std::size_t>(count * n));
            input.fill(pristine, n, rng);
            std::vector<double> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
            const double tavrel_ns = ns_per_value(pristine, passes, [&](std::vector<double>& w) {
                tavrel_rows(dispatched, w, n, input.radius);
            });
            const double exact_ns = ns_per_value(pristine, passes, [&](std::vector<double>& w) {
                tavrel_rows(tavrel::detail::CpuTarget::scalar, w, n, input.radius);
            });
            const double condat_ns = ns_per_value(pristine, passes, [&](std::vector<double>& w) {
                for (std::int64_t i = 0; i < count; ++i)
                    condat_project(w.data() + i * n, n, input.radius, a, b);
            });
            const double plain_ns = ns_per_value(pristine, passes, [&](std::vector<double>& w) {
                for (std::int64_t i = 0; i < count; ++i) plain_project(w.data() + i * n, n, input.radius, a);
            });
            std::printf("%-20s %9lld %10.2f %10.2f %10.2f %10.2f\n", input.name, static_cast<long long>(n),
                        tavrel_ns, exact_ns, condat_ns, plain_ns);
        }
    }
    // A fibre of 10^5 values with one NaN takes the exact path in full.
    const std::int64_t n = 100000;
    std::vector<double> pristine(static_cast<std::size_t>(n));
    normal_values(pristine, n, rng);
    pristine[n / 3] = std::numeric_limits<double>::quiet_NaN();
    const double nan_ns =
        ns_per_value(pristine, passes, [&](std::vector<double>& w) { tavrel_rows(dispatched, w, n, 1.0); });
    std::printf("%-20s %9lld %10.2f   (%.2f ms a fibre)\n", "one_nan", static_cast<long long>(n), nan_ns,
                nan_ns * static_cast<double>(n) * 1e-6);
    return 0;
}
