# The Debian package: `cpack -G DEB` in the build folder makes
# quirn_<version>_<arch>.deb. Library dependencies are computed from the
# binaries by dpkg-shlibdeps; what QUIRN loads or starts by name is added by
# hand: Qt's X11 platform plugin, and xdg-screensaver or loginctl, which lock
# the session when the last viewer leaves.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quirn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-desktop server for X11 (RFB 3.3)")
set(CPACK_PACKAGE_DESCRIPTION
    "QUIRN shares an X11 desktop with RFB viewers and web browsers. Viewers prove\n the password with DES challenge-response; their keyboard, pointer and\n clipboard reach the shared display.")
set(CPACK_PACKAGE_CONTACT "QUIRN maintainers <maintainers@quirn.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils | systemd, qt6-qpa-plugins")
include(CPack)
