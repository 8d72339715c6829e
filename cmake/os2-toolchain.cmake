# SPDX-License-Identifier: MIT
# The OS/2 build: the DOS build's compiler and flags (16-bit code for a 386,
# no C library, start files or libraries), linked by platform/os2's script
# into the two segments of an NE program.
include(${CMAKE_CURRENT_LIST_DIR}/dos-toolchain.cmake)
set(ZORVELIN_HOST os2 CACHE STRING "Host the program is built for" FORCE)
