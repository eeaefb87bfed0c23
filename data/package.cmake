# The Debian package: `cpack -G DEB` in the build folder makes
# quirn_<version>_<arch>.deb. Library dependencies are computed from the
# binaries by dpkg-shlibdeps; what QUIRN loads or starts by name is added by
# hand: Qt's X11 platform plugin, and xdg-screensaver or loginctl, which lock
# the session when the last viewer leaves.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quirn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-desktop server for X11 (RFB 3.3)")
# The long description: lines of at most 79 characters.
set(CPACK_PACKAGE_DESCRIPTION
"QUIRN shares an X11 desktop with RFB viewers and web browsers. Viewers prove
the password with DES challenge-response; their keyboard, pointer and
clipboard reach the shared display.")
set(QUIRN_MAINTAINER "QUIRN maintainers <maintainers@quirn.invalid>")
set(CPACK_PACKAGE_CONTACT "${QUIRN_MAINTAINER}")
# The Debian revision: the package is built from the upstream version, so
# its version is <upstream>-<revision> and its changelog changelog.Debian.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils | systemd, qt6-qpa-plugins")
# The ldconfig calls CPack adds to the maintainer scripts are dropped: the
# libraries are private (data/debian/drop-ldconfig.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/data/debian/drop-ldconfig.cmake)
include(CPack)

# The package's own documents in /usr/share/doc/quirn: the copyright file
# (machine-readable) and the changelog, compressed as Debian wants it
# (gzip -9n: no name or time stamp, so the same input gives the same bytes).
set(QUIRN_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(QUIRN_VERSION ${PROJECT_VERSION})
set(quirn_doc ${CMAKE_BINARY_DIR}/data/doc)
configure_file(${CMAKE_SOURCE_DIR}/data/debian/changelog.in ${quirn_doc}/changelog.Debian @ONLY)
install(CODE "
  execute_process(COMMAND gzip -9n -c ${quirn_doc}/changelog.Debian
                  OUTPUT_FILE ${quirn_doc}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
")
install(FILES ${quirn_doc}/changelog.Debian.gz data/debian/copyright DESTINATION share/doc/quirn)
# Lintian tags that do not apply to this package, each with its reason.
install(FILES data/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME quirn)
