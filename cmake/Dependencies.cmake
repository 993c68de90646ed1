# Every library the project links, found once here and used by its target name in
# the folders (PkgConfig::PLIST, PkgConfig::SYSTEMD, ...). Missing ones fail the
# configuration, naming the Debian package of scripts/packages.txt that brings them.
#
# Included from the top-level CMakeLists.txt after include(CTest), so that the test
# and benchmark frameworks are looked for only where tests and benchmarks are built.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# What the shipped programs link (the fuzz targets compile some of the same sources).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)            # libcurl4-openssl-dev
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)      # libplist-dev
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)      # libseccomp-dev
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)      # libsystemd-dev
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)  # liburiparser-dev
# libcurl's own TLS library, which the session asks whether a connection closed cleanly.
find_package(OpenSSL REQUIRED)                                      # libssl-dev
find_package(nlohmann_json REQUIRED)                                # nlohmann-json3-dev

if(BUILD_TESTING)
  find_package(GTest REQUIRED)    # libgtest-dev, libgmock-dev
  include(GoogleTest)
  # The PNG files of the artwork tests and benchmark.
  find_package(ZLIB REQUIRED)     # zlib1g-dev
  if(TAVRO_BENCHMARKS)
    find_package(benchmark REQUIRED)  # libbenchmark-dev
  endif()
endif()
