# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers
# (g++-mingw-w64-x86-64-posix, the posix thread model, which std::thread and
# libgomp need). Test programs run under Wine, see wine-run.sh.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tavrel_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tavrel_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tavrel_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${tavrel_mingw_triplet}-windres)
set(CMAKE_OBJDUMP ${tavrel_mingw_triplet}-objdump)

# Headers and libraries come from the MinGW-w64 sysroot only; programs such as
# objdump from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${tavrel_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the GCC runtime, libstdc++ and winpthread into every program and DLL,
# so that nothing but Windows' own DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, in a Wine prefix of the build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")
