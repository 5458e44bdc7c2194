# What `cmake --install` puts in place beside the programs, and the Debian package
# (`cpack -G DEB` in the build folder).

# Icons: the SVG, and hicolor PNGs made from it at build time (the icon theme wants at least 48x48).
set(KESTRO_ICON_SIZES 16 22 24 32 48 64 128 256)
set(KESTRO_ICON_SVG ${CMAKE_SOURCE_DIR}/data/icons/hicolor/scalable/apps/kestro.svg)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icons)
  foreach(size IN LISTS KESTRO_ICON_SIZES)
    set(png ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/kestro.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps
      COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${KESTRO_ICON_SVG}
      DEPENDS ${KESTRO_ICON_SVG}
      COMMENT "Icon ${size}x${size}"
      VERBATIM)
    list(APPEND icons ${png})
  endforeach()
  add_custom_target(kestro_icons ALL DEPENDS ${icons})
  install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
else()
  message(WARNING "rsvg-convert (Debian package librsvg2-bin) not found: the PNG icons are not made")
endif()

install(FILES data/metainfo/org.kestro.kestro.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES data/man/kestro.1 data/man/kestro-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES data/man/kestro-sim.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES data/completion/kestro-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Depends: the shared libraries' packages (dpkg-shlibdeps), and what the
# window needs on a machine that has nothing but the package to look as it should: the SVG icon
# engine (the tool-bar's pictures are SVG; its plugin is in libqt6svg6, which no library of ours
# pulls in), the fonts it names (Liberation), Qt's Russian texts for its dialogs and buttons, and
# passwd for the postinst's groupadd. The X11 platform plugin comes with libqt6gui6. The postinst
# creates the system group "kestro" that the udev rule uses.
set(KESTRO_MAINTAINER "Kestro developers <kestro@example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VENDOR "Kestro developers")
set(CPACK_PACKAGE_CONTACT "${KESTRO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Read, verify and program one-time-programmable memory chips")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestro reads, verifies and programs one-time-programmable memory chips
through the Kelva-2 USB chip programmer, which shows itself to the computer
as a disk. The package holds the window (kestro), the command line
(kestro-cli) and an emulated programmer (kestro-sim).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpq5: kestro-cli loads it when the floor's database is used (not seen by dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, fonts-liberation2, libqt6svg6, qt6-translations-l10n, libpq5")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fuse3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/data/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What only the package holds, put into its staging folder by cmake/DebianStaging.cmake: the
# copyright file, the Debian changelog, the lintian overrides, the man pages compressed.
set(KESTRO_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
configure_file(data/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
set(CPACK_KESTRO_DEBIAN_FILES ${CMAKE_BINARY_DIR}/debian/changelog ${CMAKE_SOURCE_DIR}/data/debian/copyright
  ${CMAKE_SOURCE_DIR}/data/debian/lintian-overrides)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebianStaging.cmake)
include(CPack)
