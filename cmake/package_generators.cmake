# SPDX-License-Identifier: MIT
# Read by cpack once for each generator: the ZIP generator makes one archive
# for each of the components dos_os2, freedos and windows, the DEB generator
# one package of the component debian.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL ${CPACK_ZORVELIN_ARCHIVES})
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ZORVELIN_BINARY_DIR};zorvelin;ALL;/")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ZORVELIN_BINARY_DIR};zorvelin;debian;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
