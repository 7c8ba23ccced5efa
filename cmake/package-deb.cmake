# The Debian package of the program (cpack -G DEB in the build directory): the files of the
# install rules under /usr, Depends worked out by dpkg-shlibdeps from the shared libraries the
# program really links, for the architecture of the build (amd64 natively, armhf in the cross
# build, whose library packages come from the sysroot, see cmake/package-deb-config.cmake.in).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vorn-mgr")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "vorn-mgr developers <vorn-mgr@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "supervision daemon: hardware watchdog fed by the broker")
# Without the synopsis, which cpack puts in front.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vorn-mgr arms the hardware watchdog and feeds it only while the kernel-side\n\
broker answers its pings correctly, so that a broken broker resets the device.\n\
It also writes the device's life-cycle state (up, reboot, powerdown), as\n\
announced by the systemd manager on the system bus, into the broker's sysfs\n\
attribute. Ships a systemd unit (Type=notify) and a defaults file.")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The install rules place the unit and the defaults file by the prefix of the installation:
# install into a staging root (DESTDIR) with the real prefix, never with the staging path as prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Not linked, so dpkg-shlibdeps does not see it: the program opens libsystemd when it uses the
# system bus or the journal (-m).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0")
# The defaults file is the administrator's: kept over upgrades.
file(WRITE "${CMAKE_BINARY_DIR}/deb-control/conffiles" "/etc/default/vorn-mgr\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/deb-control/conffiles")

if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "armhf")
    # dpkg-shlibdeps cannot ask this machine's dpkg about armhf libraries: the Depends are worked
    # out against the sysroot's package trees when the package is made.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(VORN_DEB_SHLIBDEPS_SYSROOT "${VORN_ARMHF_SYSROOT}")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(VORN_DEB_SHLIBDEPS_SYSROOT "")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/package-deb-config.cmake.in"
               "${CMAKE_BINARY_DIR}/package-deb-config.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/package-deb-config.cmake")

include(CPack)
