# Every dependency comes from Debian's packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
# fmt is used header-only. With VARNOLT_STATIC_RUNTIME the small libraries
# that Debian also ships as archives are linked in, which spares the dynamic
# linker loading them at a command's start; by default they are shared, so
# that a fix in them reaches varnolt with their own package's update.
if(VARNOLT_STATIC_RUNTIME)
  set_target_properties(pugixml::pugixml PROPERTIES INTERFACE_LINK_LIBRARIES pugixml::static)
  find_library(utf8proc_archive NAMES libutf8proc.a HINTS ${utf8proc_LIBRARY_DIRS} NO_CACHE)
  if(utf8proc_archive)
    set_target_properties(PkgConfig::utf8proc PROPERTIES INTERFACE_LINK_LIBRARIES ${utf8proc_archive})
  endif()
endif()
pkg_check_modules(httplib REQUIRED IMPORTED_TARGET cpp-httplib)
# The command line's config file, read with toml++ compiled into the one
# source that uses it (its shared library is one more object to load at
# every start, for a file only the service commands read).
pkg_check_modules(tomlplusplus REQUIRED tomlplusplus)
# Beast and Asio, header-only, for varnolt-sim's server.
find_package(Boost 1.74 REQUIRED)
# tests/support, which the benchmarks use too, needs GoogleTest and OpenSSL.
if(VARNOLT_TESTS OR VARNOLT_BENCH)
  find_package(GTest REQUIRED)
  # The tests make their TLS certificates themselves.
  find_package(OpenSSL REQUIRED)
  include(GoogleTest)
endif()
if(VARNOLT_BENCH)
  find_package(benchmark REQUIRED)
endif()
