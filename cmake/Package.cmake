# The Debian package built by cpack: the program in /usr/bin, its desktop entry and its icons
# in the hicolor theme. Library dependencies come from dpkg-shlibdeps; the ones listed here
# are the programs and fonts the application uses at run time.
include(GNUInstallDirs)

install(TARGETS quarvelline RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/com.quarvelline.app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN ITEMS 32 48 128 256)
  install(FILES packaging/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME com.quarvelline.app.png)
endforeach()
install(FILES packaging/icons/com.quarvelline.app.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The page carries the B612 and B612 Mono fonts (SIL Open Font License): their licence texts
# go with them, from the font packages the page is built with.
foreach(family IN ITEMS b612 b612-mono)
  install(FILES ui/node_modules/@fontsource/${family}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}/fonts
          RENAME ${family}-LICENSE)
endforeach()

set(QUARVELLINE_PACKAGE_MAINTAINER "Quarvelline maintainers <maintainers@quarvelline.example>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvelline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Automatic photo import and organization for photographers")
set(CPACK_PACKAGE_DESCRIPTION
    "Imports photos and videos from camera cards into several destination folders, proves every copy by its BLAKE3 hash, keeps a manifest in each destination, and can then delete the verified files from the card.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARVELLINE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec asks for the administrator's permission to install an update; the font draws the
# page's few symbols (check marks, arrows) that B612 lacks; xdg-open shows the log folder.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
