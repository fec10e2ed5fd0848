#!/usr/bin/env bash
# Prints tables of ns per value of tavrel's fast path (as dispatched and on
# each runnable target), the exact scalar path and one read and write of every
# value (the memory limit), single thread, fixed seed, on the benchmark's named
# input families (kernel/input_families.h):
#   - first, the normal family on the sizes of the first tables, with the
#     vectorized Octave projection beside it where octave-cli is installed,
#     and the ratios the fast path is judged by (the table as it always was);
#   - then, per family, every path on every size, with the dispatched
#     target's ratio to the memory limit and to the normal family at the same
#     size;
#   - then, per fast path, those two ratios for every family and size.
# With SWEEP=1 the benchmark runs every fibre length from 1 to 40 on one
# shape instead, for the dispatched target only (or the paths named in PATHS,
# e.g. PATHS=avx2,avx512), and one table per path and measure gives a row per
# fibre length and a column per family.
#
# Every benchmark runs REPETITIONS times (default 5) in random interleaved
# order, and the tables hold the medians, so that a burst of load from other
# work on the machine slows every family and size alike instead of one of
# them; within one repetition every path runs on the same stack, in turn.
# MIN_TIME (seconds, default 0.1) is each repetition's least time; FILTER
# is passed on as --benchmark_filter (e.g. FILTER='^(normal|nearly_equal)/').
#
# Usage: [SWEEP=1] [PATHS=...] kernel/bench/compare.sh [build-dir]
#        (a Release build; default: build)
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

selection=()
if [ "${SWEEP:-0}" = 1 ]; then selection+=(--sweep); fi
if [ -n "${PATHS:-}" ]; then selection+=("--paths=$PATHS"); fi
if [ -n "${FILTER:-}" ]; then selection+=("--benchmark_filter=$FILTER"); fi

"$bench" "${selection[@]}" --benchmark_format=csv --benchmark_repetitions="${REPETITIONS:-5}" \
    --benchmark_min_time="${MIN_TIME:-0.1}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true >"$tmp/bench.csv" 2>"$tmp/bench.err"
dispatched=$(sed -n 's/^dispatched_target: *//p' "$tmp/bench.err")
paths=$(sed -n 's/^paths: *//p' "$tmp/bench.err")

# The families and sizes in the order the benchmark registers them; random
# interleaving shuffles the order of the results.
"$bench" "${selection[@]}" --benchmark_list_tests=true | awk -F/ '{ print $1, $2 }' >"$tmp/order"

