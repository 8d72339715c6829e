# The archive for DOS and OS/2 users (target package): ZORVELIN.EXE,
# ZORVELIN.COM and README.TXT, with DOS line ends and 8.3 names, and nothing
# else of this tree (neither the POSIX program nor its manual page).
include_guard()

set(package_readme ${PROJECT_BINARY_DIR}/package/README.TXT)
configure_file(${PROJECT_SOURCE_DIR}/doc/readme.txt.in ${package_readme} @ONLY NEWLINE_STYLE CRLF)
# Not part of a plain install: only the package takes this component.
install(FILES ${ZORVELIN_OS2_PROGRAM} ${ZORVELIN_DOS_PROGRAM} ${package_readme}
  DESTINATION . COMPONENT dos_os2 EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-dos-os2)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};dos_os2;/")
include(CPack)
