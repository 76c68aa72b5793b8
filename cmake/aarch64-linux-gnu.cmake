# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for 64-bit Arm Linux with Debian's cross compilers, against the
# arm64 GMP and GoogleTest of a multiarch install; the tests run under
# qemu user-mode emulation.  Used by scripts/cross_test.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross sysroot holds the C and C++ runtimes; multiarch puts the arm64
# libraries themselves under /usr/lib/aarch64-linux-gnu, which the compiler
# searches already.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the arm64 .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# gtest_discover_tests and ctest run the test programs through this.  No -L:
# libc6:arm64 puts the loader where the programs look for it, and qemu 7.2
# with -L hangs in the child of a fork, which the program tests make.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
