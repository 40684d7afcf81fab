# Packaging.cmake - the Debian package of hfn, built by CPack's DEB
# generator (`make deb`): both programs, the desktop files and the
# documentation, with the shared-library dependencies dpkg-shlibdeps finds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hfn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "hfn developers")
# The project has no mail address: the package names its maintainer without
# one, unless the packager gives one here.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "hfn developers" CACHE STRING
  "The Debian package's maintainer: a name, or name <address>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Huffman packer of single files, with a window and a command line")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

# hfn_VERSION_ARCH.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The open dialog speaks Russian only with Qt's translations.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
# The window on Wayland desktops; hfn's completion of commands and options
# in bash.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, bash-completion")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "hfn packs one file into a Huffman-coded .hfn archive next to it and unpacks
such an archive again. The window, huffman, has two buttons, pack and unpack,
each asking for a file; the command line, hfn, does the same for scripts and
terminals.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The documents every Debian package carries: its copyright and its change
# log, which the package has gzipped, like the manual pages.
# A change log entry is signed "name <address>": without an address the
# brackets stay empty, and lintian is told that the package means it.
if(CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "<[^<>@]+@[^<>@]+>$")
  set(HFN_CHANGELOG_SIGNATURE "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
else()
  set(HFN_CHANGELOG_SIGNATURE "${CPACK_DEBIAN_PACKAGE_MAINTAINER} <>")
  install(FILES ${PROJECT_SOURCE_DIR}/data/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME hfn)
endif()
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianCompress.cmake)

include(CPack)
