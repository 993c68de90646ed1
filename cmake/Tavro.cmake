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

# tavro_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest executable registered as one CTest test. Label "nosan" keeps a
# test out of the sanitizer runs; "bench" marks a benchmark, which only `./dev bench` runs.
function(tavro_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tavro_test_fixtures GTest::gtest GTest::gmock GTest::gtest_main tavro_options)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
