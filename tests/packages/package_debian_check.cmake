# SPDX-License-Identifier: MIT
# The Debian package: its fields, exactly its files with their owners and
# modes, the checksums of every file as unpacked, the manual page of the
# package's version, and lintian's verdict, which must hold no error and no
# warning.
#
# Run with -DDEB=package -DROOT=its unpacked files -DVERSION=...
# -DDPKG_DEB=... -DLINTIAN=...
execute_process(COMMAND ${DPKG_DEB} --field ${DEB} Package Version Section Priority
  OUTPUT_VARIABLE fields RESULT_VARIABLE status)
set(expected "Package: zorvelin\nVersion: ${VERSION}\nSection: utils\nPriority: optional\n")
if(NOT status EQUAL 0 OR NOT fields STREQUAL expected)
  message(FATAL_ERROR "the package's fields are\n${fields}not\n${expected}")
endif()
# The program is static: nothing to depend on.
execute_process(COMMAND ${DPKG_DEB} --field ${DEB} Depends Pre-Depends Recommends
  OUTPUT_VARIABLE depends)
if(NOT depends STREQUAL "")
  message(FATAL_ERROR "the package depends on ${depends}")
endif()

execute_process(COMMAND ${DPKG_DEB} --contents ${DEB} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb cannot list ${DEB}")
endif()
# Mode, owner and name of each entry, without sizes and dates.
string(REGEX REPLACE "([^ ]+) ([^ ]+) +[0-9]+ [^ ]+ [^ ]+ ([^\n]+)" "\\1 \\2 \\3" entries "${listing}")
set(dir "drwxr-xr-x root/root ./usr")
set(doc "-rw-r--r-- root/root ./usr/share")
string(JOIN "\n" expected
  "${dir}/" "${dir}/bin/" "-rwxr-xr-x root/root ./usr/bin/zorvelin" "${dir}/share/"
  "${dir}/share/doc/" "${dir}/share/doc/zorvelin/"
  "${doc}/doc/zorvelin/changelog.gz" "${doc}/doc/zorvelin/copyright"
  "${dir}/share/lintian/" "${dir}/share/lintian/overrides/" "${doc}/lintian/overrides/zorvelin"
  "${dir}/share/man/" "${dir}/share/man/man1/" "${doc}/man/man1/zorvelin.1.gz" "")
if(NOT entries STREQUAL expected)
  message(FATAL_ERROR "the package holds\n${entries}not\n${expected}")
endif()

execute_process(COMMAND ${DPKG_DEB} --info ${DEB} md5sums OUTPUT_VARIABLE sums)
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(expected "")
foreach(name ${files})
  file(MD5 ${ROOT}/${name} sum)
  string(APPEND expected "${sum}  ${name}\n")
endforeach()
if(NOT sums STREQUAL expected)
  message(FATAL_ERROR "the package's md5sums are\n${sums}not\n${expected}")
endif()

find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -dc ${ROOT}/usr/share/man/man1/zorvelin.1.gz
  OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT page MATCHES "^\\.TH ZORVELIN 1 \"[0-9-]+\" \"zorvelin ${VERSION}\" ")
  string(REGEX REPLACE "\n.*" "" page "${page}")
  message(FATAL_ERROR "the manual page begins ${page}, not for zorvelin ${VERSION}")
endif()

execute_process(COMMAND ${LINTIAN} --fail-on error,warning ${DEB}
  RESULT_VARIABLE status OUTPUT_VARIABLE verdict ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR verdict MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian on ${DEB}:\n${verdict}${errors}")
endif()
