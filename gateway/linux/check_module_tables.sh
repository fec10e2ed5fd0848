#!/usr/bin/env bash
# Checks what a Linux host sees of a module file, from its ELF tables:
#   check_module_tables.sh [--matlab] MODULE
# For every module file (tavrel.mex for Octave, tavrel.mexa64):
# - the only symbol it exports is mexFunction.
# With --matlab, for tavrel.mexa64, also:
# - it needs only the host's libmx.so and libmex.so, GCC's OpenMP runtime
#   libgomp.so.1 and the C library, and has no run path of its own;
# - its unversioned imports are the host's entry points (mx..., mex...),
#   among them mxGetPr and mxGetDimensions_700 (the 32-bit dimension query),
#   and mexErrMsgIdAndTxt;
# - the symbol versions it needs are the C library's, none newer than the
#   glibc that the INSTALL.txt beside the module promises, and libgomp's
#   OMP_1.0; none of the C++ runtime's (GLIBCXX_, CXXABI_) or libgcc's (GCC_),
#   which it links in;
# - mexFunction calls omp_set_num_threads before anything else.
set -euo pipefail
matlab=0
if [ "$1" = "--matlab" ]; then
    matlab=1
    shift
fi
module=$1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The global and weak dynamic symbols as "NDX NAME[@VERSION]" (NDX is UND for
# imports). Local ones, such as the section symbols some linkers add, are
# neither exported nor imported.
symbols=$(readelf --dyn-syms -W "$module" | awk '$1 ~ /^[0-9]+:$/ && NF >= 8 && $5 != "LOCAL" {print $7, $8}')

exports=$(awk '$1 != "UND" {print $2}' <<<"$symbols")
echo "exports:" $exports
[ "$exports" = "mexFunction" ] || fail "the module must export exactly mexFunction"

if [ "$matlab" -eq 1 ]; then
    dynamic=$(readelf -d "$module")
    needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
    echo "needed libraries:" $needed
    for library in $needed; do
        case "$library" in
            libmx.so | libmex.so | libgomp.so.1 | libc.so.6 | libm.so.6) ;;
            *) fail "needs $library, which is neither the host's, GCC's OpenMP runtime nor the C library" ;;
        esac
    done
    for library in libmx.so libmex.so; do
        grep -qx "$library" <<<"$needed" || fail "does not link against the host's $library"
    done
    if grep -qE '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then
        fail "has a run path; the host's libraries must be found as the host has them"
    fi

    imports=$(awk '$1 == "UND" {print $2}' <<<"$symbols")
    # Weak hooks of the start-up code that every shared object references.
    host_imports=$(grep -v '@' <<<"$imports" | grep -vxE '_ITM_(de)?registerTMCloneTable|__gmon_start__|__cxa_finalize' || true)
    echo "from the host:" $host_imports
    for name in $host_imports; do
        [[ "$name" =~ ^(mex|mx)[A-Z] ]] || fail "imports $name without a version, which is not one of the host's entry points"
    done
    for name in mxGetPr mxGetDimensions_700 mexErrMsgIdAndTxt; do
        grep -qx "$name" <<<"$host_imports" || fail "does not import $name"
    done
    if grep -qx 'mxGetDimensions_730' <<<"$host_imports"; then
        fail "imports mxGetDimensions_730: not built in the 32-bit dimension mode"
    fi

    # INSTALL.txt says "glibc X or newer".
    install_text=$(dirname "$module")/INSTALL.txt
    newest_glibc=$(tr '\n' ' ' <"$install_text" | sed -n 's/.*glibc \([0-9.]*[0-9]\) *or newer.*/\1/p')
    [ -n "$newest_glibc" ] || fail "$install_text does not say which glibc the module needs"
    # "library version" pairs from the version needs section.
    versions=$(readelf -V "$module" | awk '/File:/ {file = $5} /Name:/ && file != "" {print file, $3}')
    echo "needed versions:" $(awk '{print $2}' <<<"$versions")
    while read -r library version; do
        case "$version" in
            GLIBC_[0-9]*)
                [ "$(printf '%s\n' "${version#GLIBC_}" "$newest_glibc" | sort -V | tail -n 1)" = "$newest_glibc" ] ||
                    fail "needs $version from $library, newer than glibc $newest_glibc" ;;
            OMP_1.0) ;;
            *) fail "needs version $version of $library (GLIBCXX_, CXXABI_ and GCC_ must not be needed)" ;;
        esac
    done <<<"$versions"

    # mexFunction's code, bounded by its address and size in the dynamic
    # symbol table, which a stripped module keeps.
    read -r start size < <(readelf --dyn-syms -W "$module" | awk '$8 == "mexFunction" {print $2, $3}')
    first_call=$(objdump -d --no-show-raw-insn --start-address="0x$start" \
        --stop-address=$((0x$start + size)) "$module" |
        sed -n 's/.*\tcall .*<\(.*\)>$/\1/p' | head -n 1)
    echo "mexFunction calls first: $first_call"
    [[ "$first_call" =~ ^omp_set_num_threads(@plt)?$ ]] || fail "mexFunction must call omp_set_num_threads first"
fi

[ "$failures" -eq 0 ] && echo "module tables as required"
exit $((failures > 0))
