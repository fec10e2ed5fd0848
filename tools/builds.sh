# Sourced by tools/test.sh and tools/release.sh: the build folders both use,
# configured the same way by both, so that neither script's configuration
# undoes the other's and the release reuses what the tests built.

# The native Release build: kernel, gateway tests, tavrel.mex for Octave and,
# on 64-bit Linux, tavrel.mexa64 for MATLAB.
configure_native_build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
}

# The cross build for 64-bit Windows with MinGW-w64 (tests under Wine), which
# holds tavrel.mexw64.
configure_windows_build() {
    cmake -S . -B build-win -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
}
