# Install rules: the assembled Tavro.app exactly as the build tree lays it out, plus
# what a desktop needs to show the product (its .desktop entries and icons).
#
#   cmake --install build/release                      # /opt/tavro/Tavro.app, /usr/local/share/...
#   cmake --install build/release --prefix ~/.local    # with -DTAVRO_INSTALL_APP_DIR=Tavro.app
#
# Included once from the top-level CMakeLists.txt after every folder, so that all
# targets placed into the bundle exist.
include(GNUInstallDirs)

set(TAVRO_INSTALL_APP_DIR "/opt/tavro/Tavro.app" CACHE STRING
  "Where the bundle is installed: absolute, or relative to CMAKE_INSTALL_PREFIX")
set(TAVRO_INSTALL_NODE "" CACHE FILEPATH
  "Node.js that the installed Helpers/node links to; empty: the node found on PATH when installing")
# The desktop entries and icons of the product; other pieces of the product add theirs here.
set(TAVRO_DESKTOP_SOURCE_DIR "${PROJECT_SOURCE_DIR}/bundle/desktop")
# The package's own name, for its documentation folder.
set(TAVRO_PACKAGE_NAME "tavro")

# The bundle's directory as install() destinations take it (relative stays relative,
# so that --prefix and CPack's staging apply).
set(_app "${TAVRO_INSTALL_APP_DIR}")

# Every executable target whose output lands inside the assembled bundle: installed by
# install(TARGETS), so it is stripped for the package and gets mode 0755, at the same
# place relative to Tavro.app as in the build tree.
tavro_targets_below("${PROJECT_SOURCE_DIR}" _tavro_targets)
set(TAVRO_BUNDLE_EXECUTABLES "")
foreach(t IN LISTS _tavro_targets)
  get_target_property(type ${t} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    continue()
  endif()
  get_target_property(where ${t} RUNTIME_OUTPUT_DIRECTORY)
  if(where)
    cmake_path(IS_PREFIX TAVRO_APP_DIR "${where}" NORMALIZE in_bundle)
    if(in_bundle)
      list(APPEND TAVRO_BUNDLE_EXECUTABLES ${t})
    endif()
  endif()
endforeach()

set(_excluded "")
set(TAVRO_INSTALLED_EXECUTABLES "")
foreach(t IN LISTS TAVRO_BUNDLE_EXECUTABLES)
  get_target_property(where ${t} RUNTIME_OUTPUT_DIRECTORY)
  file(RELATIVE_PATH inside "${TAVRO_APP_DIR}" "${where}")
  get_target_property(name ${t} OUTPUT_NAME)
  if(NOT name)
    set(name ${t})
  endif()
  install(TARGETS ${t} RUNTIME DESTINATION "${_app}/${inside}"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" quoted "/${inside}/${name}")
  list(APPEND _excluded REGEX "${quoted}$" EXCLUDE)
  list(APPEND TAVRO_INSTALLED_EXECUTABLES "${inside}/${name}")
endforeach()

# The rest of the bundle is data (property lists, scripts that node reads), 0644,
# copied from the assembled bundle so that the installed layout cannot drift from the
# one that runs and is tested. Helpers/node is made afresh below.
install(DIRECTORY "${TAVRO_APP_DIR}/" DESTINATION "${_app}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  REGEX "/Contents/Helpers/node$" EXCLUDE
  ${_excluded})

# What desktops read, from bundle/desktop/: each file is installed under its own name
# with the organisation's prefix in front (Tavro.desktop.in gives com.tavro.Tavro.desktop),
# as the bundle's launch-agent definition is.
#  - *.desktop.in: desktop entries made when installing, since their Exec line names
#    the installed bundle (see cmake/InstallTimeParts.cmake for what they may use);
#  - *.desktop: entries installed as they are;
#  - icons/<theme>/<size>/apps/<name>: icons, under share/icons/ in the same layout.
file(GLOB TAVRO_DESKTOP_TEMPLATES CONFIGURE_DEPENDS "${TAVRO_DESKTOP_SOURCE_DIR}/*.desktop.in")
file(GLOB TAVRO_DESKTOP_FILES CONFIGURE_DEPENDS "${TAVRO_DESKTOP_SOURCE_DIR}/*.desktop")
foreach(entry IN LISTS TAVRO_DESKTOP_FILES)
  get_filename_component(name "${entry}" NAME)
  install(FILES "${entry}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
    RENAME "${TAVRO_ORG_PREFIX}.${name}")
endforeach()
file(GLOB_RECURSE TAVRO_DESKTOP_ICONS CONFIGURE_DEPENDS "${TAVRO_DESKTOP_SOURCE_DIR}/icons/*")
foreach(icon IN LISTS TAVRO_DESKTOP_ICONS)
  file(RELATIVE_PATH inside "${TAVRO_DESKTOP_SOURCE_DIR}/icons" "${icon}")
  get_filename_component(folder "${inside}" DIRECTORY)
  get_filename_component(name "${inside}" NAME)
  install(FILES "${icon}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/${folder}"
    RENAME "${TAVRO_ORG_PREFIX}.${name}")
endforeach()

# Helpers/node and the desktop entries depend on the machine and the place the bundle
# is installed to, so they are made when installing.
install(CODE "
  set(TAVRO_INSTALL_APP_DIR [==[${TAVRO_INSTALL_APP_DIR}]==])
  set(TAVRO_INSTALL_APPLICATIONS_DIR [==[${CMAKE_INSTALL_DATADIR}/applications]==])
  set(TAVRO_CONFIGURED_NODE [==[${TAVRO_INSTALL_NODE}]==])
  set(TAVRO_DESKTOP_TEMPLATES [==[${TAVRO_DESKTOP_TEMPLATES}]==])
  set(TAVRO_INSTALL_STAGING [==[${CMAKE_BINARY_DIR}/install-staging]==])
  set(TAVRO_ORG_PREFIX [==[${TAVRO_ORG_PREFIX}]==])
  set(TAVRO_INSTALLED_EXECUTABLES [==[${TAVRO_INSTALLED_EXECUTABLES}]==])
  set(TAVRO_STRIP [==[${CMAKE_STRIP}]==])
")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallTimeParts.cmake")
