# SPDX-License-Identifier: MIT
# AddressSanitizer and UndefinedBehaviorSanitizer over every target, and the
# libFuzzer targets of fuzz/ (which need clang). The preset "asan" turns
# both on.
option(ZORVELIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZORVELIN_FUZZ "Build the libFuzzer targets (clang, with ZORVELIN_SANITIZE)" OFF)

if(ZORVELIN_SANITIZE)
  # Any finding ends the process, so a test or a fuzz run fails on it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZORVELIN_FUZZ AND NOT (ZORVELIN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  message(FATAL_ERROR "ZORVELIN_FUZZ needs clang and ZORVELIN_SANITIZE")
endif()
