# Cross build for 32-bit ARM Linux, hard float (armhf), with Debian's cross
# compiler (g++-arm-linux-gnueabihf); tests run under qemu-user
# (qemu-user-static). Use through the armhf preset:
#   cmake --preset armhf && cmake --build --preset armhf && ctest --preset armhf
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KLOV_ARM_TRIPLE arm-linux-gnueabihf)
set(KLOV_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-arm-common.cmake)
# GCC notes that the passing of some aggregates changed in GCC 7 (-Wpsabi):
# an ABI note about code built by older compilers, not a fault in this code.
# Off so that the -Werror build stays clean.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
