# Cross build for the device: 32-bit ARM, hard float, with Debian's arm-linux-gnueabihf cross
# compiler (crossbuild-essential-armhf). libevent, libsystemd, GoogleTest and uthash come from a
# sysroot of Debian's armhf packages made by scripts/prepare-armhf-sysroot.sh; libc and libstdc++
# for linking come from the cross toolchain itself. Test programs run under qemu-arm, which only a
# build with the tests needs (-DVORN_BUILD_TESTS=ON; off by default in a cross build).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         [-DVORN_ARMHF_SYSROOT=/path/to/sysroot]
#
# The sysroot is taken from the cache variable VORN_ARMHF_SYSROOT, else the environment variable
# of that name, else <source>/.armhf-sysroot.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT VORN_ARMHF_SYSROOT)
    if(DEFINED ENV{VORN_ARMHF_SYSROOT} AND NOT "$ENV{VORN_ARMHF_SYSROOT}" STREQUAL "")
        set(_vorn_sysroot "$ENV{VORN_ARMHF_SYSROOT}")
    else()
        get_filename_component(_vorn_sysroot "${CMAKE_CURRENT_LIST_DIR}/../.armhf-sysroot" ABSOLUTE)
    endif()
    set(VORN_ARMHF_SYSROOT "${_vorn_sysroot}" CACHE PATH
        "Sysroot of Debian armhf packages (scripts/prepare-armhf-sysroot.sh)")
endif()
get_filename_component(VORN_ARMHF_SYSROOT "${VORN_ARMHF_SYSROOT}" ABSOLUTE)
# The compiler checks run in projects of their own that see neither this project's cache nor its
# variables unless they are handed over.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_ARMHF_SYSROOT)

if(NOT EXISTS "${VORN_ARMHF_SYSROOT}/lib/ld-linux-armhf.so.3")
    message(FATAL_ERROR "No armhf sysroot at ${VORN_ARMHF_SYSROOT}: "
                        "run scripts/prepare-armhf-sysroot.sh first")
endif()

# Libraries, headers and package configurations of the target only from the sysroot; programs
# (pkg-config, qemu) from this machine.
set(CMAKE_FIND_ROOT_PATH "${VORN_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and prefixes their -I/-L paths with the sysroot.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VORN_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${VORN_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VORN_ARMHF_SYSROOT}")

# The compiler has no --sysroot (its libc is the toolchain's), so the linker is told where the
# sysroot's libraries find their own dependencies (libsystemd needs liblzma, libzstd, libcap ...).
set(_vorn_rpath_link
    "-Wl,-rpath-link,${VORN_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf:${VORN_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_vorn_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_vorn_rpath_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_vorn_rpath_link}")

# ctest and gtest_discover_tests run the ARM programs through qemu; -L makes qemu load the
# sysroot's dynamic loader and libraries instead of this machine's. Without qemu-user the tree
# still builds; only the tests cannot run (the top-level CMakeLists.txt says so).
find_program(VORN_QEMU_ARM qemu-arm NO_CMAKE_FIND_ROOT_PATH)
if(VORN_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VORN_QEMU_ARM};-L;${VORN_ARMHF_SYSROOT}")
endif()
