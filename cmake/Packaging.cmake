# The Debian package: `cpack -G DEB` in the build folder. Its dependencies are
# worked out from the shared libraries the program links (dpkg-shlibdeps), so
# they follow whatever the build found rather than a list kept by hand.
set(CPACK_PACKAGE_NAME tolvan)
set(CPACK_PACKAGE_VENDOR "Tolvan")
set(CPACK_PACKAGE_CONTACT "Tolvan developers <tolvan@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-screen terminal client for Mumble voice chat")
set(CPACK_PACKAGE_DESCRIPTION "Tolvan connects to a Mumble server over TLS, shows its channel tree, a chat
log, a status line and an input line, sends voice with push-to-talk and plays
every speaker through OpenAL. A command FIFO and a notification command let
other programs drive and watch it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Only the program, its page and its documentation: the libraries are static
# and the test programs are not installed.
set(CPACK_GENERATOR DEB)
include(CPack)