# One line per measurement: family size path ns_per_value; the medians, when
# the benchmark ran more than once.
awk -F, 'NR == 1 { for (c = 1; c <= NF; ++c) { h = $c; gsub(/"/, "", h); column[c] = h } next }
         { name = $1; gsub(/"/, "", name); split(name, part, "/"); key = part[1] " " part[2]
           kind = name ~ /_median$/ ? "median" : name ~ /_(mean|stddev|cv)$/ ? "" : "single"
           if (kind == "") next
           for (c = 11; c <= NF; ++c) if ($c != "") value[kind, key " " column[c]] = $c }
         END { for (k in value) { split(k, at, SUBSEP)
                                  if (at[1] == "median" || !(("median", at[2]) in value)) print at[2], value[k] } }' \
    "$tmp/bench.csv" >"$tmp/rows"
if [ "${SWEEP:-0}" != 1 ] && command -v octave-cli >/dev/null; then
    octave-cli -q "$here/octave_projection.m" | awk '{ print "normal", $2, "octave", $3 }' >>"$tmp/rows"
fi

awk -v dispatched="$dispatched" -v path_list="$paths,octave" -v sweep="${SWEEP:-0}" '
    FNR == NR { if (!($1 in seen_family)) { seen_family[$1] = 1; families[++nf] = $1 }
                if (!($2 in seen_size)) { seen_size[$2] = 1; sizes[++ns] = $2 }
                next }
    { ns_per[$1, $2, $3] = $4; present[$3] = 1 }
    function label(p) {
        if (p == "dispatched") return "tavrel, dispatched (" dispatched ")"
        if (p == "exact") return "exact scalar path"
        if (p == "read_write") return "read + write of every value"
        if (p == "octave") return "Octave, vectorized"
        return "tavrel, " p
    }
    function fibre_length(s,   part) { split(s, part, "x"); return part[3] }
    # One cell: "ns" per value, or the ratio of path p to the "memory" limit,
    # to the "normal" family, or of Octave to the dispatched target ("octave").
    function cell(measure, f, s, p,   a, b) {
        a = ns_per[f, s, p]
        if (measure == "ns") return a == "" ? " - |" : sprintf(" %.3f |", a)
        b = measure == "memory" ? ns_per[f, s, "read_write"] : measure == "normal" ? ns_per["normal", s, p] \
                                                            : ns_per[f, s, "dispatched"]
        if (measure == "octave") { b = a; a = ns_per[f, s, "octave"] }
        if (a == "" || b == "" || b == 0) return " - |"
        return sprintf(measure == "octave" ? " %.1f |" : " %.2f |", a / b)
    }
    function header(first, n, names, heads,   line, rule, i) {
        line = ""; rule = ""
        for (i = 1; i <= n; ++i) { line = line " " heads[names[i]] " |"; rule = rule " ---: |" }
        printf "\n| %s |%s\n| --- |%s\n", first, line, rule
    }
    function row(title, cells) { printf "| %s |%s\n", title, cells }
    # A table of one family with a row per path, on the sizes in `chosen`.
    function family_table(f, n, chosen, with_octave,   i, q, line) {
        header("path", n, chosen, as_is)
        for (q = 1; q <= np; ++q) {
            if (order[q] == "octave" && !with_octave) continue
            if (!present[order[q]] || (order[q] == "octave" && f != "normal")) continue
            line = ""; for (i = 1; i <= n; ++i) line = line cell("ns", f, chosen[i], order[q])
            row(label(order[q]), line)
        }
        line = ""; for (i = 1; i <= n; ++i) line = line cell("memory", f, chosen[i], "dispatched")
        row("dispatched / memory limit", line)
        if (with_octave && present["octave"]) {
            line = ""; for (i = 1; i <= n; ++i) line = line cell("octave", f, chosen[i], "dispatched")
            row("Octave / dispatched", line)
        } else if (f != "normal") {
            line = ""; for (i = 1; i <= n; ++i) line = line cell("normal", f, chosen[i], "dispatched")
            row("dispatched / normal family", line)
        }
    }
    # A table of one measure of path p with a row per family.
    function families_table(measure, p,   f, i, line) {
        header("family", ns, sizes, as_is)
        for (f = 1; f <= nf; ++f) {
            if (measure == "normal" && families[f] == "normal") continue
            line = ""; for (i = 1; i <= ns; ++i) line = line cell(measure, families[f], sizes[i], p)
            row(families[f], line)
        }
    }
    # A table of one measure of path p with a row per fibre length (sweep);
    # the table of ns per value ends with a column for the memory limit.
    function sweep_table(measure, p,   f, i, line, n) {
        n = 0
        for (f = 1; f <= nf; ++f) if (measure != "normal" || families[f] != "normal") columns[++n] = families[f]
        if (measure == "ns") { columns[++n] = "read_write"; as_is["read_write"] = "read + write" }
        header("K", n, columns, as_is)
        for (i = 1; i <= ns; ++i) {
            line = ""
            for (f = 1; f <= n; ++f) {
                if (columns[f] == "read_write") line = line cell("ns", "normal", sizes[i], "read_write")
                else line = line cell(measure, columns[f], sizes[i], p)
            }
            row(fibre_length(sizes[i]), line)
        }
    }
    END {
        np = split(path_list, order, ",")
        for (i = 1; i <= ns; ++i) as_is[sizes[i]] = sizes[i]
        for (f = 1; f <= nf; ++f) as_is[families[f]] = families[f]
        measures["ns"] = "ns per value"
        measures["memory"] = "ratio to one read and write of the stack"
        measures["normal"] = "ratio to the normal family at the same size"
        split("ns memory normal", measure_order, " ")
        if (sweep == 1) {
            split(sizes[1], shape, "x")
            for (q = 1; q <= np; ++q) {
                if (!present[order[q]] || order[q] == "exact" || order[q] == "read_write" || order[q] == "octave") continue
                for (m = 1; m <= 3; ++m) {
                    printf "\n%sx%sxK, %s, %s (dispatched target: %s):\n", shape[1], shape[2], label(order[q]), \
                        measures[measure_order[m]], dispatched
                    sweep_table(measure_order[m], order[q])
                }
            }
            exit
        }
        # The first table, as it always was.
        split("512x512x3 512x512x10 512x512x40 64x64x10", first_sizes, " ")
        nfirst = 0
        for (i = 1; i <= 4; ++i) if (first_sizes[i] in seen_size) { chosen[++nfirst] = first_sizes[i]; as_is[first_sizes[i]] = first_sizes[i] }
        if (("normal" in seen_family) && nfirst > 0) {
            print "ns per value:"
            family_table("normal", nfirst, chosen, 1)
        }
        for (f = 1; f <= nf; ++f) {
            printf "\nfamily %s, ns per value (dispatched target: %s):\n", families[f], dispatched
            family_table(families[f], ns, sizes, 0)
        }
        for (q = 1; q <= np; ++q) {
            if (!present[order[q]] || order[q] == "exact" || order[q] == "read_write" || order[q] == "octave") continue
            for (m = 2; m <= 3; ++m) {
                printf "\n%s, %s (dispatched target: %s):\n", label(order[q]), measures[measure_order[m]], dispatched
                families_table(measure_order[m], order[q])
            }
        }
    }' "$tmp/order" "$tmp/rows"
