#!/usr/bin/env bash
# Runs a program built for the build machine and its cross-built twin, and
# passes when both succeed and print the same lines:
#   compare-outputs.sh NATIVE_COMMAND... -- CROSS_COMMAND...
# NATIVE_COMMAND is the native program and its arguments; CROSS_COMMAND is the
# emulator with the cross-built program and its arguments.
# Carriage returns are dropped, since Windows programs end lines with CR LF.
set -euo pipefail
native=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    native+=("$1")
    shift
done
[ $# -gt 1 ] || { echo "usage: compare-outputs.sh NATIVE_COMMAND... -- CROSS_COMMAND..." >&2; exit 2; }
shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"${native[@]}" >"$out/native"
"$@" | tr -d '\r' >"$out/cross"
diff -u --label native --label cross "$out/native" "$out/cross"
echo "identical: $(wc -l <"$out/native") lines"
