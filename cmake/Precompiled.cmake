# Precompiled headers for the heavy library headers (asio, nlohmann/json, GoogleTest)
# and the standard headers most files include. Two kinds, each compiled once and
# reused by every target of its kind (REUSE_FROM): one for the static libraries,
# one for the test executables (the flags differ: -fPIC against -fPIE).
#
# The precompiled header is only a faster way to read the same headers: every file
# still includes what it uses, and GCC refuses a header compiled with other settings
# (-Winvalid-pch, an error with -Werror), so a mismatch fails the build instead of
# going unseen. The debug and asan presets turn them on: unoptimised, they only read
# faster. Optimised, GCC 12 reports libstdc++'s own -Warray-bounds false positives
# through a precompiled header (it keeps them quiet in a text include), so the tsan
# (-O1), release and fuzz builds go without. -DTAVRO_PCH=OFF also shows that no file
# leans on a header it does not include.
option(TAVRO_PCH "Precompile the heavy library headers (asio, nlohmann/json, GoogleTest)" OFF)

if(TAVRO_PCH)
  # The asio configuration of tavro_async on every C++ file, so that one precompiled
  # asio fits all of them; asio is the only reader of these macros.
  add_compile_definitions(
    "$<$<COMPILE_LANGUAGE:CXX>:ASIO_STANDALONE;ASIO_NO_DEPRECATED;ASIO_DISABLE_STD_ALIGNED_ALLOC>")
endif()

set(_tavro_pch_std
  <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <system_error> <thread> <utility> <vector>)
set(_tavro_pch_asio
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/executor_work_guard.hpp> <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>)

# Whether a target takes the project's options (and so the flags the hosts have).
function(_tavro_pch_links target library result)
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(libs AND "${library}" IN_LIST libs)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Whether a target reaches asio, i.e. links tavro_async directly or through others.
function(_tavro_pch_uses_asio target result)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current STREQUAL "tavro_async")
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${current} LINK_LIBRARIES)
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endif()
    get_target_property(libs ${current} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND queue ${libs})
    endif()
  endwhile()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

function(_tavro_pch_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tavro_pch_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A file that includes a kernel header (<linux/tcp.h> and the like) can clash with the
# libc networking headers that asio brings in, so it is compiled without the
# precompiled headers.
function(_tavro_pch_skip_kernel_headers target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    file(STRINGS "${path}" kernel REGEX "^#include <linux/")
    if(kernel)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Called once every folder is added: gives each C++ target that links tavro_options
# the precompiled headers of its kind.
function(tavro_use_precompiled_headers)
  if(NOT TAVRO_PCH)
    return()
  endif()
  _tavro_pch_targets("${PROJECT_SOURCE_DIR}" targets)

  add_library(tavro_pch_library STATIC "${PROJECT_SOURCE_DIR}/cmake/pch/Host.cpp")
  target_link_libraries(tavro_pch_library PRIVATE tavro_options nlohmann_json::nlohmann_json)
  target_precompile_headers(tavro_pch_library PRIVATE
    ${_tavro_pch_std} ${_tavro_pch_asio} <nlohmann/json.hpp>)

  if(BUILD_TESTING)
    add_executable(tavro_pch_test "${PROJECT_SOURCE_DIR}/cmake/pch/TestHost.cpp")
    target_link_libraries(tavro_pch_test PRIVATE tavro_options nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(tavro_pch_test PRIVATE
      ${_tavro_pch_std} ${_tavro_pch_asio} <nlohmann/json.hpp> <gtest/gtest.h>)
  endif()

  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    _tavro_pch_links(${target} tavro_options options)
    if(NOT options)
      continue()
    endif()
    _tavro_pch_skip_kernel_headers(${target})
    if(type STREQUAL "STATIC_LIBRARY")
      # A library without asio reads its few headers faster than it loads them all.
      _tavro_pch_uses_asio(${target} asio)
      if(asio)
        target_precompile_headers(${target} REUSE_FROM tavro_pch_library)
      endif()
    elseif(type STREQUAL "EXECUTABLE" AND BUILD_TESTING)
      _tavro_pch_links(${target} GTest::gtest tests)
      if(tests)
        target_precompile_headers(${target} REUSE_FROM tavro_pch_test)
      endif()
    endif()
  endforeach()
endfunction()
