# Cross build for 64-bit ARM Linux (arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu); tests run under qemu-user (qemu-user-static).
# Use through the arm64 preset:
#   cmake --preset arm64 && cmake --build --preset arm64 && ctest --preset arm64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KLOV_ARM_TRIPLE aarch64-linux-gnu)
set(KLOV_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-arm-common.cmake)
