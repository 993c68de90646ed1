# Runs inside `cmake --install` (and CPack's install step), after the bundle's files:
# the parts of the installed product that depend on where it is installed and on
# which machine. Set by cmake/Install.cmake: TAVRO_INSTALL_APP_DIR,
# TAVRO_INSTALL_APPLICATIONS_DIR, TAVRO_CONFIGURED_NODE, TAVRO_DESKTOP_TEMPLATES,
# TAVRO_INSTALL_STAGING, TAVRO_ORG_PREFIX, TAVRO_INSTALLED_EXECUTABLES (relative to
# the bundle), TAVRO_STRIP. CPack may set TAVRO_PACKAGE_NODE.

set(app "${TAVRO_INSTALL_APP_DIR}")
if(NOT IS_ABSOLUTE "${app}")
  set(app "${CMAKE_INSTALL_PREFIX}/${app}")
endif()
set(applications "${TAVRO_INSTALL_APPLICATIONS_DIR}")
if(NOT IS_ABSOLUTE "${applications}")
  set(applications "${CMAKE_INSTALL_PREFIX}/${applications}")
endif()
file(MAKE_DIRECTORY "${TAVRO_INSTALL_STAGING}/applications")

# A stripped install (install/strip, the package) also drops the compiler's .comment
# and .note sections, as Debian's own packages do.
if(CMAKE_INSTALL_DO_STRIP AND TAVRO_STRIP)
  foreach(executable IN LISTS TAVRO_INSTALLED_EXECUTABLES)
    execute_process(COMMAND "${TAVRO_STRIP}" --remove-section=.comment --remove-section=.note
      "$ENV{DESTDIR}${app}/${executable}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

# Helpers/node links to the Node.js of the machine the bundle is installed on: the
# configured one, the one the package depends on, or the one on PATH now (the build
# machine's may live elsewhere).
set(node "${TAVRO_CONFIGURED_NODE}")
if(DEFINED TAVRO_PACKAGE_NODE)
  set(node "${TAVRO_PACKAGE_NODE}")
endif()
if(NOT node)
  unset(found_node)
  find_program(found_node NAMES node nodejs NO_CACHE)
  if(found_node)
    set(node "${found_node}")
  endif()
endif()
if(NOT node)
  message(FATAL_ERROR "No Node.js for Contents/Helpers/node: install the nodejs package, "
                      "or configure with -DTAVRO_INSTALL_NODE=/path/to/node")
endif()
file(REMOVE "${TAVRO_INSTALL_STAGING}/node")
file(CREATE_LINK "${node}" "${TAVRO_INSTALL_STAGING}/node" SYMBOLIC)
file(INSTALL DESTINATION "${app}/Contents/Helpers" TYPE FILE FILES "${TAVRO_INSTALL_STAGING}/node")

# What templates may use: @TAVRO_ORG_PREFIX@, and @TAVRO_EXEC_CONTENTS@, the installed
# Contents folder escaped for use inside a double-quoted Exec argument: the entry
# format escapes ", `, $ and \ there with a backslash, the value's own escaping then
# doubles every backslash, and % is written %%.
set(exec "${app}/Contents")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REGEX REPLACE "([\"`$])" "\\\\\\1" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(TAVRO_EXEC_CONTENTS "${exec}")

foreach(template IN LISTS TAVRO_DESKTOP_TEMPLATES)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(made "${TAVRO_INSTALL_STAGING}/applications/${TAVRO_ORG_PREFIX}.${name}")
  configure_file("${template}" "${made}" @ONLY)
  file(INSTALL DESTINATION "${applications}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${made}")
endforeach()
