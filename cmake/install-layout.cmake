# Runs at install time (cmake --install, or cpack staging the package), when
# CMAKE_INSTALL_PREFIX is the prefix the files will finally live under: the
# settings folder, the systemd unit and the working folder depend on it.
# TW_SOURCE_DIR and TW_BINARY_DIR are set by the install rule that runs this
# script.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
  set(TW_ETC_DIR "/etc/tarnwick")
  set(TW_STATE_DIR "/var/lib/tarnwick")
else()
  set(TW_ETC_DIR "${_prefix}/etc/tarnwick")
  set(TW_STATE_DIR "${_prefix}/var/lib/tarnwick")
endif()
set(TW_BIN_DIR "${_prefix}/bin")
set(_unit_dir "${_prefix}/lib/systemd/system")

# The sample settings; an existing file, possibly edited, is kept.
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

# The working folder, where logs/ is created.
get_filename_component(_state_parent "${TW_STATE_DIR}" DIRECTORY)
file(INSTALL DESTINATION "${_state_parent}" TYPE DIRECTORY
     DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     FILES "${TW_BINARY_DIR}/install-staging/tarnwick")
