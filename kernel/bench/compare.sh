#!/usr/bin/env bash
# Prints one table of ns per value on the benchmark's stack sizes: tavrel's
# fast path (as dispatched and on each runnable target), the exact scalar
# path, one read and write of every value (the memory limit) and, where
# octave-cli is installed, the vectorized Octave projection; then the ratios
# the fast path is judged by. Single thread, normal random values, fixed seed.
# Every benchmark runs REPETITIONS times (default 5) in random interleaved
# order, and the table holds the medians, so that a burst of load from other
# work on the machine slows every path alike instead of one of them.
#
# Usage: kernel/bench/compare.sh [build-dir]    (a Release build; default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
bench="$build/kernel/fibre_projection_bench"
if [ ! -x "$bench" ]; then
    echo "no $bench: build first with cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release" >&2
    exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --benchmark_format=csv --benchmark_repetitions="${REPETITIONS:-5}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    >"$tmp/bench.csv" 2>"$tmp/bench.err"
dispatched=$(sed -n 's/^dispatched_target: *//p' "$tmp/bench.err")

# The paths and sizes in the order the benchmark registers them; random
# interleaving shuffles the order of the results.
"$bench" --benchmark_list_tests=true | awk -F/ '{ print $1, $2 }' >"$tmp/order"

# One line per measurement: path size ns_per_value; the medians, when the
# benchmark ran more than once.
awk -F, 'NR == 1 { for (c = 1; c <= NF; ++c) { h = $c; gsub(/"/, "", h); if (h == "ns_per_value") col = c } next }
         { name = $1; gsub(/"/, "", name); split(name, part, "/"); key = part[1] " " part[2]
           if (name ~ /_median$/) median[key] = $col
           else if (name !~ /_(mean|stddev|cv)$/) single[key] = $col }
         END { for (key in median) print key, median[key]
               for (key in single) if (!(key in median)) print key, single[key] }' \
    "$tmp/bench.csv" >"$tmp/rows"
if command -v octave-cli >/dev/null; then
    octave-cli -q "$here/octave_projection.m" >>"$tmp/rows"
fi

awk -v dispatched="$dispatched" '
    FNR == NR { if (!($1 in seen)) { seen[$1] = 1; paths[++np] = $1 }
                if (!($2 in seen_size)) { seen_size[$2] = 1; sizes[++ns] = $2 }
                next }
    { if (!($1 in seen)) { seen[$1] = 1; paths[++np] = $1 }
      ns_per[$1, $2] = $3 }
    function label(p) {
        if (p == "dispatched") return "tavrel, dispatched (" dispatched ")"
        if (p == "exact") return "exact scalar path"
        if (p == "read_write") return "read + write of every value"
        if (p == "octave") return "Octave, vectorized"
        return "tavrel, " p
    }
    function row(title, values) { printf "| %s |%s\n", title, values }
    END {
        header = ""; rule = ""
        for (s = 1; s <= ns; ++s) { header = header " " sizes[s] " |"; rule = rule " ---: |" }
        print "ns per value:"
        print ""
        row("path", header); row("---", rule)
        for (p = 1; p <= np; ++p) {
            line = ""
            for (s = 1; s <= ns; ++s) line = line sprintf(" %.3f |", ns_per[paths[p], sizes[s]])
            row(label(paths[p]), line)
        }
        line = ""
        for (s = 1; s <= ns; ++s) line = line sprintf(" %.2f |", ns_per["dispatched", sizes[s]] / ns_per["read_write", sizes[s]])
        row("dispatched / memory limit", line)
        if (seen["octave"]) {
            line = ""
            for (s = 1; s <= ns; ++s) line = line sprintf(" %.1f |", ns_per["octave", sizes[s]] / ns_per["dispatched", sizes[s]])
            row("Octave / dispatched", line)
        }
    }' "$tmp/order" "$tmp/rows"
