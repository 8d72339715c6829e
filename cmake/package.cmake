# SPDX-License-Identifier: MIT
# The downloads (target package), one for each kind of user, all named with
# the project's version and each holding the licence:
#   zorvelin-<version>-dos-os2.zip  ZORVELIN.EXE, ZORVELIN.COM, README.TXT and
#                                   LICENSE.TXT, with DOS line ends and 8.3
#                                   names;
#   zorvelin-<version>-freedos.zip  a package for FreeDOS's package manager:
#                                   APPINFO\ZORVELIN.LSM, BIN\ZORVELIN.EXE,
#                                   DOC\ZORVELIN\README.TXT and LICENSE.TXT,
#                                   the same way;
#   zorvelin-<version>-windows.zip  zorvelin.exe, README.TXT and LICENSE.TXT,
#                                   which adds the terms of the runtime
#                                   linked in;
#   zorvelin_<version>_<arch>.deb   the POSIX program, stripped, its manual
#                                   page, copyright and changelog.
# Each archive takes its own install component, none of them part of a
# plain install; cmake/package_generators.cmake picks them per generator.
# An archive whose program this machine cannot build is left out.
include_guard()

set(package_dir ${PROJECT_BINARY_DIR}/package)
set(ZORVELIN_PACKAGE_ARCHIVES "")
set(ZORVELIN_SUMMARY "switch a TALVORA installation between DOS and OS/2")
set(ZORVELIN_MAINTAINER "ZORVELIN developers <zorvelin@example.org>"
  CACHE STRING "The downloads' maintainer, name and address")

# Writes a text of the archives: the sources one after the other, @VAR@
# replaced, every line ended by CR LF. A change of a source reconfigures.
function(zorvelin_archive_text output)
  set(text "")
  foreach(source ${ARGN})
    file(READ ${PROJECT_SOURCE_DIR}/${source} part)
    string(APPEND text "${part}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY NEWLINE_STYLE CRLF)
endfunction()

set(licence ${package_dir}/LICENSE.TXT)
zorvelin_archive_text(${licence} LICENSE)

if(ZORVELIN_DOS_PROGRAM AND ZORVELIN_OS2_PROGRAM)
  set(readme ${package_dir}/dos-os2/README.TXT)
  zorvelin_archive_text(${readme} doc/readme.txt.in)
  install(FILES ${ZORVELIN_OS2_PROGRAM} ${ZORVELIN_DOS_PROGRAM} ${readme} ${licence}
    DESTINATION . COMPONENT dos_os2 EXCLUDE_FROM_ALL)
  list(APPEND ZORVELIN_PACKAGE_ARCHIVES dos_os2)
endif()

# Installed into FreeDOS's own folder, whose BIN is on the path.
if(ZORVELIN_OS2_PROGRAM)
  set(lsm ${package_dir}/freedos/ZORVELIN.LSM)
  set(readme ${package_dir}/freedos/README.TXT)
  zorvelin_archive_text(${lsm} doc/zorvelin.lsm.in)
  zorvelin_archive_text(${readme} doc/readme-freedos.txt.in)
  install(FILES ${lsm} DESTINATION APPINFO COMPONENT freedos EXCLUDE_FROM_ALL)
  install(FILES ${ZORVELIN_OS2_PROGRAM} DESTINATION BIN COMPONENT freedos EXCLUDE_FROM_ALL)
  install(FILES ${readme} ${licence} DESTINATION DOC/ZORVELIN COMPONENT freedos EXCLUDE_FROM_ALL)
  list(APPEND ZORVELIN_PACKAGE_ARCHIVES freedos)
endif()

if(ZORVELIN_WINDOWS_PROGRAM)
  set(readme ${package_dir}/windows/README.TXT)
  set(windows_licence ${package_dir}/windows/LICENSE.TXT)
  zorvelin_archive_text(${readme} doc/readme-windows.txt.in)
  zorvelin_archive_text(${windows_licence} LICENSE doc/license-windows.txt)
  install(FILES ${ZORVELIN_WINDOWS_PROGRAM} ${readme} ${windows_licence}
    DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
  list(APPEND ZORVELIN_PACKAGE_ARCHIVES windows)
endif()

# The Debian package.
find_program(ZORVELIN_GZIP gzip REQUIRED)
# gzip -9n, as Debian wants its documentation: no name or time stamp inside.
set(debian_doc ${package_dir}/debian)
add_custom_command(
  OUTPUT ${debian_doc}/zorvelin.1.gz ${debian_doc}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${ZORVELIN_MANUAL_PAGE}
          ${PROJECT_SOURCE_DIR}/doc/debian/changelog ${debian_doc}
  COMMAND ${ZORVELIN_GZIP} -9nf ${debian_doc}/zorvelin.1 ${debian_doc}/changelog
  DEPENDS ${ZORVELIN_MANUAL_PAGE} ${PROJECT_SOURCE_DIR}/doc/debian/changelog
  VERBATIM)
add_custom_target(debian_doc ALL DEPENDS ${debian_doc}/zorvelin.1.gz ${debian_doc}/changelog.gz)
install(TARGETS zorvelin RUNTIME DESTINATION bin COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_doc}/zorvelin.1.gz DESTINATION share/man/man1
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_doc}/changelog.gz ${PROJECT_SOURCE_DIR}/doc/debian/copyright
  DESTINATION share/doc/zorvelin COMPONENT debian EXCLUDE_FROM_ALL)
# lintian's reasons for the tags it is told to pass over.
install(FILES ${PROJECT_SOURCE_DIR}/doc/debian/lintian-overrides
  DESTINATION share/lintian/overrides RENAME zorvelin COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${ZORVELIN_SUMMARY})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_GENERATOR DEB)
if(ZORVELIN_PACKAGE_ARCHIVES)
  list(APPEND CPACK_GENERATOR ZIP)
endif()
set(CPACK_ARCHIVE_DOS_OS2_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-dos-os2)
set(CPACK_ARCHIVE_FREEDOS_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-freedos)
set(CPACK_ARCHIVE_WINDOWS_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows)
set(CPACK_ZORVELIN_ARCHIVES ${ZORVELIN_PACKAGE_ARCHIVES})
set(CPACK_ZORVELIN_BINARY_DIR ${PROJECT_BINARY_DIR})

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE debian_architecture
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The Debian package needs dpkg (dpkg --print-architecture failed)")
endif()
set(ZORVELIN_DEBIAN_PACKAGE ${PROJECT_NAME}_${PROJECT_VERSION}_${debian_architecture}.deb)
set(CPACK_DEBIAN_FILE_NAME ${ZORVELIN_DEBIAN_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZORVELIN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# The long description below the summary: cpack indents its lines and
# turns an empty one into " .".
file(READ ${PROJECT_SOURCE_DIR}/doc/debian/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_STRIP_FILES ON)

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_generators.cmake)
include(CPack)
