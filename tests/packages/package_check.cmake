# SPDX-License-Identifier: MIT
# An unpacked archive for DOS, OS/2 or Windows users: it holds exactly the
# files named, each program as built, the project's licence at the start of
# its licence file, and every other file, a text, with every line ended by
# CR LF; with DOS_NAMES, every part of every name is 8.3 in capitals.
#
# Run with -DUNPACKED=folder -DFILES=name,name,...
# -DPROGRAMS=name=built file,name=built file,... -DLICENCE=name
# -DPROJECT_LICENCE=the project's LICENSE [-DDOS_NAMES=ON]
file(GLOB_RECURSE names RELATIVE ${UNPACKED} ${UNPACKED}/*)
list(SORT names)
string(REPLACE "," ";" expected "${FILES}")
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "${UNPACKED} holds ${names}, not ${expected}")
endif()

if(DOS_NAMES)
  foreach(name ${names})
    string(REPLACE "/" ";" parts "${name}")
    foreach(part ${parts})
      set(short FALSE)
      if(part MATCHES "^([A-Z0-9_-]+)(\\.([A-Z0-9_-]+))?$")
        string(LENGTH "${CMAKE_MATCH_1}" base)
        string(LENGTH "${CMAKE_MATCH_3}" extension)
        if(base LESS_EQUAL 8 AND extension LESS_EQUAL 3)
          set(short TRUE)
        endif()
      endif()
      if(NOT short)
        message(FATAL_ERROR "${name} is not named as DOS names files, 8.3 in capitals")
      endif()
    endforeach()
  endforeach()
endif()

set(texts ${names})
string(REPLACE "," ";" programs "${PROGRAMS}")
foreach(program ${programs})
  string(REGEX MATCH "^([^=]+)=(.+)$" pair "${program}")
  set(name ${CMAKE_MATCH_1})
  file(SHA256 ${CMAKE_MATCH_2} built)
  file(SHA256 ${UNPACKED}/${name} packed)
  if(NOT built STREQUAL packed)
    message(FATAL_ERROR "${name} in the archive is not the one built")
  endif()
  list(REMOVE_ITEM texts ${name})
endforeach()

# Read as bytes, so that every carriage return shows.
foreach(text ${texts})
  file(READ ${UNPACKED}/${text} bytes HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
  string(REPLACE "0d 0a " "" bare "${bytes}")
  if(bytes STREQUAL "" OR bare MATCHES "(^| )0[ad] ")
    message(FATAL_ERROR "${text} has a line end other than CR LF")
  endif()
endforeach()

# As bytes too: a text read turns CR LF into LF.
file(READ ${PROJECT_LICENCE} licence HEX)
string(REGEX REPLACE "(..)" "\\1 " licence "${licence}")
string(REPLACE "0a " "0d 0a " licence "${licence}")
file(READ ${UNPACKED}/${LICENCE} packed HEX)
string(REGEX REPLACE "(..)" "\\1 " packed "${packed}")
string(FIND "${packed}" "${licence}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "${LICENCE} does not begin with the project's licence")
endif()
