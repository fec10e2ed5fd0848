# tavrel_compare_with_native(target [args...]): in a cross build, registers the
# test `<target>_matches_native`, which runs the cross-built target under the
# emulator (Wine, qemu) and the same target built for the build machine, both
# with the given arguments, and passes when both print the same. The native
# twin is built from this source tree by a nested build in
# <build>/native-<target>.
include(ExternalProject)

function(tavrel_compare_with_native target)
  set(native_dir ${CMAKE_BINARY_DIR}/native-${target})
  ExternalProject_Add(${target}_native
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${native_dir}
    # The twin is a kernel program: it needs neither the gateway nor OpenMP.
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DTAVREL_BUILD_GATEWAY=OFF
    # The nested build runs on its own, outside the outer make's job server.
    BUILD_COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS
                  ${CMAKE_COMMAND} --build ${native_dir} --target ${target} --parallel
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
  )
  # The native twin sits where the build machine's generator puts it.
  get_target_property(binary_subdir ${target} BINARY_DIR)
  file(RELATIVE_PATH subdir ${CMAKE_BINARY_DIR} ${binary_subdir})
  add_test(NAME ${target}_matches_native
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/compare-outputs.sh
            ${native_dir}/${subdir}/${target} ${ARGN}
            --
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> ${ARGN}
  )
endfunction()
