# The part of the MinGW-w64 cross builds that both architectures share.
# Included by mingw-w64-x86_64.cmake and mingw-w64-i686.cmake after they set
# CMAKE_SYSTEM_PROCESSOR and KLOV_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)

# The POSIX thread model of the compilers: its C++ library has std::mutex and
# std::thread, which GoogleTest needs; winpthread is linked in statically.
set(CMAKE_C_COMPILER ${KLOV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KLOV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KLOV_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${KLOV_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump of the cross toolchain")

set(CMAKE_FIND_ROOT_PATH /usr/${KLOV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime, the C++ library and winpthread are linked in statically,
# so that KLOV32.dll, Tty32.dll and the test programs need no DLL besides
# the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
