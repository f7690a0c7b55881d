# Cross build for 64-bit Windows with Debian's MinGW-w64 packages
# (g++-mingw-w64-x86-64). Use through the mingw64 preset:
#   cmake --preset mingw64 && cmake --build --preset mingw64
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KLOV_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
