# KLOV32.dll: the Windows build of the klov32 target. Included from
# src/CMakeLists.txt on WIN32.
#
# src/klov32.def is the one list of exports: the thirteen names at ordinals
# 2 to 14, undecorated on both architectures, and nothing else.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsExports.cmake)

add_library(klov32_platform_dll_main OBJECT ${PROJECT_SOURCE_DIR}/src/platform/windows/dll_main.cpp)
klov_strict_warnings(klov32_platform_dll_main)
target_link_libraries(klov32 PRIVATE klov32_platform_dll_main)

set_target_properties(klov32 PROPERTIES
  OUTPUT_NAME KLOV32
  PREFIX ""
  IMPORT_PREFIX lib
  IMPORT_SUFFIX .dll.a)
klov_windows_exports(klov32 ${PROJECT_SOURCE_DIR}/src/klov32.def $<TARGET_OBJECTS:klov32_core>)
