# Cross build for 32-bit Windows with Debian's MinGW-w64 packages
# (g++-mingw-w64-i686). Use through the mingw32 preset:
#   cmake --preset mingw32 && cmake --build --preset mingw32
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KLOV_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
