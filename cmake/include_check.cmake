# SPDX-License-Identifier: MIT
# Fails naming every include in a lower layer of a header from above it:
# the disk module includes only its own headers and the platform's shared
# types; the switcher only its own and the platform header.
# Run as: cmake -DSOURCE=<tree> -P include_check.cmake
set(rules
  "disk|disk/|platform/platform.h|platform/common/dos_path.h"
  "switcher|switcher/|platform/platform.h")
set(bad "")
foreach(rule ${rules})
  string(REPLACE "|" ";" parts "${rule}")
  list(POP_FRONT parts folder)
  file(GLOB_RECURSE sources ${SOURCE}/${folder}/*.h ${SOURCE}/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^#include")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include [\"<]([^\">]*)[\">].*" "\\1" included "${line}")
      set(allowed FALSE)
      # A path that climbs (disk/../platform/...) could lead anywhere.
      string(FIND "${included}" ".." climbs)
      foreach(prefix ${parts})
        string(FIND "${included}" "${prefix}" at)
        if(at EQUAL 0 AND climbs EQUAL -1)
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        file(RELATIVE_PATH name ${SOURCE} ${source})
        list(APPEND bad "${name}: ${included}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" bad)
  message(FATAL_ERROR "includes from a layer above:\n${bad}")
endif()
