# Every library the project links, by its target name (PkgConfig::PLIST,
# PkgConfig::SYSTEMD, ...), each found once for the whole build. A missing one stops
# the configuration, naming the Debian package of scripts/packages.txt that brings it.
#
# The portable libraries, which every system's build uses, are found here. Those
# behind a Linux implementation are only declared here: they are found when a Linux
# build's folder names them (tavro_platform_sources(... LINUX_LIBRARIES ...) or
# tavro_linux_libraries, cmake/Tavro.cmake), so that another system's build never
# looks for them.
#
# Included from the top-level CMakeLists.txt after include(CTest), so that the test
# and benchmark frameworks are looked for only where tests and benchmarks are built.

find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config "
                      "(./dev setup installs what scripts/packages.txt lists)")
endif()
find_package(Threads REQUIRED)  # the C library's

# tavro_library(<target> PKG_CONFIG <module> | PACKAGE <name>  DEBIAN <package>)
# How <target> is found (a pkg-config module, or a CMake package), and the Debian
# package that brings it.
function(tavro_library target)
  set_property(GLOBAL PROPERTY "TAVRO_LIBRARY:${target}" "${ARGN}")
endfunction()

# tavro_find(<name>...)
# Finds each declared library among <name>s that is not known yet, as a target of
# the whole build. Other names (the project's targets, dl, util, generator
# expressions, scope keywords) are left as they are.
function(tavro_find)
  foreach(target IN LISTS ARGN)
    get_property(declared GLOBAL PROPERTY "TAVRO_LIBRARY:${target}" SET)
    if(NOT declared OR TARGET "${target}")
      continue()
    endif()
    get_property(how GLOBAL PROPERTY "TAVRO_LIBRARY:${target}")
    cmake_parse_arguments(L "" "PKG_CONFIG;PACKAGE;DEBIAN" "" ${how})
    if(L_PKG_CONFIG)
      string(REGEX REPLACE "^PkgConfig::" "" prefix "${target}")
      pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${L_PKG_CONFIG})
      set(what "${L_PKG_CONFIG} (pkg-config)")
    else()
      set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
      find_package(${L_PACKAGE} QUIET)
      set(what "${L_PACKAGE} (CMake package)")
    endif()
    if(NOT TARGET "${target}")
      message(FATAL_ERROR "${what} not found for ${target}: install the Debian package "
                          "${L_DEBIAN} (./dev setup installs what scripts/packages.txt lists)")
    endif()
    message(STATUS "Found ${target} (${L_DEBIAN})")
  endforeach()
endfunction()

# Portable: what the shipped programs link on every system (the fuzz targets compile
# some of the same sources). asio is header-only and needs no search.
tavro_library(PkgConfig::PLIST PKG_CONFIG libplist-2.0 DEBIAN libplist-dev)
tavro_library(PkgConfig::URIPARSER PKG_CONFIG liburiparser DEBIAN liburiparser-dev)
tavro_library(nlohmann_json::nlohmann_json PACKAGE nlohmann_json DEBIAN nlohmann-json3-dev)
tavro_find(PkgConfig::PLIST PkgConfig::URIPARSER nlohmann_json::nlohmann_json)

# Behind the Linux implementations; found when a Linux build names them.
tavro_library(PkgConfig::SYSTEMD PKG_CONFIG libsystemd DEBIAN libsystemd-dev)
tavro_library(PkgConfig::SECCOMP PKG_CONFIG libseccomp DEBIAN libseccomp-dev)
tavro_library(PkgConfig::CURL PKG_CONFIG libcurl DEBIAN libcurl4-openssl-dev)
# libcurl's own TLS library, which the session asks whether a connection closed
# cleanly; the tests' loopback server links it too.
tavro_library(OpenSSL::SSL PACKAGE OpenSSL DEBIAN libssl-dev)
tavro_library(OpenSSL::Crypto PACKAGE OpenSSL DEBIAN libssl-dev)

# The tests' and benchmarks' own.
tavro_library(GTest::gtest PACKAGE GTest DEBIAN "libgtest-dev and libgmock-dev")
tavro_library(ZLIB::ZLIB PACKAGE ZLIB DEBIAN zlib1g-dev)
tavro_library(benchmark::benchmark PACKAGE benchmark DEBIAN libbenchmark-dev)
if(BUILD_TESTING)
  tavro_find(GTest::gtest)
  include(GoogleTest)
  # The loopback HTTPS server of the tests (TLS through OpenSSL) and the PNG files of
  # the artwork tests and benchmark.
  tavro_find(OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
  if(TAVRO_BENCHMARKS)
    tavro_find(benchmark::benchmark)
  endif()
endif()
