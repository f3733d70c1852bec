# Installation: the programs, a sample settings file, a systemd unit and its
# working folder; and the Debian package made of them with CPack.
#
#   cmake --install build [--prefix /usr/local]
#   (cd build && cpack -G DEB)       # packages/tarnwick_<version>_<arch>.deb
#
# With the prefix /usr (the package's) the settings go to /etc/tarnwick;
# with any other prefix to <prefix>/etc/tarnwick. The unit points the program
# at the settings folder with -config and runs it, as a user systemd makes up
# at start, in its state folder /var/lib/tarnwick, which systemd creates and
# hands to that user (whatever the prefix), so log files land in its logs/.

if(TARGET tarnwick-render)
  install(TARGETS tarnwick-render RUNTIME DESTINATION bin)
endif()

install(CODE "set(TW_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\nset(TW_BINARY_DIR \"${CMAKE_BINARY_DIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-layout.cmake)

# The Debian package. Its dependencies are worked out by dpkg-shlibdeps from
# the libraries the programs link to.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "tarnwick")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Forwards an IoT platform's real-time device data to outside MQTT brokers")
# The package's version is the program's (tarnwick/version.h), with "~" in
# place of "-" so that a pre-release (1.0.7~beta1) sorts before 1.0.7.
file(STRINGS ${PROJECT_SOURCE_DIR}/tarnwick/version.h _tw_version_line REGEX "VERSION = \"[^\"]+\"")
string(REGEX REPLACE ".*VERSION = \"([^\"]+)\".*" "\\1" _tw_version "${_tw_version_line}")
if(NOT _tw_version MATCHES "^[0-9]")
  message(FATAL_ERROR "No program version found in tarnwick/version.h")
endif()
string(REPLACE "-" "~" CPACK_PACKAGE_VERSION "${_tw_version}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The layout script needs the final prefix at install time; DESTDIR keeps the
# staging folder out of it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tarnwick maintainers <maintainers@tarnwick.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The settings file is the administrator's once installed.
file(WRITE ${CMAKE_BINARY_DIR}/install-staging/conffiles "/etc/tarnwick/config.ini\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/install-staging/conffiles)
include(CPack)
