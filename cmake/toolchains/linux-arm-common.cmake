# The part of the ARM Linux cross builds that both architectures share.
# Included by linux-aarch64.cmake and linux-armhf.cmake after they set
# CMAKE_SYSTEM_PROCESSOR, KLOV_ARM_TRIPLE and KLOV_QEMU.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KLOV_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KLOV_ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KLOV_ARM_TRIPLE})

# Libraries and headers of the target only: the cross compiler's own tree
# and the multiarch directories of foreign-architecture packages (Google
# Benchmark, when libbenchmark-dev:ARCH is installed). Header-only packages
# (CLI11, nlohmann-json) are architecture-free and are found in /usr too.
set(CMAKE_FIND_ROOT_PATH /usr/${KLOV_ARM_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for the target, never with the build machine's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KLOV_ARM_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under qemu-user. The target's dynamic loader and
# libraries are the multiarch packages (libc6:ARCH, libstdc++6:ARCH, which
# scripts/setup installs) in /lib/TRIPLE, where the programs look for them,
# so qemu needs no -L: with -L pointing at the cross compiler's tree, a
# program hangs in its first pthread_create under qemu 7.2. A program the
# tests start as a child (the tool, the virtual line) is an ARM binary too:
# the kernel hands it to qemu through binfmt_misc (scripts/binfmt-arm
# registers that).
set(CMAKE_CROSSCOMPILING_EMULATOR ${KLOV_QEMU})
