#!/usr/bin/env bash
# Runs every test of the project: the Release build with GCC, the same tests
# in a clang build with AddressSanitizer and UndefinedBehaviorSanitizer, the
# Windows cross build with its tests under Wine, then the 64-bit ARM Linux
# cross build with its tests under qemu-aarch64.
# Installs missing Debian packages when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $tavrel_build_packages $tavrel_sanitizer_packages
# shellcheck disable=SC2086
ensure_packages $tavrel_openmp_packages $tavrel_octave_packages $tavrel_valgrind_packages
# shellcheck disable=SC2086
ensure_packages $tavrel_windows_packages
ensure_architecture arm64
# shellcheck disable=SC2086
ensure_packages $tavrel_arm_packages

jobs=$(nproc)

echo "== Release build (GCC)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTAVREL_SANITIZE=ON -DTAVREL_FUZZ=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== Windows cross build (MinGW-w64, tests under Wine)"
cmake -S . -B build-win -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-win -j "$jobs"
ctest --test-dir build-win --output-on-failure -j "$jobs"

echo "== 64-bit ARM Linux cross build (aarch64-linux-gnu, tests under qemu-aarch64)"
cmake -S . -B build-arm -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
cmake --build build-arm -j "$jobs"
ctest --test-dir build-arm --output-on-failure -j "$jobs"
