#!/usr/bin/env bash
# Checks the kernel as a library that others take as a dependency:
#   check_library.sh [build-dir]   (a configured and built tree; default: build)
# - `cmake --install` of that build puts the headers under include/tavrel/,
#   libtavrel.a, the CMake package files, tavrel.pc and the LICENSE under a
#   prefix, and nothing else;
# - the consumer project kernel/test/consumer, outside tavrel's build, builds
#   against that prefix through find_package(tavrel 1.2 CONFIG) and its
#   programs pass (the C++ program and, with OpenMP, the example
#   examples/split_stack_openmp.cpp);
# - the C program consumer.c builds as C99 through
#   `pkg-config --static --cflags --libs tavrel` and passes;
# - the consumer project again, with tavrel's tree added by add_subdirectory
#   and BUILD_SHARED_LIBS=ON: its programs pass against libtavrel.so, whose
#   installed copy has its SONAME and exports only the public entries, and
#   the C program links against it through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
build=${1:-build}
jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Builds the consumer project in $1 with the further configure arguments, and
# runs its tests.
build_consumer() {
    local dir=$1
    shift
    cmake -S kernel/test/consumer -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir.log" || { cat "$dir.log"; return 1; }
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure
}

# Builds consumer.c against the prefix $1 through pkg-config with the further
# pkg-config arguments, and runs it.
build_c_consumer() {
    local prefix=$1
    shift
    local flags
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@" --cflags --libs tavrel)
    echo "cc -std=c99 consumer.c $flags"
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$tmp/consumer_c" kernel/test/consumer/consumer.c $flags
    LD_LIBRARY_PATH="$prefix/lib" "$tmp/consumer_c"
}

echo "-- install of $build"
static=$tmp/static
cmake --install "$build" --prefix "$static" >/dev/null
installed=$(cd "$static" && find . -type f | sed 's|^\./||' | sort)
expected=$(sort <<'LIST'
include/tavrel/fibre_projection.h
include/tavrel/tavrel.h
include/tavrel/version.h
lib/libtavrel.a
lib/cmake/tavrel/tavrelConfig.cmake
lib/cmake/tavrel/tavrelConfigVersion.cmake
lib/cmake/tavrel/tavrelTargets.cmake
lib/cmake/tavrel/tavrelTargets-release.cmake
lib/pkgconfig/tavrel.pc
share/doc/tavrel/LICENSE
LIST
)
echo "$installed" | sed 's/^/  /'
[ "$installed" = "$expected" ] || fail "the install must hold exactly:
$expected"

echo "-- find_package(tavrel 1.2 CONFIG), static"
build_consumer "$tmp/consumer-static" -DCMAKE_PREFIX_PATH="$static" || fail "the consumer does not build or pass against the installed package"
echo "-- C99 through pkg-config --static"
build_c_consumer "$static" --static || fail "the C program does not build or pass through pkg-config"

echo "-- add_subdirectory, BUILD_SHARED_LIBS=ON"
shared=$tmp/shared
build_consumer "$tmp/consumer-shared" -DTAVREL_SOURCE_DIR="$tree" -DBUILD_SHARED_LIBS=ON -DTAVREL_INSTALL=ON \
    -DCMAKE_INSTALL_PREFIX="$shared" || fail "the consumer does not build or pass with tavrel's tree added"
cmake --install "$tmp/consumer-shared" >/dev/null
bash kernel/test/check_library_exports.sh "$shared/lib/libtavrel.so" || fail "the shared library's exports"
echo "-- C99 through pkg-config, shared"
build_c_consumer "$shared" || fail "the C program does not build or pass against libtavrel.so"

[ "$failures" -eq 0 ] && echo "library as required"
exit $((failures > 0))
