# SPDX-License-Identifier: Apache-2.0
# Debian package: `cpack` in a build directory writes
# tidewhirl-server_<version>-1_<arch>.deb.
#
# Besides everything `cmake --install` installs (under /usr here), the
# package carries two system files that a plain install leaves to the
# operator: the systemd unit and /etc/tidewhirl/tidewhirl.toml, a conffile;
# and the Debian copyright file beside the documentation.
# They belong to the component `system`, which only the package installs.
# No maintainer scripts: installing neither enables nor starts the service.

set(TIDEWHIRL_PACKAGE_PREFIX /usr)
set(package_staging ${PROJECT_BINARY_DIR}/package)

# Replaces `from` by `to` in `text`, failing when `from` is not there, so
# that an edited example cannot silently drop out of the package's files.
function(tidewhirl_replace_once text_var from to)
  string(FIND "${${text_var}}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "packaging: `${from}` not found; update cmake/DebianPackage.cmake")
  endif()
  string(REPLACE "${from}" "${to}" replaced "${${text_var}}")
  set(${text_var} "${replaced}" PARENT_SCOPE)
endfunction()

# The configuration: the example, with the translator socket under /run
# (the unit's private /tmp hides the host's) and marked as the line to edit.
file(READ ${PROJECT_SOURCE_DIR}/examples/tidewhirl.toml packaged_config)
tidewhirl_replace_once(packaged_config
  "ipc_socket_path = \"/tmp/tidewhirl-translator.sock\""
  "# CHANGE THIS to the socket your translator listens on. The service has a
# private /tmp, so the socket must live elsewhere, such as under /run.
ipc_socket_path = \"/run/tidewhirl/translator.sock\"")
file(CONFIGURE OUTPUT ${package_staging}/tidewhirl.toml CONTENT "${packaged_config}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/examples/tidewhirl.toml ${PROJECT_SOURCE_DIR}/examples/tidewhirl.service)

# The unit, pointing at the packaged program and documentation.
file(READ ${PROJECT_SOURCE_DIR}/examples/tidewhirl.service packaged_unit)
tidewhirl_replace_once(packaged_unit
  "# Install as /etc/systemd/system/tidewhirl.service, put the configuration in
# /etc/tidewhirl/tidewhirl.toml (readable by all: the service runs as a
# dynamic user), then:"
  "# Installed by the tidewhirl-server package, which neither enables nor
# starts it. Edit /etc/tidewhirl/tidewhirl.toml (keep it readable by all: the
# service runs as a dynamic user), then:")
tidewhirl_replace_once(packaged_unit "/usr/local/bin/tidewhirl-server" "${TIDEWHIRL_PACKAGE_PREFIX}/bin/tidewhirl-server")
tidewhirl_replace_once(packaged_unit "file:///usr/local/share/doc/tidewhirl-server/README.md"
  "file://${TIDEWHIRL_PACKAGE_PREFIX}/share/doc/tidewhirl-server/README.md")
file(CONFIGURE OUTPUT ${package_staging}/tidewhirl.service CONTENT "${packaged_unit}" @ONLY)

install(FILES ${package_staging}/tidewhirl.toml DESTINATION /etc/tidewhirl
  COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${package_staging}/tidewhirl.service DESTINATION /lib/systemd/system
  COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION ${TIDEWHIRL_PACKAGE_PREFIX}/share/doc/tidewhirl-server
  COMPONENT system EXCLUDE_FROM_ALL)
file(CONFIGURE OUTPUT ${package_staging}/conffiles CONTENT "/etc/tidewhirl/tidewhirl.toml\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewhirl-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tidewhirl-server maintainers <tidewhirl-server@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live account events fanned out over WebSocket")
set(CPACK_PACKAGE_DESCRIPTION
  "tidewhirl-server reads account events from a translator process over a Unix socket and sends them to many WebSocket subscribers, as JSON text or as zstd frames made with a built-in dictionary. It answers /health and /metrics (Prometheus). Includes the translator simulator tidewhirl-feed, the subscriber client tidewhirl-tail, a systemd unit (not enabled), Prometheus alert rules and a Grafana dashboard.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${TIDEWHIRL_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
# The default component (programs, dictionary, documentation) and the
# system files.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};system;/")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_staging}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
