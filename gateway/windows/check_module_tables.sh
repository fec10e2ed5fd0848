#!/usr/bin/env bash
# Checks what a Windows host sees of the module file, from its PE tables:
#   check_module_tables.sh OBJDUMP tavrel.mexw64
# - the only export is mexFunction;
# - DLLs are imported only from the host (libmx.dll, libmex.dll) and from
#   Windows itself, so nothing has to be shipped beside the module;
# - mxGetPr and mxGetDimensions_700 (the 32-bit dimension query) come from
#   libmx.dll, mexErrMsgIdAndTxt from libmex.dll;
# - the OpenMP runtime is linked in: omp_set_num_threads is defined in the
#   module, and mexFunction calls it before anything else.
set -euo pipefail
objdump=$1
module=$2
tables=$("$objdump" -p "$module")
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The export names, from the "[Ordinal/Name Pointer] Table" of the export section.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' <<<"$tables")
echo "exports: $exports"
[ "$exports" = "mexFunction" ] || fail "the module must export exactly mexFunction"

# Each imported DLL and the functions taken from it.
imported_dlls=$(sed -n 's/^\tDLL Name: //p' <<<"$tables")
echo "imported DLLs:" $imported_dlls
while read -r dll; do
    case "${dll,,}" in
        libmx.dll | libmex.dll | kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
        *) fail "imports $dll, which is neither the host's nor Windows' own" ;;
    esac
done <<<"$imported_dlls"

imports_from() {
    sed -n "/^\tDLL Name: $1\$/,/^\$/s/^\t[0-9a-f]*\t *[0-9]*  //p" <<<"$tables"
}
expect_import() {
    imports_from "$1" | grep -qx "$2" || fail "$2 is not imported from $1"
}
echo "from libmx.dll:" $(imports_from libmx.dll)
echo "from libmex.dll:" $(imports_from libmex.dll)
expect_import libmx.dll mxGetPr
expect_import libmx.dll mxGetDimensions_700
expect_import libmex.dll mexErrMsgIdAndTxt
imports_from '.*' | grep -q '^omp_' && fail "an OpenMP function is imported, not linked in"

# The first call in mexFunction's code; libgomp may name the function by its
# internal alias (gomp_ialias_omp_set_num_threads).
first_call=$("$objdump" -d --no-show-raw-insn --disassemble=mexFunction "$module" |
    sed -n 's/.*\tcall .*<\(.*\)>$/\1/p' | head -n 1)
echo "mexFunction calls first: $first_call"
[[ "$first_call" =~ ^(gomp_ialias_)?omp_set_num_threads$ ]] || fail "mexFunction must call omp_set_num_threads, linked into the module, first"

[ "$failures" -eq 0 ] && echo "module tables as required"
exit $((failures > 0))
