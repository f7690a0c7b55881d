# klov_windows_dll(target output_name def objects): makes a shared library
# target a Windows DLL as applications expect it: OUTPUT_NAME.dll without a
# "lib" prefix, the MinGW import library libOUTPUT_NAME.dll.a, and exactly the
# exports that the module-definition file `def` lists by plain name (with
# their ordinals). `objects` are the object files that define the exported
# functions.
#
# 64-bit Windows has one C calling convention and undecorated symbols: the
# file is linked as it is, and the linker writes the import library.
#
# 32-bit Windows: our functions are __stdcall, whose symbols carry an @N
# suffix. WindowsStdcallDef.cmake writes a copy of the file with the suffixes
# of the compiled symbols; the DLL is linked from it with --kill-at, so that
# the exported names stay plain, and the import library is made from it by
# dlltool --kill-at, so that its decorated symbols import the plain names.
# (The linker's own import library would hold undecorated symbols, which
# callers compiled against the headers cannot link to.)
include_guard(GLOBAL)

function(klov_windows_dll target output_name def objects)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    PREFIX ""
    IMPORT_PREFIX lib
    IMPORT_SUFFIX .dll.a)

  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_sources(${target} PRIVATE ${def})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
    return()
  endif()

  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${KLOV_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  endif()
  get_filename_component(def_name ${def} NAME_WE)
  set(decorated ${CMAKE_CURRENT_BINARY_DIR}/${def_name}-stdcall.def)
  # Written just before each link, from the objects being linked: the file
  # cannot be a source of the target, since it depends on the target's own
  # objects (Ninja refuses that cycle).
  add_custom_command(TARGET ${target} PRE_LINK
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDEF_IN=${def} -DDEF_OUT=${decorated}
            "-DOBJECTS=$<JOIN:${objects},|>" -P ${PROJECT_SOURCE_DIR}/cmake/WindowsStdcallDef.cmake
    COMMENT "Adding the __stdcall suffixes to ${def_name}.def"
    VERBATIM)
  target_link_options(${target} PRIVATE ${decorated} -Wl,--kill-at)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def} ${PROJECT_SOURCE_DIR}/cmake/WindowsStdcallDef.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${decorated} --dllname ${output_name}.dll
            --output-lib $<TARGET_LINKER_FILE:${target}>
    COMMENT "Writing the import library of ${output_name}.dll"
    VERBATIM)
endfunction()
