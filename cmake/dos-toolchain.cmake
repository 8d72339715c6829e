# SPDX-License-Identifier: MIT
# The DOS build: the machine's own g++, generating 16-bit real-mode code
# for a 386, with no C library, start files or libraries of any kind. The
# start-up and the link script in platform/dos make the .COM image.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(ZORVELIN_HOST dos CACHE STRING "Host the program is built for" FORCE)

set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -fno-pic -fno-pie -fno-asynchronous-unwind-tables -fno-unwind-tables")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static -no-pie -Wl,--build-id=none")
