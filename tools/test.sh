#!/usr/bin/env bash
# Runs every test of the project: the Release build with GCC, the kernel as an
# installed library (its consumers and its shared build), the same tests in a
# clang build with AddressSanitizer and UndefinedBehaviorSanitizer, the test
# of threads on disjoint ranges under ThreadSanitizer, the
# Windows cross build with its tests under Wine, the 64-bit ARM Linux cross
# build with its tests under qemu-aarch64, the Python package installed into a
# venv with its tests and example, then the release bundles, made from
# the Release and Windows builds and checked as a user gets them.
# Installs missing Debian packages when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# The arm64 architecture first, so that one `apt-get update` reads its lists
# too, and everything in one install.
ensure_architecture arm64
# shellcheck disable=SC2086
ensure_packages $tavrel_build_packages $tavrel_library_packages $tavrel_sanitizer_packages \
    $tavrel_openmp_packages $tavrel_octave_packages $tavrel_valgrind_packages \
    $tavrel_windows_packages $tavrel_arm_packages $tavrel_python_packages $tavrel_release_packages

jobs=$(nproc)

# Each build is a preset of CMakePresets.json: configure, build, test.
run_preset() {
    cmake --preset "$1"
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs"
}

echo "== Release build (GCC)"
run_preset release

echo "== The kernel as a library: install, find_package and pkg-config consumers, the shared build"
bash tools/check_library.sh build

echo "== Sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
run_preset sanitize

echo "== ThreadSanitizer build (clang): threads on disjoint ranges of one stack"
run_preset threads

# Its preset runs a failed test up to three times: on a loaded machine a test
# program now and then reaches Wine's server just as it shuts down
# ("recvmsg: Connection reset by peer"); a real failure fails every time.
echo "== Windows cross build (MinGW-w64, tests under Wine)"
run_preset windows

echo "== 64-bit ARM Linux cross build (aarch64-linux-gnu, tests under qemu-aarch64)"
run_preset arm

echo "== Python package: pip install into a venv, its tests, the unmixing example"
bash tools/check_python.sh

echo "== Release bundles (dist/), checked as a user installs them"
bash tools/release.sh
bash tools/check_release.sh
