# SPDX-License-Identifier: MIT
# Makes the downloads with cpack in a scratch folder, checks that exactly
# the expected ones are there, and unpacks each into a folder of its own
# (dos-os2/, freedos/, windows/, debian/) for the checks that follow.
#
# Run with -DCPACK=... -DCONFIG=CPackConfig.cmake -DWORK=scratch folder
# -DUNZIP=... -DDPKG_DEB=... -DDOWNLOADS=name,name,...
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${output}")
endif()

file(GLOB made RELATIVE ${WORK} ${WORK}/*.zip ${WORK}/*.deb)
list(SORT made)
string(REPLACE "," ";" expected "${DOWNLOADS}")
list(SORT expected)
if(NOT made STREQUAL expected)
  message(FATAL_ERROR "cpack made ${made}, not ${expected}")
endif()

foreach(download ${made})
  if(download MATCHES "-(dos-os2|freedos|windows)\\.zip$")
    set(into ${WORK}/${CMAKE_MATCH_1})
    set(command ${UNZIP} -q ${WORK}/${download} -d ${into})
  else()
    set(into ${WORK}/debian)
    set(command ${DPKG_DEB} -x ${WORK}/${download} ${into})
  endif()
  file(MAKE_DIRECTORY ${into})
  execute_process(COMMAND ${command} RESULT_VARIABLE status ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${download}: ${output}")
  endif()
endforeach()
