# The archive for DOS and OS/2 users, made by cpack in a scratch folder:
# it holds exactly ZORVELIN.EXE, ZORVELIN.COM and README.TXT, the two
# programs as built, and README.TXT with every line ended by CR LF.
#
# Run with -DCPACK=... -DCONFIG=CPackConfig.cmake -DWORK=scratch folder
# -DEXE=... -DCOM=...
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${output}")
endif()
file(GLOB archives ${WORK}/*.zip)
list(LENGTH archives count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one ZIP, found: ${archives}")
endif()

set(unpacked ${WORK}/unpacked)
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${archives} WORKING_DIRECTORY ${unpacked})
file(GLOB_RECURSE names RELATIVE ${unpacked} ${unpacked}/*)
list(SORT names)
if(NOT names STREQUAL "README.TXT;ZORVELIN.COM;ZORVELIN.EXE")
  message(FATAL_ERROR "the archive holds ${names}")
endif()

foreach(program EXE COM)
  file(SHA256 ${${program}} built)
  file(SHA256 ${unpacked}/ZORVELIN.${program} packed)
  if(NOT built STREQUAL packed)
    message(FATAL_ERROR "ZORVELIN.${program} in the archive is not the one built")
  endif()
endforeach()

# Read as bytes, so that every carriage return shows.
file(READ ${unpacked}/README.TXT readme HEX)
string(REGEX REPLACE "(..)" "\\1 " bytes "${readme}")
string(REPLACE "0d 0a " "" bare "${bytes}")
if(readme STREQUAL "" OR bare MATCHES "(^| )0[ad] ")
  message(FATAL_ERROR "README.TXT has a line end other than CR LF")
endif()
