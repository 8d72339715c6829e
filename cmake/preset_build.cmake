# Builds another preset's tree (build-dos/, build-windows/) as one step of
# this build, so that this tree's tests can run that program.
#
# The tree is configured once, and again when the presets or its toolchain
# file change, with this tree's ZORVELIN_WERROR; the build itself always
# runs and rebuilds what its own sources need.
include_guard()

function(zorvelin_preset_build target preset tree toolchain program)
  add_custom_command(
    OUTPUT ${tree}/CMakeCache.txt
    COMMAND ${CMAKE_COMMAND} --preset ${preset} -DZORVELIN_WERROR=${ZORVELIN_WERROR}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/CMakePresets.json ${toolchain}
    COMMENT "Configuring the ${preset} build in ${tree}"
    VERBATIM)
  add_custom_target(${target} ALL
    COMMAND ${CMAKE_COMMAND} --build --preset ${preset}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS ${tree}/CMakeCache.txt
    BYPRODUCTS ${program}
    COMMENT "Building ${program}"
    VERBATIM)
endfunction()
