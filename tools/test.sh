#!/usr/bin/env bash
# Runs every test of the project: the Release build with GCC, the kernel as an
# installed library (its consumers and its shared build), the same tests in a
# clang build with AddressSanitizer and UndefinedBehaviorSanitizer, the test
# of threads on disjoint ranges under ThreadSanitizer, the
# Windows cross build with its tests under Wine, the 64-bit ARM Linux cross
# build with its tests under qemu-aarch64, then the release bundles, made from
# the Release and Windows builds and checked as a user gets them.
# Installs missing Debian packages when run as root.
#
# Every stage runs, even after one has failed, so that one failure does not
# hide the others; the script then names the stages that failed and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# The arm64 architecture first, so that one `apt-get update` reads its lists
# too, and everything in one install.
ensure_architecture arm64
# shellcheck disable=SC2086
ensure_packages $tavrel_build_packages $tavrel_library_packages $tavrel_sanitizer_packages \
    $tavrel_openmp_packages $tavrel_octave_packages $tavrel_valgrind_packages \
    $tavrel_windows_packages $tavrel_arm_packages $tavrel_release_packages

jobs=$(nproc)
failed=()

# Runs one stage: its title, then the command; a failure is noted, not fatal.
stage() {
    local title=$1
    shift
    echo "== $title"
    if ! "$@"; then
        echo "!! failed: $title" >&2
        failed+=("$title")
    fi
}

# Each build is a preset of CMakePresets.json: configure, build, test.
run_preset() {
    cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs" && ctest --preset "$1" -j "$jobs"
}

# The bundles are made from the Release and Windows builds, then checked as a
# user gets them.
make_and_check_release() {
    bash tools/release.sh && bash tools/check_release.sh
}

stage "Release build (GCC)" run_preset release
stage "The kernel as a library: install, find_package and pkg-config consumers, the shared build" \
    bash tools/check_library.sh build
stage "Sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer)" run_preset sanitize
stage "ThreadSanitizer build (clang): threads on disjoint ranges of one stack" run_preset threads
# Its preset runs a failed test up to three times: on a loaded machine a test
# program now and then reaches Wine's server just as it shuts down
# ("recvmsg: Connection reset by peer"); a real failure fails every time.
stage "Windows cross build (MinGW-w64, tests under Wine)" run_preset windows
stage "64-bit ARM Linux cross build (aarch64-linux-gnu, tests under qemu-aarch64)" run_preset arm
stage "Release bundles (dist/), checked as a user installs them" make_and_check_release

if [ ${#failed[@]} -gt 0 ]; then
    echo "== ${#failed[@]} stage(s) failed:" >&2
    printf '   %s\n' "${failed[@]}" >&2
    exit 1
fi
echo "== every stage passed"
