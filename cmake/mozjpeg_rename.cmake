# Gives every global symbol defined in the static archive ARCHIVE the prefix PREFIX (references
# inside the archive follow), then checks that none is left without it.
#   cmake -DNM=nm -DOBJCOPY=objcopy -DARCHIVE=lib.a -DPREFIX=p_ -P mozjpeg_rename.cmake

function(defined_globals out)
  execute_process(COMMAND ${NM} -g --defined-only --format=posix ${ARCHIVE}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${ARCHIVE}")
  endif()
  # "name type value size" per symbol; member headers ("lib.a[obj.o]:") and blank lines fall out.
  string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_.]* [A-Za-z] " rows "${listing}")
  set(names "")
  foreach(row ${rows})
    string(STRIP "${row}" row)
    string(REGEX REPLACE " .*" "" name "${row}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

defined_globals(names)
set(map "")
foreach(name ${names})
  if(NOT name MATCHES "^${PREFIX}")
    string(APPEND map "${name} ${PREFIX}${name}\n")
  endif()
endforeach()
if(map)
  file(WRITE ${ARCHIVE}.syms "${map}")
  execute_process(COMMAND ${OBJCOPY} --redefine-syms=${ARCHIVE}.syms ${ARCHIVE}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJCOPY} failed on ${ARCHIVE}")
  endif()
endif()

defined_globals(names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "${ARCHIVE} defines no global symbol")
endif()
foreach(name ${names})
  if(NOT name MATCHES "^${PREFIX}")
    message(FATAL_ERROR "${ARCHIVE}: ${name} kept its name")
  endif()
endforeach()
