# SPDX-License-Identifier: MIT
# The release the build makes: the latest entry of doc/debian/changelog,
# which must be for the project's version, gives its date. Sets
# ZORVELIN_RELEASE_DATE (YYYY-MM-DD), which the manual page and the
# downloads carry.
include_guard()

set(changelog ${PROJECT_SOURCE_DIR}/doc/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^zorvelin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/debian/changelog does not begin with an entry for ${PROJECT_VERSION}")
endif()
# The entry's last line: " -- name <address>  Tue, 22 Dec 2026 00:00:00 +0000".
file(STRINGS ${changelog} changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES "  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "doc/debian/changelog: no date in its latest entry's last line")
endif()
set(day ${CMAKE_MATCH_1})
set(month_name ${CMAKE_MATCH_2})
set(year ${CMAKE_MATCH_3})
if(day MATCHES "^[0-9]$")
  set(day 0${day})
endif()
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(month_numbers 01 02 03 04 05 06 07 08 09 10 11 12)
list(FIND month_names ${month_name} month)
if(month LESS 0)
  message(FATAL_ERROR "doc/debian/changelog: no month ${month_name}")
endif()
list(GET month_numbers ${month} month)
set(ZORVELIN_RELEASE_DATE ${year}-${month}-${day})
