# SPDX-License-Identifier: MIT
# The DOS program, built by the default build too: the dos preset's tree
# (dos/ under this one) is configured and built as one step of this build, so that
# the tests here can run ZORVELIN.COM in a DOS emulator.
#
# Sets ZORVELIN_DOS_PROGRAM to the image, and ZORVELIN_DOSBOX to the
# emulator, or leaves them empty when the machine cannot make or run it. In
# CI (CI=true) a missing tool is an error rather than a skipped test.
include_guard()
include(${CMAKE_CURRENT_LIST_DIR}/preset_build.cmake)

set(ZORVELIN_DOS_PROGRAM "")
# The compiler the DOS toolchain file names, whatever compiles this tree.
find_program(ZORVELIN_DOS_CXX g++)
set(dos_compiler_status 1)
if(ZORVELIN_DOS_CXX)
  execute_process(
    COMMAND ${ZORVELIN_DOS_CXX} -m16 -march=i386 -ffreestanding -x c++ -c -o /dev/null -
    INPUT_FILE /dev/null
    RESULT_VARIABLE dos_compiler_status
    OUTPUT_QUIET ERROR_QUIET)
endif()
find_program(ZORVELIN_DOSBOX dosbox)

if(NOT dos_compiler_status EQUAL 0 OR NOT ZORVELIN_DOSBOX)
  set(dos_missing "the DOS build needs g++ with -m16 and the emulator dosbox")
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${dos_missing}; .ci/run installs them")
  endif()
  message(STATUS "Skipping the DOS program and its tests: ${dos_missing}")
  return()
endif()

set(ZORVELIN_DOS_PROGRAM ${PROJECT_BINARY_DIR}/dos/ZORVELIN.COM)
zorvelin_preset_build(dos_program dos ${PROJECT_BINARY_DIR}/dos
  ${PROJECT_SOURCE_DIR}/cmake/dos-toolchain.cmake ${ZORVELIN_DOS_PROGRAM})
