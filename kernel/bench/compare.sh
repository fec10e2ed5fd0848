#!/usr/bin/env bash
# Prints tables of ns per value of tavrel's fast path (as dispatched and on
# each runnable target), the exact scalar path and one read and write of every
# value (the memory limit), single thread, fixed seed, on the benchmark's named
# input families (kernel/test/input_families.h):
#   - first, the normal family on the sizes of the first tables, with the
#     vectorized Octave projection beside it where octave-cli is installed,
#     and the ratios the fast path is judged by (the table as it always was);
#   - then, per family, every path on every size, with the dispatched
#     target's ratio to the memory limit and to the normal family;
#   - then, per fast path, those two ratios for every family and size.
# With THREADS=1 the benchmark runs project_fibre_range on 1, 2, 4, 8 and all
# cores instead, the threads taking ranges of the fibres in turn, beside a read and
# write of the same ranges on the same threads, on the normal family of
# stacks larger than the caches; one table gives ns per value, one the ratio
# to the read and write on as many threads and the speed-up over one thread.
# With SWEEP=1 the benchmark runs every fibre length from 1 to 40 on one
# shape instead, for the dispatched target only (or the paths named in PATHS,
# e.g. PATHS=dispatched,avx2), and one table per path and measure gives a row
# per fibre length and a column per family.
#
# With LAYOUTS=1 the benchmark times, instead, the normal family's fibres as
# rows of a row-major matrix (rows) and as rows three values apart (padded)
# beside the stack's own layout (interleaved) and its read and write, on the
# dispatched target and AVX2, at 3, 10, 16 and 40 values; and small calls (1,
# 7, 64 and 65 fibres side by side at 3, 10 and 40 values) on those targets
# and through the C entry (the dispatched target, its checks included),
# beside a plain scalar sort-and-threshold loop, with the ratios that small
# calls are judged by: a call over the lesser of the loop on its fibres and a
# call on 64 fibres, and 65 fibres over 64 fibres and one fibre of the loop.
#
# Every size runs REPETITIONS times (default 5) in random interleaved order;
# within a repetition every family and path is timed in turn on the same
# size, so a ratio is taken within one repetition, and the tables hold the
# medians over repetitions: a burst of load from other work on the machine
# slows the two sides of a ratio alike. MIN_TIME (seconds, default 0.1) is
# each repetition's least time; FAMILIES (e.g. FAMILIES=nearly_equal) keeps
# the named families and the normal one; FILTER is passed on as
# --benchmark_filter (e.g. FILTER=512x512).
#
# Usage: [THREADS=1 | SWEEP=1 | LAYOUTS=1] [PATHS=...] [FAMILIES=...] kernel/bench/compare.sh [build-dir]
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
sweep=${SWEEP:-0}
threads=${THREADS:-0}
layouts=${LAYOUTS:-0}

selection=()
if [ "$threads" = 1 ]; then selection+=(--threads); fi
if [ "$sweep" = 1 ]; then selection+=(--sweep); fi
if [ "$layouts" = 1 ]; then selection+=(--layouts); fi
if [ -n "${PATHS:-}" ]; then selection+=("--paths=$PATHS"); fi
if [ -n "${FAMILIES:-}" ]; then selection+=("--families=$FAMILIES"); fi
if [ -n "${FILTER:-}" ]; then selection+=("--benchmark_filter=$FILTER"); fi

"$bench" "${selection[@]}" --benchmark_format=csv --benchmark_repetitions="${REPETITIONS:-5}" \
    --benchmark_min_time="${MIN_TIME:-0.1}" --benchmark_enable_random_interleaving=true \
    >"$tmp/bench.csv" 2>"$tmp/bench.err"
dispatched=$(sed -n 's/^dispatched_target: *//p' "$tmp/bench.err")
paths=$(sed -n 's/^paths: *//p' "$tmp/bench.err")
families=$(sed -n 's/^families: *//p' "$tmp/bench.err")

# The sizes in the order the benchmark registers them; random interleaving
# shuffles the order of the results.
"$bench" "${selection[@]}" --benchmark_list_tests=true | awk -F/ '{ print $1 }' >"$tmp/sizes"

# The awk functions of the tables: add(key, value) keeps one repetition's
# value of a measure, median(key, n) gives the median of its n values.
medians='
    function median(key, n,   i, j, v, a) {
        for (i = 1; i <= n; ++i) a[i] = sample[key, i]
        for (i = 2; i <= n; ++i) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; --j) a[j + 1] = a[j]; a[j + 1] = v }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function add(key, value) { sample[key, ++samples[key]] = value }'

