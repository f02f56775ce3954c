# The Debian package: `cpack -G DEB` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr (see
# scripts/package.sh) makes vellimar_<version>_amd64.deb holding the window program, its data, the
# desktop entry, the software centre's description, the icons and the command-line companion.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellimar)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Qarnwell")
set(CPACK_PACKAGE_CONTACT "Qarnwell <support@qarnwell.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bring back deleted photos from memory cards")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "bring back deleted photos from memory cards
 Vellimar brings back deleted JPEG photos from memory cards and USB sticks
 formatted FAT16 or FAT32: by name where the card's folders still describe
 them (quick scan), and from the card's free space where they do not (deep
 scan). The card is only ever read. Cards the user may not read directly are
 opened through the system's disk service (UDisks2).
 .
 The package holds the window program (vellimar) and a command-line companion
 for scripts (vellimar-cli).")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELLIMAR_HOMEPAGE}")
# The libraries the programs link are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Reading cards without being in the disk group goes through the disk service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udisks2")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
include(CPack)
