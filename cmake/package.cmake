# The downloads (target package), one for each kind of user, all named with
# the project's version:
#   zorvelin-<version>-dos-os2.zip  ZORVELIN.EXE, ZORVELIN.COM and README.TXT,
#                                   with DOS line ends and 8.3 names;
#   zorvelin-<version>-windows.zip  zorvelin.exe and README.TXT;
#   zorvelin_<version>_<arch>.deb   the POSIX program, stripped, its manual
#                                   page, copyright and changelog.
# Each archive takes its own install component, none of them part of a
# plain install; cmake/package_generators.cmake picks them per generator.
# An archive whose program this machine cannot build is left out.
include_guard()

set(package_dir ${PROJECT_BINARY_DIR}/package)
set(ZORVELIN_PACKAGE_ARCHIVES "")

if(ZORVELIN_DOS_PROGRAM AND ZORVELIN_OS2_PROGRAM)
  set(package_readme ${package_dir}/dos-os2/README.TXT)
  configure_file(${PROJECT_SOURCE_DIR}/doc/readme.txt.in ${package_readme} @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${ZORVELIN_OS2_PROGRAM} ${ZORVELIN_DOS_PROGRAM} ${package_readme}
    DESTINATION . COMPONENT dos_os2 EXCLUDE_FROM_ALL)
  list(APPEND ZORVELIN_PACKAGE_ARCHIVES dos_os2)
endif()

if(ZORVELIN_WINDOWS_PROGRAM)
  set(package_readme ${package_dir}/windows/README.TXT)
  configure_file(${PROJECT_SOURCE_DIR}/doc/readme-windows.txt.in ${package_readme} @ONLY
    NEWLINE_STYLE CRLF)
  install(FILES ${ZORVELIN_WINDOWS_PROGRAM} ${package_readme}
    DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
  list(APPEND ZORVELIN_PACKAGE_ARCHIVES windows)
endif()

# The Debian package. Its changelog's latest entry must be this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^zorvelin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/debian/changelog does not begin with an entry for ${PROJECT_VERSION}")
endif()
find_program(ZORVELIN_GZIP gzip REQUIRED)
# gzip -9n, as Debian wants its documentation: no name or time stamp inside.
set(debian_doc ${package_dir}/debian)
add_custom_command(
  OUTPUT ${debian_doc}/zorvelin.1.gz ${debian_doc}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/zorvelin.1
          ${PROJECT_SOURCE_DIR}/doc/debian/changelog ${debian_doc}
  COMMAND ${ZORVELIN_GZIP} -9nf ${debian_doc}/zorvelin.1 ${debian_doc}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/zorvelin.1 ${PROJECT_SOURCE_DIR}/doc/debian/changelog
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

set(ZORVELIN_DEBIAN_MAINTAINER "ZORVELIN developers <zorvelin@example.org>"
  CACHE STRING "The Debian package's maintainer, name and address")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "switch a TALVORA installation between DOS and OS/2")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_GENERATOR DEB)
if(ZORVELIN_PACKAGE_ARCHIVES)
  list(APPEND CPACK_GENERATOR ZIP)
endif()
set(CPACK_ARCHIVE_DOS_OS2_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-dos-os2)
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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZORVELIN_DEBIAN_MAINTAINER})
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
