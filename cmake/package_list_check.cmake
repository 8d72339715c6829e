# SPDX-License-Identifier: MIT
# Fails when the README's apt-get line and tools/packages, the list that
# .ci/run installs from, name different packages.
# Run as: cmake -DSOURCE=<tree> -P package_list_check.cmake
file(STRINGS ${SOURCE}/tools/packages lines REGEX "^[^# ]")
set(listed "")
foreach(line ${lines})
  string(REGEX MATCH "^[^ ]+" package "${line}")
  list(APPEND listed ${package})
endforeach()
file(STRINGS ${SOURCE}/README.md install REGEX "^apt-get install ")
list(LENGTH install lines_found)
if(NOT lines_found EQUAL 1)
  message(FATAL_ERROR "README.md: expected one apt-get install line, found ${lines_found}")
endif()
string(REPLACE "apt-get install " "" install "${install}")
separate_arguments(named UNIX_COMMAND "${install}")
list(SORT listed)
list(SORT named)
if(NOT listed STREQUAL named)
  set(missing ${listed})
  list(REMOVE_ITEM missing ${named})
  set(extra ${named})
  list(REMOVE_ITEM extra ${listed})
  message(FATAL_ERROR "README.md's apt-get line and tools/packages differ: "
    "not in the README: ${missing}; not in tools/packages: ${extra}")
endif()
