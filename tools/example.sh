#!/usr/bin/env bash
# The main job: builds the tavrel module for GNU Octave with CMake and runs
# the examples in Octave: examples/project_stack.m, then
# examples/segment_labels.m, the segmentation of an image by a solver that
# calls tavrel every iteration, which writes its pictures into
# build-example/segmentation/. Installs missing Debian packages when
# run as root; otherwise prints the apt-get line to run.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $tavrel_build_packages $tavrel_octave_packages

cmake -S . -B build-example -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_TESTS=OFF -DTAVREL_OCTAVE_MODULE=ON
cmake --build build-example -j "$(nproc)" --target tavrel_octave
octave-cli --no-gui --norc --quiet \
    --eval "addpath('$PWD/build-example/octave', '$PWD/examples'); project_stack; disp(''); segment_labels (struct ('outdir', '$PWD/build-example/segmentation'));"
