# SPDX-License-Identifier: MIT
# The FreeDOS package's description, APPINFO\ZORVELIN.LSM, as FreeDOS's
# package manager reads it: Begin3, then one "Field: value" a line, each
# field FreeDOS shows present once and filled in, then End. The version is
# the project's, the date a date, the platforms DOS and OS/2.
#
# Run with -DLSM=file -DVERSION=...
file(READ ${LSM} text)
string(REPLACE "\r\n" "\n" text "${text}")
if(NOT text MATCHES "^Begin3\n(.*)\nEnd\n$")
  message(FATAL_ERROR "${LSM} does not run from Begin3 to End:\n${text}")
endif()
string(REPLACE ";" "\\;" body "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" lines "${body}")

set(fields "")
foreach(line ${lines})
  if(NOT line MATCHES "^([A-Za-z-]+): +([^ ].*)$")
    message(FATAL_ERROR "${LSM}: \"${line}\" is no field with a value")
  endif()
  list(FIND fields ${CMAKE_MATCH_1} seen)
  if(NOT seen EQUAL -1)
    message(FATAL_ERROR "${LSM}: ${CMAKE_MATCH_1} twice")
  endif()
  list(APPEND fields ${CMAKE_MATCH_1})
  set(field_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

foreach(field Title Version Entered-date Description Summary Keywords Author Maintained-by
    Platforms Copying-policy)
  list(FIND fields ${field} seen)
  if(seen EQUAL -1)
    message(FATAL_ERROR "${LSM} has no field ${field}")
  endif()
endforeach()

if(NOT field_Version STREQUAL VERSION)
  message(FATAL_ERROR "${LSM}: version ${field_Version}, not ${VERSION}")
endif()
if(NOT field_Entered-date MATCHES "^20[0-9][0-9]-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$")
  message(FATAL_ERROR "${LSM}: ${field_Entered-date} is no date")
endif()
if(NOT field_Platforms STREQUAL "DOS, OS/2")
  message(FATAL_ERROR "${LSM}: platforms ${field_Platforms}, not DOS, OS/2")
endif()
if(NOT field_Copying-policy MATCHES "MIT")
  message(FATAL_ERROR "${LSM}: copying policy ${field_Copying-policy}")
endif()
