#!/usr/bin/env bash
# Checks what a program linking the shared libtavrel sees of it, from its ELF
# tables:
#   check_library_exports.sh LIBRARY
# - it exports the public entries of fibre_projection.h and tavrel.h and
#   nothing else (no internals of tavrel::detail, no symbol of the C++
#   runtime);
# - its SONAME is libtavrel.so.MAJOR.
set -euo pipefail
library=$1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The defined global and weak dynamic symbols, demangled.
exports=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TWDBRVi]$/ {print $3}' | c++filt | sort)
echo "exports:"
sed 's/^/  /' <<<"$exports"
expected=$(sort <<'LIST'
tavrel::project_fibre_range(double*, int, int, int, long, long)
tavrel::project_fibre_stack(double*, int, int, int)
tavrel::project_fibres(double*, long, int, long, long)
tavrel::project_fibres_into(double*, long, int, long, long, double const*, long, long)
tavrel_project_fibre_range
tavrel_project_fibre_stack
tavrel_project_fibres
tavrel_project_fibres_into
tavrel_project_simplex
tavrel_project_simplex_into
tavrel_project_l1_ball
tavrel_project_l1_ball_into
tavrel_simplex_gradient
tavrel_l1_ball_gradient
tavrel_error_name
tavrel_target
tavrel_version
LIST
)
[ "$exports" = "$expected" ] || fail "the library must export exactly its public entries:
$expected"

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
echo "soname: $soname"
[[ "$soname" =~ ^libtavrel\.so\.[0-9]+$ ]] || fail "the SONAME must be libtavrel.so.MAJOR"

[ "$failures" -eq 0 ] && echo "library exports as required"
exit $((failures > 0))
