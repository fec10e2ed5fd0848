# Cross build for 64-bit ARM Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu, sysroot /usr/aarch64-linux-gnu from
# libc6-dev-arm64-cross). Test programs run under user-mode emulation
# (qemu-aarch64 from qemu-user), which says nothing about speed.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(tavrel_arm_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${tavrel_arm_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tavrel_arm_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${tavrel_arm_triplet})

# Headers and libraries come from the cross sysroot only; programs from the
# build machine.
set(tavrel_arm_sysroot /usr/${tavrel_arm_triplet})
set(CMAKE_FIND_ROOT_PATH ${tavrel_arm_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Google Benchmark for arm64 is Debian's multiarch package
# libbenchmark-dev:arm64, which installs beside the build machine's own
# libraries rather than into the sysroot. The benchmark is built when it is
# there (see TAVREL_BUILD_BENCHMARKS).
set(tavrel_arm_benchmark_dir /usr/lib/${tavrel_arm_triplet}/cmake/benchmark)
if(EXISTS ${tavrel_arm_benchmark_dir}/benchmarkConfig.cmake)
  set(benchmark_DIR ${tavrel_arm_benchmark_dir} CACHE PATH "Google Benchmark for arm64")
endif()

# Test programs run under qemu-aarch64, with the sysroot's dynamic loader and
# libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64;-L;${tavrel_arm_sysroot}")
