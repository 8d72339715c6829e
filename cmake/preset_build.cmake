# SPDX-License-Identifier: MIT
# Builds another preset's program (dos, os2, windows) as one step of this
# build, in a tree under this one's binary folder (build/dos/ and so on), so
# that this tree's tests can run that program and nothing is written into
# the source tree whatever the binary folder is.
#
# The tree is configured once, and again when the presets or its toolchain
# file change, with this tree's ZORVELIN_WERROR; the build itself always
# runs and rebuilds what its own sources need.
include_guard()

function(zorvelin_preset_build target preset tree toolchain program)
  add_custom_command(
    OUTPUT ${tree}/CMakeCache.txt
    COMMAND ${CMAKE_COMMAND} --preset ${preset} -B ${tree} -DZORVELIN_WERROR=${ZORVELIN_WERROR}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/CMakePresets.json ${toolchain}
    COMMENT "Configuring the ${preset} build in ${tree}"
    VERBATIM)
  add_custom_target(${target} ALL
    COMMAND ${CMAKE_COMMAND} --build ${tree}
    DEPENDS ${tree}/CMakeCache.txt
    BYPRODUCTS ${program}
    COMMENT "Building ${program}"
    VERBATIM)
endfunction()
