# Shared build settings of the project's targets.

# The assembled application bundle, laid out as it ships.
set(TAVRO_APP_DIR "${CMAKE_BINARY_DIR}/Tavro.app")
set(TAVRO_CONTENTS_DIR "${TAVRO_APP_DIR}/Contents")
# The organisation's reverse-DNS prefix, defined here once; code sees it as TAVRO_ORG_PREFIX.
set(TAVRO_ORG_PREFIX "com.tavro")

# Warnings (and sanitizers) for C++ targets; the launcher takes only the warnings.
add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
if(TAVRO_WERROR)
  target_compile_options(tavro_warnings INTERFACE -Werror)
endif()

add_library(tavro_options INTERFACE)
target_link_libraries(tavro_options INTERFACE tavro_warnings)
target_compile_definitions(tavro_options INTERFACE TAVRO_ORG_PREFIX="${TAVRO_ORG_PREFIX}")
if(TAVRO_SANITIZE)
  target_compile_options(tavro_options INTERFACE -fsanitize=${TAVRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tavro_options INTERFACE -fsanitize=${TAVRO_SANITIZE})
endif()

# Include roots: a target reaches the headers of its own folder and of the folders whose
# libraries it links, and no others. Each folder that holds a library has a root of its
# own in the build tree, build/<preset>/include/<folder with + for />/, which holds only
# <folder> as a link to the source folder, so that every include keeps its
# "platform/<facility>/<Header>.h" form. (The source tree itself is never an include
# directory of a library: it would let every linker of one library reach all of them.)
# __FILE__ names a header through the link as it names the source file:
# relative to the root.
function(_tavro_folder_root out)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "+" key "${folder}")
  set(root "${PROJECT_BINARY_DIR}/include/${key}")
  get_filename_component(parent "${root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(REMOVE "${root}/${folder}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${folder}" SYMBOLIC)
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# tavro_targets_below(<dir> <out>)
# Every target defined in <dir> and the folders below it, folder by folder.
function(tavro_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tavro_targets_below("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# tavro_folder_headers(<target>...)
# The headers of the current folder, for each <target> and for whatever links it.
function(tavro_folder_headers)
  _tavro_folder_root(root)
  foreach(target IN LISTS ARGN)
    target_include_directories(${target} PUBLIC "${root}")
    target_compile_options(${target} PUBLIC "-fmacro-prefix-map=${root}/=")
  endforeach()
endfunction()

# tavro_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#                [TIMEOUT <s>] [EXCLUDE <gtest filter>] [FIXTURES_REQUIRED <fixture>]
#                [DEFINITIONS <definitions...>] [DEPENDS <targets...>])
# One GoogleTest executable, each of its cases a CTest test of its own named
# <name>.<Suite>.<Case>, so that `ctest -R <name>` still selects the whole executable
# and `ctest -R <name>.<Suite>.<Case>` one case. TIMEOUT (default 300 s), LABELS and
# FIXTURES_REQUIRED apply to every case; EXCLUDE (a --gtest_filter pattern) leaves
# cases out. Label "nosan" keeps a test out of the sanitizer builds and runs; "soak"
# marks a long loop, started first; "bench" marks a benchmark, which only
# `./dev bench` runs. DEFINITIONS are its compile definitions, DEPENDS what must be
# built before it (the programs it starts). A source named *_linux is a Linux
# build's only: on another system it is left out, and a test left without a source
# is not added at all (its definitions and dependencies with it).
function(tavro_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;EXCLUDE;FIXTURES_REQUIRED"
    "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER T_SOURCES EXCLUDE REGEX "_linux\\.[a-z]+$")
    if(NOT T_SOURCES)
      return()
    endif()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tavro_test_fixtures GTest::gtest GTest::gmock GTest::gtest_main tavro_options)
  # A test reaches the headers of its own folder (its testing/ helpers included).
  _tavro_folder_root(root)
  target_include_directories(${T_NAME} PRIVATE "${root}")
  target_compile_options(${T_NAME} PRIVATE "-fmacro-prefix-map=${root}/=")
  if(T_DEFINITIONS)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  # A sanitizer build runs no "nosan" test, so it need not build one either.
  if(TAVRO_SANITIZE AND "nosan" IN_LIST T_LABELS)
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(options "")
  if(T_EXCLUDE)
    list(APPEND options TEST_FILTER "-${T_EXCLUDE}")
  endif()
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURES_REQUIRED)
    list(APPEND properties FIXTURES_REQUIRED ${T_FIXTURES_REQUIRED})
  endif()
  # The cases are listed when the executable is built; a sanitized build on a busy
  # machine can need more than the default 5 s for that.
  gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." ${options} DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_CASES PROPERTIES ${properties})
  # gtest_discover_tests passes its properties on as one flat list, which would split
  # a list of labels; they are set on the listed cases once CTest has read them.
  # A soak loop outlasts every other test: a high COST makes a parallel ctest start it
  # first, so that it runs beside the others rather than alone after them.
  if(T_LABELS)
    set(cost "")
    if("soak" IN_LIST T_LABELS)
      set(cost " COST 100000")
    endif()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    file(WRITE "${script}" "if(${T_NAME}_CASES)
  set_tests_properties(\${${T_NAME}_CASES} PROPERTIES LABELS [==[${T_LABELS}]==]${cost})
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# tavro_platform_sources(<target> LINUX <files...> [LINUX_LIBRARIES <libraries...>]
#                        [MACOS <files...>] [MACOS_LIBRARIES <libraries...>])
# Adds to <target> the files of this system's implementation of the facility in the
# current folder of platform/, and links the libraries that implementation needs
# (as target_link_libraries takes them, scope keywords included; those declared in
# cmake/Dependencies.cmake are found first): the *_linux files and LINUX_LIBRARIES
# on Linux, the *_mac files and MACOS_LIBRARIES (when given) on macOS. Any other
# system stops the configuration, naming the facility, rather than building a
# library without its implementation.
function(tavro_platform_sources target)
  cmake_parse_arguments(P "" "" "LINUX;LINUX_LIBRARIES;MACOS;MACOS_LIBRARIES" ${ARGN})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_sources(${target} PRIVATE ${P_LINUX})
    set(libraries ${P_LINUX_LIBRARIES})
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND P_MACOS)
    target_sources(${target} PRIVATE ${P_MACOS})
    set(libraries ${P_MACOS_LIBRARIES})
  else()
    file(RELATIVE_PATH facility "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    message(FATAL_ERROR "${facility} (${target}) has no implementation for ${CMAKE_SYSTEM_NAME}")
  endif()
  if(libraries)
    tavro_find(${libraries})
    target_link_libraries(${target} ${libraries})
  endif()
endfunction()

# tavro_linux_libraries(<target> <PUBLIC|PRIVATE|INTERFACE> <libraries...>)
# Links libraries that only a Linux build has (libsystemd, dl, util, ...) to a target
# that is not a facility's implementation: a test, a fixture, a benchmark. Nothing
# on any other system.
function(tavro_linux_libraries target)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    tavro_find(${ARGN})
    target_link_libraries(${target} ${ARGN})
  endif()
endfunction()
