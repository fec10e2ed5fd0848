#!/usr/bin/env bash
# Checks that each vector unit keeps its code to itself, from the symbol
# tables of its object files:
#   check_vector_symbols.sh NM OBJECT...
# An object of vector/fibre_projection_<target>.cpp must define exactly one
# symbol that the linker sees from other objects, its entry
# tavrel::detail::project_fibres_<target>, and no other global, weak or
# shared (COMDAT, unique) one. Such a symbol, say an out-of-line std::min that
# the unit emits for its target, could be picked by the linker for every
# unit, and would then run that target's instructions on a CPU without them.
set -euo pipefail
nm_tool=$1
shift

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for object in "$@"; do
    unit=$(basename "$object")
    target=${unit#fibre_projection_}
    target=${target%%.*}
    # Every defined symbol that is not local: nm marks a local symbol with a
    # lower-case type, but a unique global one with u.
    symbols=$("$nm_tool" --defined-only -C "$object" |
        awk '$2 ~ /^[A-Z]$/ || $2 == "u" { sub(/^[^ ]* [^ ] /, ""); print }')
    entry="tavrel::detail::project_fibres_${target}("
    echo "$unit: $(grep -c . <<<"$symbols" || true) symbols seen by the linker"
    [ "$(grep -c -F "$entry" <<<"$symbols")" -eq 1 ] || fail "$unit must define its entry ${entry}...)"
    others=$(grep -v -F "$entry" <<<"$symbols" || true)
    [ -z "$others" ] || fail "$unit defines more than its entry:
$others"
done

[ "$#" -gt 0 ] || fail "no vector objects given"
[ "$failures" -eq 0 ] && echo "each vector unit defines its entry alone"
exit $((failures > 0))
