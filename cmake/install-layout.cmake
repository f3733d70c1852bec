# Runs at install time (cmake --install, or cpack staging the package), when
# CMAKE_INSTALL_PREFIX is the prefix the files will finally live under: the
# settings folder and the systemd unit depend on it.
# TW_SOURCE_DIR and TW_BINARY_DIR are set by the install rule that runs this
# script.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
  set(TW_ETC_DIR "/etc/tarnwick")
else()
  set(TW_ETC_DIR "${_prefix}/etc/tarnwick")
endif()
set(TW_BIN_DIR "${_prefix}/bin")
set(_unit_dir "${_prefix}/lib/systemd/system")
# Folders made here are searchable by others whatever the umask: the
# service's user must reach the settings.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The sample settings, readable by the service's user (a user made up at
# start, in no group of the file's); an existing file, possibly edited, is
# kept.
if(EXISTS "$ENV{DESTDIR}${TW_ETC_DIR}/config.ini")
  message(STATUS "Keeping: $ENV{DESTDIR}${TW_ETC_DIR}/config.ini")
else()
  file(INSTALL DESTINATION "${TW_ETC_DIR}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${TW_SOURCE_DIR}/etc/config.ini")
endif()

set(_unit "${TW_BINARY_DIR}/install-staging/tarnwick.service")
configure_file("${TW_SOURCE_DIR}/cmake/tarnwick.service.in" "${_unit}" @ONLY)
file(INSTALL DESTINATION "${_unit_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${_unit}")

# No working folder is installed: systemd creates /var/lib/tarnwick
# (StateDirectory=) for the user it runs the service as. A folder shipped
# there would be moved away by systemd on the first start, behind the
# package manager's back.
