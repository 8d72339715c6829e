# SPDX-License-Identifier: MIT
# The C library the POSIX program is linked with: musl where it is
# installed (Debian package musl-dev), through the compiler driver's file
# for it, statically. A run lasts about a millisecond, and
# musl's start-up and stamp conversions are the lighter ones. The layer's
# own tests link the same sources with the host's C library.
#
# ZORVELIN_MUSL=OFF links the program with the host's C library anyway.
#
# Sets zorvelin_with_musl, and for it zorvelin_musl_flags (the compile
# options of the program's own sources) and zorvelin_musl_link (its link
# options). In CI (CI=true) a missing musl is an error.
include_guard()

option(ZORVELIN_MUSL "Link the POSIX program with musl where it is installed" ON)
set(zorvelin_with_musl OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  set(musl_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
  find_file(ZORVELIN_MUSL_DRIVER_FILE musl-gcc.specs
    PATHS /usr/lib/${musl_triple} /usr/lib/musl/lib /usr/local/musl/lib NO_DEFAULT_PATH)
  if(ZORVELIN_MUSL_DRIVER_FILE)
    set(zorvelin_with_musl ON)
  endif()
endif()

if(zorvelin_with_musl)
  # The file puts musl's headers and libraries in place of the host's; no
  # C++ library header is used, and nothing of the C++ runtime is linked.
  set(zorvelin_musl_flags "-specs=${ZORVELIN_MUSL_DRIVER_FILE}"
      -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables)
  set(zorvelin_musl_link "-specs=${ZORVELIN_MUSL_DRIVER_FILE}" -static)
elseif("$ENV{CI}" STREQUAL "true" AND NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  message(FATAL_ERROR "The POSIX program is linked with musl (Debian package musl-dev); .ci/run installs it")
elseif(NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  message(STATUS "musl not found: the POSIX program is linked with the host's C library")
endif()
