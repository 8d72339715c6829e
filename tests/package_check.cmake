# An unpacked archive for DOS, OS/2 or Windows users: it holds exactly the
# files named, each program as built, and every other file, a text, with
# every line ended by CR LF.
#
# Run with -DUNPACKED=folder -DFILES=name,name,... and
# -DPROGRAMS=name=built file,name=built file,...
file(GLOB_RECURSE names RELATIVE ${UNPACKED} ${UNPACKED}/*)
list(SORT names)
string(REPLACE "," ";" expected "${FILES}")
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "${UNPACKED} holds ${names}, not ${expected}")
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
