# SPDX-License-Identifier: MIT
# The OS/2 program, built by the default build too: the os2 preset's tree
# (os2/ under this one) is configured and built as one step of this build, so that
# the tests here can check ZORVELIN.EXE and run it under build/os2run.
#
# Sets ZORVELIN_OS2_PROGRAM to os2/ZORVELIN.EXE and makes the target
# os2_program that builds it, or leaves the variable empty when the machine
# cannot make it. ZORVELIN_FILE and ZORVELIN_WINEDUMP name the two readers
# of the structure check. In CI (CI=true) a missing tool is an error
# rather than a skipped build or test.
include_guard()
include(${CMAKE_CURRENT_LIST_DIR}/dos_build.cmake)

set(ZORVELIN_OS2_PROGRAM "")
find_program(ZORVELIN_FILE file)
find_program(ZORVELIN_WINEDUMP winedump PATHS /usr/lib/wine)

set(os2_missing "")
if(NOT dos_compiler_status EQUAL 0)
  list(APPEND os2_missing "g++ with -m16")
endif()
if(NOT ZORVELIN_FILE)
  list(APPEND os2_missing "file (Debian package file)")
endif()
if(NOT ZORVELIN_WINEDUMP)
  list(APPEND os2_missing "winedump (Debian package wine64-tools)")
endif()
list(JOIN os2_missing ", " os2_missing)
if(os2_missing AND "$ENV{CI}" STREQUAL "true")
  message(FATAL_ERROR "The OS/2 program and its checks need ${os2_missing}; .ci/run installs them")
elseif(os2_missing)
  message(STATUS "Missing ${os2_missing}: the OS/2 program or its checks are skipped")
endif()

if(dos_compiler_status EQUAL 0)
  set(ZORVELIN_OS2_PROGRAM ${PROJECT_BINARY_DIR}/os2/ZORVELIN.EXE)
  # Its toolchain file takes the DOS build's compiler and flags.
  set(os2_toolchains ${PROJECT_SOURCE_DIR}/cmake/os2-toolchain.cmake
                     ${PROJECT_SOURCE_DIR}/cmake/dos-toolchain.cmake)
  zorvelin_preset_build(os2_program os2 ${PROJECT_BINARY_DIR}/os2 "${os2_toolchains}"
    ${ZORVELIN_OS2_PROGRAM})
endif()