# The layouts' rows: medians over the repetitions of each counter and of the
# ratios, each ratio taken within one repetition.
if [ "$layouts" = 1 ]; then
    awk -F, -v dispatched="$dispatched" "$medians"'
        FNR == 1 { for (c = 11; c <= NF; ++c) { h = $c; gsub(/"/, "", h); head[c] = h }; last = NF; next }
        { name = $1; gsub(/"/, "", name) }
        name ~ /_(mean|median|stddev|cv)$/ { next }
        { split(name, part, "/"); size = part[1]; delete v
          for (c = 11; c <= last; ++c) if ($c + 0 != 0) { v[head[c]] = $c; add(size " " head[c], $c) }
          if (size ~ /^layouts/) {
              for (t in targets) {
                  # A target the run did not time (AVX2 when it is the
                  # dispatched one, or not runnable) has no counters.
                  if (!(("interleaved." t) in v)) continue
                  add(size " rows_ratio." t, v["rows." t] / v["interleaved." t])
                  add(size " padded_ratio." t, v["padded." t] / v["interleaved." t])
              }
          } else {
              # The C entry is judged as a target is, in the small calls only.
              for (t in small_paths) {
                  if (!(("64." t) in v)) continue
                  for (i = 1; i <= 4; ++i) {
                      c = counts[i]; loop = v[c ".scalar_loop"]; whole = v["64." t]
                      add(size " ratio." c "." t, v[c "." t] / (loop < whole ? loop : whole))
                  }
                  add(size " ratio65." t, v["65." t] / (v["64." t] + v["1.scalar_loop"]))
              }
          } }
        BEGIN {
            targets["dispatched"] = 1; targets["avx2"] = 1
            for (t in targets) small_paths[t] = 1
            small_paths["c_entry"] = 1
            split("1 7 64 65", counts, " ")
        }
        function m(key) { return samples[key] ? median(key, samples[key]) : "" }
        function f(x, format) { return x == "" ? " - |" : sprintf(" " format " |", x) }
        END {
            split("3 10 16 40", lengths, " ")
            print "ns per value, normal family, 512x512 fibres (dispatched target: " dispatched "):"
            printf "\n| path | layout | K = 3 | K = 10 | K = 16 | K = 40 |\n| --- | --- | ---: | ---: | ---: | ---: |\n"
            split("dispatched avx2", ts, " ")
            for (j = 1; j <= 2; ++j) {
                for (l = 1; l <= 3; ++l) {
                    layout = l == 1 ? "interleaved" : l == 2 ? "rows" : "padded"
                    line = ""; for (i = 1; i <= 4; ++i) line = line f(m("layouts_512x512x" lengths[i] " " layout "." ts[j]), "%.3f")
                    if (line !~ /^( - \|)+$/) printf "| %s | %s |%s\n", ts[j] == "dispatched" ? "dispatched (" dispatched ")" : ts[j], layout, line
                }
                line = ""; for (i = 1; i <= 4; ++i) line = line f(m("layouts_512x512x" lengths[i] " rows_ratio." ts[j]), "%.2f")
                if (line !~ /^( - \|)+$/) printf "| %s | rows / interleaved |%s\n", ts[j], line
                line = ""; for (i = 1; i <= 4; ++i) line = line f(m("layouts_512x512x" lengths[i] " padded_ratio." ts[j]), "%.2f")
                if (line !~ /^( - \|)+$/) printf "| %s | padded / interleaved |%s\n", ts[j], line
            }
            line = ""; for (i = 1; i <= 4; ++i) line = line f(m("layouts_512x512x" lengths[i] " interleaved.read_write"), "%.3f")
            printf "| read + write of every value | interleaved |%s\n", line
            print "\nsmall calls, fibres side by side, ns per call, and the ratios they are judged by:"
            printf "\n| K | fibres | scalar loop | dispatched | / lesser | avx2 | / lesser | C entry | / lesser |\n| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n"
            split("3 10 40", small, " ")
            for (i = 1; i <= 3; ++i) {
                size = "small_calls_x" small[i]
                for (j = 1; j <= 4; ++j) {
                    c = counts[j]
                    # 65 fibres are judged by the row after them.
                    r_d = c == 65 ? " |" : f(m(size " ratio." c ".dispatched"), "%.2f")
                    r_a = c == 65 ? " |" : f(m(size " ratio." c ".avx2"), "%.2f")
                    r_c = c == 65 ? " |" : f(m(size " ratio." c ".c_entry"), "%.2f")
                    printf "| %s | %s |%s%s%s%s%s%s%s\n", small[i], c, f(m(size " " c ".scalar_loop"), "%.0f"),
                        f(m(size " " c ".dispatched"), "%.0f"), r_d, f(m(size " " c ".avx2"), "%.0f"), r_a,
                        f(m(size " " c ".c_entry"), "%.0f"), r_c
                }
                printf "| %s | 65 over 64 + one of the loop | | |%s |%s |%s\n", small[i], f(m(size " ratio65.dispatched"), "%.2f"),
                    f(m(size " ratio65.avx2"), "%.2f"), f(m(size " ratio65.c_entry"), "%.2f")
            }
        }' "$tmp/bench.csv"
    exit 0
fi

# The threaded rows: per size and thread count T, the medians over the
# repetitions of ns per value on T threads, of its ratio to the read and
# write on T threads, and of the speed-up over one thread, each ratio taken
# within one repetition.
if [ "$threads" = 1 ]; then
    echo "ns per value, normal family, dispatched target $dispatched, threads as OpenMP gives them:"
    awk -F, "$medians"'
        FNR == NR { sizes[++nsizes] = $1; next }
        FNR == 1 { for (c = 11; c <= NF; ++c) { h = $c; gsub(/"/, "", h); split(h, fp, "."); path[c] = fp[2]
                       t = path[c]; sub(/.*_/, "", t); sub(/t$/, "", t); if (!(t in seen)) { seen[t] = 1; counts[++nt] = t } }
                   last = NF; next }
        { name = $1; gsub(/"/, "", name) }
        name ~ /_(mean|median|stddev|cv)$/ { next }
        { split(name, part, "/"); size = part[1]
          for (c = 11; c <= last; ++c) ns[path[c]] = $c
          for (i = 1; i <= nt; ++i) {
              t = counts[i]; p = ns["dispatched_" t "t"]; m = ns["read_write_" t "t"]
              add(size " tavrel " t, p); add(size " memory " t, m); add(size " ratio " t, p / m)
              add(size " speedup " t, ns["dispatched_1t"] / p); add(size " memory_speedup " t, ns["read_write_1t"] / m)
          } }
        function cells(measure, t, format,   i, key, line) {
            line = ""
            for (i = 1; i <= nsizes; ++i) { key = sizes[i] " " measure " " t; line = line sprintf(" " format " |", median(key, samples[key])) }
            return line
        }
        END {
            for (i = 2; i <= nt; ++i) { v = counts[i]; for (j = i - 1; j >= 1 && counts[j] + 0 > v + 0; --j) counts[j + 1] = counts[j]; counts[j + 1] = v }
            line = ""; rule = ""
            for (i = 1; i <= nsizes; ++i) { line = line " " sizes[i] " |"; rule = rule " ---: |" }
            printf "\n| threads | path |%s\n| ---: | --- |%s\n", line, rule
            for (i = 1; i <= nt; ++i) {
                printf "| %s | tavrel, project_fibre_range |%s\n", counts[i], cells("tavrel", counts[i], "%.3f")
                printf "| %s | read + write of every value |%s\n", counts[i], cells("memory", counts[i], "%.3f")
            }
            printf "\n| threads | measure |%s\n| ---: | --- |%s\n", line, rule
            for (i = 1; i <= nt; ++i) {
                printf "| %s | tavrel / read + write |%s\n", counts[i], cells("ratio", counts[i], "%.2f")
                printf "| %s | tavrel, speed-up over 1 thread |%s\n", counts[i], cells("speedup", counts[i], "%.2f")
                printf "| %s | read + write, speed-up over 1 thread |%s\n", counts[i], cells("memory_speedup", counts[i], "%.2f")
            }
        }' "$tmp/sizes" "$tmp/bench.csv"
    exit 0
fi

# One line per measure: family size path measure median, where the measure
# is "ns" per value, or the ratio within one repetition to the family's
# "memory" limit or to the "normal" family on the same path; the median is
# over the repetitions.
awk -F, "$medians"'
    NR == 1 { for (c = 11; c <= NF; ++c) { h = $c; gsub(/"/, "", h); split(h, fp, "."); family[c] = fp[1]; path[c] = fp[2] }
              last = NF; next }
    { name = $1; gsub(/"/, "", name) }
    name ~ /_(mean|median|stddev|cv)$/ { next }
    { split(name, part, "/"); size = part[1]
      for (c = 11; c <= last; ++c) ns[family[c], path[c]] = $c
      for (c = 11; c <= last; ++c) {
          f = family[c]; p = path[c]
          add(f " " size " " p " ns", $c)
          if (p != "read_write") add(f " " size " " p " memory", $c / ns[f, "read_write"])
          if (f != "normal") add(f " " size " " p " normal", $c / ns["normal", p])
      } }
    END { for (key in samples) print key, median(key, samples[key]) }' "$tmp/bench.csv" >"$tmp/rows"
if [ "$sweep" != 1 ] && command -v octave-cli >/dev/null; then
    octave-cli -q "$here/octave_projection.m" | awk '{ print "normal", $2, "octave", "ns", $3 }' >>"$tmp/rows"
fi

awk -v dispatched="$dispatched" -v path_list="$paths,octave" -v family_list="$families" -v sweep="$sweep" '
    FNR == NR { sizes[++ns] = $1; seen_size[$1] = 1; next }
    { value[$1, $2, $3, $4] = $5; present[$3] = 1 }
    function label(p) {
        if (p == "dispatched") return "tavrel, dispatched (" dispatched ")"
        if (p == "exact") return "exact scalar path"
        if (p == "read_write") return "read + write of every value"
        if (p == "octave") return "Octave, vectorized"
        return "tavrel, " p
    }
    function is_fast(p) { return present[p] && p != "exact" && p != "read_write" && p != "octave" }
    function fibre_length(s,   part) { split(s, part, "x"); return part[3] }
    # One cell: a measure of path p on family f at size s, or "octave", the
    # ratio of Octave to the dispatched target.
    function cell(measure, f, s, p,   v, w) {
        if (measure == "octave") {
            v = value[f, s, "octave", "ns"]; w = value[f, s, "dispatched", "ns"]
            return v == "" || w == "" ? " - |" : sprintf(" %.1f |", v / w)
        }
        v = value[f, s, p, measure]
        if (v == "") return " - |"
        return sprintf(measure == "ns" ? " %.3f |" : " %.2f |", v)
    }
    function header(first, n, heads,   line, rule, i) {
        line = ""; rule = ""
        for (i = 1; i <= n; ++i) { line = line " " heads[i] " |"; rule = rule " ---: |" }
        printf "\n| %s |%s\n| --- |%s\n", first, line, rule
    }
    function row(title, cells) { printf "| %s |%s\n", title, cells }
    # A table of family f with a row per path, on the n sizes in `chosen`.
    function family_table(f, n, chosen, with_octave,   i, q, line) {
        header("path", n, chosen)
        for (q = 1; q <= np; ++q) {
            if (!present[order[q]] || (order[q] == "octave" && !with_octave)) continue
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
        header("family", ns, sizes)
        for (f = 1; f <= nf; ++f) {
            if (measure == "normal" && fams[f] == "normal") continue
            line = ""; for (i = 1; i <= ns; ++i) line = line cell(measure, fams[f], sizes[i], p)
            row(fams[f], line)
        }
    }
    # A table of one measure of path p with a row per fibre length (sweep);
    # the table of ns per value ends with a column for the memory limit.
    function sweep_table(measure, p,   f, i, n, line, column, heads) {
        n = 0
        for (f = 1; f <= nf; ++f) if (measure != "normal" || fams[f] != "normal") { column[++n] = fams[f]; heads[n] = fams[f] }
        if (measure == "ns") heads[n + 1] = "read + write"
        header("K", measure == "ns" ? n + 1 : n, heads)
        for (i = 1; i <= ns; ++i) {
            line = ""; for (f = 1; f <= n; ++f) line = line cell(measure, column[f], sizes[i], p)
            if (measure == "ns") line = line cell("ns", "normal", sizes[i], "read_write")
            row(fibre_length(sizes[i]), line)
        }
    }
    END {
        np = split(path_list, order, ",")
        nf = split(family_list, fams, ",")
        title["ns"] = "ns per value"
        title["memory"] = "ratio to one read and write of the stack"
        title["normal"] = "ratio to the normal family on the same size and path"
        split("ns memory normal", measures, " ")
        if (sweep == 1) {
            split(sizes[1], shape, "x")
            for (q = 1; q <= np; ++q) {
                if (!is_fast(order[q])) continue
                for (m = 1; m <= 3; ++m) {
                    printf "\n%sx%sxK, %s, %s (dispatched target: %s):\n", shape[1], shape[2], label(order[q]),
                           title[measures[m]], dispatched
                    sweep_table(measures[m], order[q])
                }
            }
            exit
        }
        # The first table, as it always was.
        split("512x512x3 512x512x10 512x512x40 64x64x10", first_sizes, " ")
        n = 0
        for (i = 1; i <= 4; ++i) if (first_sizes[i] in seen_size) chosen[++n] = first_sizes[i]
        if (n > 0) {
            print "ns per value:"
            family_table("normal", n, chosen, 1)
        }
        for (f = 1; f <= nf; ++f) {
            printf "\nfamily %s, ns per value (dispatched target: %s):\n", fams[f], dispatched
            family_table(fams[f], ns, sizes, 0)
        }
        for (q = 1; q <= np; ++q) {
            if (!is_fast(order[q])) continue
            for (m = 2; m <= 3; ++m) {
                printf "\n%s, %s (dispatched target: %s):\n", label(order[q]), title[measures[m]], dispatched
                families_table(measures[m], order[q])
            }
        }
    }' "$tmp/sizes" "$tmp/rows"
