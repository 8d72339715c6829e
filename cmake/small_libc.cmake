# The C library the POSIX program is linked with. Where musl's static
# library is installed (Debian package musl-dev) the program is linked
# against it: a run lasts well under a millisecond, and with the GNU C
# library's static start-up it makes eleven more system calls before its
# first own one, reads the zone file in seven calls where musl takes four,
# and peaks some 250 KiB higher. The layer's own tests link the same
# sources with the host's C library.
#
# ZORVELIN_MUSL=OFF links it with the host's C library anyway.
#
# Sets zorvelin_with_musl, ZORVELIN_MUSL_SPECS (the compiler's specs file
# for musl) and zorvelin_musl_flags, the compile options of the program's
# own sources. In CI (CI=true) a missing musl is an error.
include_guard()

option(ZORVELIN_MUSL "Link the POSIX program with musl where it is installed" ON)
set(zorvelin_with_musl OFF)
set(zorvelin_musl_flags "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  find_file(ZORVELIN_MUSL_SPECS musl-gcc.specs
    PATHS /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl /usr/lib/musl/lib /usr/local/musl/lib
    NO_DEFAULT_PATH)
  if(ZORVELIN_MUSL_SPECS)
    set(zorvelin_with_musl ON)
  endif()
endif()
if(zorvelin_with_musl)
  # The specs file names musl's headers; the compiler's own (stddef.h and
  # the like) come after them. No C++ library header is used.
  file(READ ${ZORVELIN_MUSL_SPECS} musl_specs)
  string(REGEX MATCH "-isystem ([^ \n]+)" musl_include "${musl_specs}")
  set(musl_include ${CMAKE_MATCH_1})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_DIRECTORY "${musl_include}" OR NOT IS_DIRECTORY "${compiler_include}")
    message(FATAL_ERROR "musl's headers (${musl_include}) or the compiler's (${compiler_include}) are missing")
  endif()
  set(zorvelin_musl_flags -nostdinc "SHELL:-isystem ${musl_include}" "SHELL:-isystem ${compiler_include}"
      -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables)
elseif("$ENV{CI}" STREQUAL "true" AND NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  message(FATAL_ERROR "The POSIX program is linked with musl (Debian package musl-dev); .ci/run installs it")
elseif(NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  message(STATUS "musl not found: the POSIX program is linked with the host's C library")
endif()
