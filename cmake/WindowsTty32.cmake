# Tty32.dll: the Windows build of the tty32 target over the Win32
# communications API. Included from tty32/CMakeLists.txt on WIN32.
# tty32/windows/Tty32.def lists the functions undecorated, at fixed ordinals.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsExports.cmake)

set_target_properties(tty32 PROPERTIES
  OUTPUT_NAME Tty32
  PREFIX ""
  IMPORT_PREFIX lib
  IMPORT_SUFFIX .dll.a)
klov_windows_exports(tty32 ${PROJECT_SOURCE_DIR}/tty32/windows/Tty32.def $<TARGET_OBJECTS:tty32>)
