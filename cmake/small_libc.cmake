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
# Sets zorvelin_with_musl, and for it zorvelin_musl_flags (the compile
# options of the program's own sources), zorvelin_musl_start (the objects
# that come first in its link) and zorvelin_musl_end (the libraries and
# objects that come last). In CI (CI=true) a missing musl is an error.
include_guard()

option(ZORVELIN_MUSL "Link the POSIX program with musl where it is installed" ON)
set(zorvelin_with_musl OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  set(musl_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
  find_file(ZORVELIN_MUSL_LIBC libc.a
    PATHS /usr/lib/${musl_triple} /usr/lib/musl/lib /usr/local/musl/lib NO_DEFAULT_PATH)
  find_path(ZORVELIN_MUSL_INCLUDE stdio.h
    PATHS /usr/include/${musl_triple} /usr/lib/musl/include /usr/local/musl/include
    NO_DEFAULT_PATH)
  if(ZORVELIN_MUSL_LIBC AND ZORVELIN_MUSL_INCLUDE)
    set(zorvelin_with_musl ON)
  endif()
endif()

if(zorvelin_with_musl)
  # The compiler's own pieces: its headers (stddef.h and the like) after
  # musl's, its run-time support and the objects around the program's own.
  # No C++ library header or library is used.
  foreach(piece include crtbeginS.o crtendS.o libgcc.a libgcc_eh.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${piece}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "The compiler's ${piece} is missing (${path})")
    endif()
    string(MAKE_C_IDENTIFIER ${piece} name)
    set(compiler_${name} ${path})
  endforeach()
  get_filename_component(musl_lib ${ZORVELIN_MUSL_LIBC} DIRECTORY)
  set(zorvelin_musl_flags -nostdinc "SHELL:-isystem ${ZORVELIN_MUSL_INCLUDE}"
      "SHELL:-isystem ${compiler_include}"
      -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables)
  set(zorvelin_musl_start -static -nostdlib ${musl_lib}/Scrt1.o ${musl_lib}/crti.o
      ${compiler_crtbeginS_o})
  set(zorvelin_musl_end ${ZORVELIN_MUSL_LIBC} ${compiler_libgcc_a} ${compiler_libgcc_eh_a}
      ${compiler_crtendS_o} ${musl_lib}/crtn.o)
elseif("$ENV{CI}" STREQUAL "true" AND NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  message(FATAL_ERROR "The POSIX program is linked with musl (Debian package musl-dev); .ci/run installs it")
elseif(NOT ZORVELIN_SANITIZE AND ZORVELIN_MUSL)
  message(STATUS "musl not found: the POSIX program is linked with the host's C library")
endif()
