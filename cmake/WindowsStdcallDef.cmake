# Script mode: cmake -DNM=... -DDEF_IN=... -DDEF_OUT=... -DOBJECTS='a.obj|b.obj'
#                     -P WindowsStdcallDef.cmake
#
# On 32-bit Windows a __stdcall function's symbol carries the size of its
# arguments, klov_send_data@24. The module-definition files of the
# repository list the plain names; this writes a copy of one in which every
# name carries the suffix of its symbol in the compiled objects. The DLL is
# linked from the copy with --kill-at, which strips the suffixes from the
# exported names, and dlltool --kill-at makes from it the import library whose
# decorated symbols callers compiled against the public header refer to.
foreach(var NM DEF_IN DEF_OUT OBJECTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WindowsStdcallDef.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only --extern-only ${OBJECTS}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()

file(STRINGS ${DEF_IN} lines)
set(out "")
set(in_exports FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*EXPORTS[ \t]*$")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^([ \t]*)([A-Za-z_][A-Za-z0-9_]*)(.*)$")
    set(name ${CMAKE_MATCH_2})
    set(indent "${CMAKE_MATCH_1}")
    set(rest "${CMAKE_MATCH_3}")
    if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
      message(FATAL_ERROR "no __stdcall symbol for ${name} in ${OBJECTS}")
    endif()
    set(line "${indent}${name}@${CMAKE_MATCH_1}${rest}")
  endif()
  string(APPEND out "${line}\n")
endforeach()

file(WRITE ${DEF_OUT}.tmp "${out}")
file(COPY_FILE ${DEF_OUT}.tmp ${DEF_OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${DEF_OUT}.tmp)
