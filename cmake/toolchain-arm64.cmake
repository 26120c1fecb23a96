# Cross build for 64-bit ARM (arm64, aarch64) on an amd64 Debian machine:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# (scripts/test.sh --arch arm64 does this). The compilers come from
# crossbuild-essential-arm64; the target's headers and libraries from
# Debian's arm64 packages unpacked into a sysroot by scripts/setup.sh
# --arch arm64 (SEALDESK_ARM64_SYSROOT); programs the build runs (moc, uic,
# rcc, rsvg-convert, gzip) and the tools the tests run (openssl,
# softhsm2-util, certutil) are the build machine's. ctest runs every test
# program through qemu-aarch64-static with the sysroot as its library
# prefix; arm64 programs that the tests start run the same way through the
# kernel's binfmt_misc entry for qemu-aarch64, with QEMU_LD_PREFIX set.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT SEALDESK_ARM64_SYSROOT)
  set(SEALDESK_ARM64_SYSROOT /opt/sealdesk-sysroot/arm64)
endif()
# CMake's compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SEALDESK_ARM64_SYSROOT)
if(NOT EXISTS ${SEALDESK_ARM64_SYSROOT}/usr/include/openssl)
  message(FATAL_ERROR "no arm64 sysroot in ${SEALDESK_ARM64_SYSROOT}: run scripts/setup.sh --arch arm64")
endif()
set(CMAKE_SYSROOT ${SEALDESK_ARM64_SYSROOT})

find_program(SEALDESK_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SEALDESK_QEMU_AARCH64} -L ${SEALDESK_ARM64_SYSROOT})

# Libraries, headers and CMake packages only from the sysroot; programs
# only from the build machine.
set(CMAKE_FIND_ROOT_PATH ${SEALDESK_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers with the arm64 packages' .pc files, paths in the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${SEALDESK_ARM64_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${SEALDESK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${SEALDESK_ARM64_SYSROOT}/usr/share/pkgconfig)

# Qt's cross build takes moc, uic and rcc from the build machine's Qt.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
