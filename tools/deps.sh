# Sourced by the project's scripts: makes sure the Debian packages a step needs
# are installed. As root it installs what is missing with apt-get (running
# `apt-get update` once); otherwise it prints the apt-get line and fails.

# Packages for building the kernel and running the C++ tests.
tavrel_build_packages="cmake g++ make libgtest-dev libbenchmark-dev libhwy-dev"
# The kernel as an installed library: the C consumer finds it through pkg-config.
tavrel_library_packages="pkg-config"
# The sanitizer builds use clang and its runtimes.
tavrel_sanitizer_packages="clang libclang-rt-14-dev"
# The gateway links the compiler's OpenMP runtime; clang's comes separately.
tavrel_openmp_packages="libomp-14-dev"
# GNU Octave, the host that loads the module in the examples and its tests;
# gnuplot and the font Octave draws its text with (which Octave only
# recommends) for the segmentation example's energy plot.
tavrel_octave_packages="octave liboctave-dev gnuplot-nox fonts-freefont-otf"
# valgrind, which watches the module's reads and writes inside Octave.
tavrel_valgrind_packages="valgrind"
# The Windows cross build: MinGW-w64 (posix threads), its objdump for the
# export/import check, GoogleTest's sources to build for Windows, and Wine to
# run the Windows test programs.
tavrel_windows_packages="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64"
# The 64-bit ARM Linux cross build: the cross compiler and sysroot, GoogleTest's
# sources to build for arm64, qemu-user to run the test programs, and Google
# Benchmark for arm64 from Debian's multiarch archive (which needs the arm64
# architecture enabled, see ensure_architecture).
tavrel_arm_packages="g++-aarch64-linux-gnu libc6-dev-arm64-cross googletest qemu-user libbenchmark-dev:arm64"
# The Python package: built by setuptools against Debian's Python and NumPy
# (venv and pip install it, build writes its wheel and sdist), tested with
# pytest and hypothesis, with Dask, distributed, xarray and PyTorch for its
# wrappers and matplotlib for the examples' pictures.
tavrel_python_packages="python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-build python3-numpy python3-pytest python3-hypothesis python3-dask python3-distributed python3-xarray python3-matplotlib python3-torch"
# The release bundles: zip to pack the MATLAB modules, unzip to check them.
tavrel_release_packages="zip unzip"

tavrel_apt_updated=0

# Lets apt install packages of another architecture (NAME:arch) beside the
# build machine's own; as root it enables it, otherwise it prints how.
ensure_architecture() {
    local arch=$1
    [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Packages for $arch need the architecture enabled:" >&2
        echo "  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
        return 1
    fi
    dpkg --add-architecture "$arch"
    # The package lists must be read again to hold the new architecture.
    tavrel_apt_updated=0
}

ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    if [ "$tavrel_apt_updated" -eq 0 ]; then
        apt-get update
        tavrel_apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
