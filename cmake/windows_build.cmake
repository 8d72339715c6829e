# SPDX-License-Identifier: MIT
# The Windows program, built with every host build: the preset windows
# configures and builds it in windows/ under this tree, and its
# end-to-end tests run it under Wine (tests/CMakeLists.txt).
#
# When the cross-compiler is there, the target zorvelin_windows makes
# ZORVELIN_WINDOWS_PROGRAM, windows/zorvelin.exe; when Wine is there
# too, ZORVELIN_WINDOWS_TESTS is set. In CI (CI=true) a missing
# tool fails the configure; elsewhere what cannot be built or run is
# skipped with a message.
include(${CMAKE_CURRENT_LIST_DIR}/preset_build.cmake)

find_program(ZORVELIN_MINGW_CXX x86_64-w64-mingw32-g++)
find_program(ZORVELIN_WINE wine)
find_program(ZORVELIN_WINEBOOT wineboot)
find_program(ZORVELIN_WINESERVER wineserver)

set(ZORVELIN_WINDOWS_TESTS OFF)
set(windows_missing "")
if(NOT ZORVELIN_MINGW_CXX)
  list(APPEND windows_missing "x86_64-w64-mingw32-g++ (Debian package g++-mingw-w64-x86-64)")
endif()
set(wine_found FALSE)
if(ZORVELIN_WINE AND ZORVELIN_WINEBOOT AND ZORVELIN_WINESERVER)
  set(wine_found TRUE)
else()
  list(APPEND windows_missing "wine, wineboot and wineserver (Debian packages wine and wine64)")
endif()
list(JOIN windows_missing "; " windows_missing)
if(windows_missing AND "$ENV{CI}" STREQUAL "true")
  message(FATAL_ERROR "The Windows build and its tests need ${windows_missing}. .ci/run installs them.")
elseif(windows_missing)
  message(WARNING "Missing ${windows_missing}: the Windows build or its tests under Wine are skipped.")
endif()

if(ZORVELIN_MINGW_CXX)
  set(windows_dir ${PROJECT_BINARY_DIR}/windows)
  set(ZORVELIN_WINDOWS_PROGRAM ${windows_dir}/zorvelin.exe)
  zorvelin_preset_build(zorvelin_windows windows ${windows_dir}
    ${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake ${ZORVELIN_WINDOWS_PROGRAM})
  if(wine_found)
    set(ZORVELIN_WINDOWS_TESTS ON)
  endif()
endif()
