#!/usr/bin/env bash
# Runs every test of the project: the Release build with GCC, the same tests
# in a clang build with AddressSanitizer and UndefinedBehaviorSanitizer, the
# Windows cross build with its tests under Wine, then the release bundles,
# made from the Release and Windows builds and checked as a user gets them.
# Installs missing Debian packages when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
. tools/builds.sh
# shellcheck disable=SC2086
ensure_packages $tavrel_build_packages $tavrel_sanitizer_packages
# shellcheck disable=SC2086
ensure_packages $tavrel_openmp_packages $tavrel_octave_packages $tavrel_valgrind_packages
# shellcheck disable=SC2086
ensure_packages $tavrel_windows_packages $tavrel_release_packages

jobs=$(nproc)

echo "== Release build (GCC)"
configure_native_build
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTAVREL_SANITIZE=ON -DTAVREL_FUZZ=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== Windows cross build (MinGW-w64, tests under Wine)"
configure_windows_build
cmake --build build-win -j "$jobs"
ctest --test-dir build-win --output-on-failure -j "$jobs"

echo "== Release bundles (dist/), checked as a user installs them"
bash tools/release.sh
bash tools/check_release.sh
