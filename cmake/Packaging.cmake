# The Debian package of the installed product, built by CPack from the install rules
# (cmake/Install.cmake):
#
#   cpack --config build/release/CPackConfig.cmake -B build/release/package    (./dev package)
#
# Depends: what dpkg-shlibdeps finds the executables need, nodejs, which
# Helpers/node links to, and the libraries the programs open at run time (which
# shlibdeps cannot see) without which something they do fails: GLib and GIO
# (libglib2.0-0), which read and write autostart entries and open the desktop's
# settings. Recommends: what they open at run time and do without: GTK (the
# prompts fall back to the terminal) and gdk-pixbuf (the notification portal's
# icon goes without its square fit). docs/packaging.md has the table. No
# maintainer scripts: registering the agent for a user is the setup app's work
# at that user's first launch, never the package's.

set(TAVRO_PACKAGE_MAINTAINER "Tavro Packaging <packaging@tavro.com>")
# What the package's nodejs dependency installs; the package's Helpers/node links here
# whatever node the build machine has.
set(TAVRO_PACKAGE_NODE "/usr/bin/node")

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TAVRO_PACKAGE_ARCHITECTURE
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE arch_status)
if(NOT arch_status EQUAL 0 OR NOT TAVRO_PACKAGE_ARCHITECTURE)
  set(TAVRO_PACKAGE_ARCHITECTURE amd64)
endif()

# Each build of a version is a new package revision, so that installing a newer build
# upgrades the older one (the setup app then re-registers the agent for the new build).
if(NOT TAVRO_BUILD_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "TAVRO_BUILD_VERSION '${TAVRO_BUILD_VERSION}' cannot be a Debian revision "
                      "(digits first, then letters, digits, '.', '+' or '~')")
endif()
set(TAVRO_PACKAGE_VERSION "${PROJECT_VERSION}-${TAVRO_BUILD_VERSION}")
set(TAVRO_PACKAGE_FILE "${TAVRO_PACKAGE_NAME}_${TAVRO_PACKAGE_VERSION}_${TAVRO_PACKAGE_ARCHITECTURE}.deb")
# Where ./dev package and the package test put it.
set(TAVRO_PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
set(TAVRO_PACKAGE_PATH "${TAVRO_PACKAGE_DIR}/${TAVRO_PACKAGE_FILE}")

# The documents every Debian package carries in /usr/share/doc/<package>: the
# copyright, and a changelog whose latest entry is this version (compressed without a
# timestamp, as Debian's tools do).
set(TAVRO_PACKAGE_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${TAVRO_PACKAGE_NAME}")
string(TIMESTAMP TAVRO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in"
               "${CMAKE_BINARY_DIR}/package-docs/changelog.Debian" @ONLY)
execute_process(COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/package-docs/changelog.Debian"
  RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip failed on the package's changelog")
endif()
install(FILES "${CMAKE_CURRENT_LIST_DIR}/debian/copyright"
  DESTINATION "${TAVRO_PACKAGE_DOC_DIR}")
# Only in the package: its changelog and what lintian is told about where it installs.
install(CODE "
  if(TAVRO_PACKAGING)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TAVRO_PACKAGE_DOC_DIR}\" TYPE FILE
      FILES [==[${CMAKE_BINARY_DIR}/package-docs/changelog.Debian.gz]==])
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\" TYPE FILE
      RENAME ${TAVRO_PACKAGE_NAME} FILES [==[${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides]==])
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${TAVRO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tavro")
set(CPACK_PACKAGE_CONTACT "${TAVRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "helper programs of the Tavro desktop application")
set(CPACK_PACKAGE_DIRECTORY "${TAVRO_PACKAGE_DIR}")
set(CPACK_DEBIAN_FILE_NAME "${TAVRO_PACKAGE_FILE}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${TAVRO_BUILD_VERSION}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${TAVRO_PACKAGE_ARCHITECTURE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The helper programs of the Tavro desktop application, in its bundle
${TAVRO_INSTALL_APP_DIR}: the setup app that keeps the Tavro Agent Runner
registered as a per-user login item (a systemd user service, or an XDG
autostart entry where no user manager runs), the agent runner's launcher,
and the notification service that attaches downloaded artwork to
notifications.
.
Each user's registration happens when that user first opens Tavro.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The versions of Debian 12, against which what the programs do with each was measured.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs, libglib2.0-0 (>= 2.74)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgtk-3-0 (>= 3.24), libgdk-pixbuf-2.0-0 (>= 2.42)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# The bundle's destination is absolute (/opt/tavro/Tavro.app) and the rest sits under
# /usr, so CPack stages through DESTDIR with the prefix /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# CPack 3.25 counts Helpers/node at the size of the node it links to (about 95 MiB);
# the package's Installed-Size is counted again afterwards as dpkg-gencontrol does.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageInstalledSize.cmake")
set(CPACK_CUSTOM_INSTALL_VARIABLES "TAVRO_PACKAGING=ON" "TAVRO_PACKAGE_NODE=${TAVRO_PACKAGE_NODE}")
# Only what the install rules name: no source package, no other generator's files.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
