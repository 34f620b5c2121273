# cpack -G DEB (in the build directory): Debian packages of what
# cmake --install installs, split as a distribution splits them:
#   varnolt      the programs, their man pages and completion scripts (and
#                the versioned shared libraries of a BUILD_SHARED_LIBS=ON
#                build), the Runtime component;
#   varnolt-dev  the headers, the libraries to link with, the CMake package
#                and varnolt.pc, the Development component.
# The programs' dependencies are read from the libraries they link by
# dpkg-shlibdeps (dpkg-dev, and file to find them), so they name the
# packages, and versions, the build machine had.
set(VARNOLT_MAINTAINER "The varnolt developers" CACHE STRING
  "The Maintainer of the Debian packages cpack builds")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnolt)
set(CPACK_PACKAGE_VENDOR "The varnolt developers")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
# varnolt_0.1.0_amd64.deb and varnolt-dev_0.1.0_amd64.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNOLT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Where Debian's zsh looks for a package's completion.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLayout.cmake)

# Each package's description starts with its own summary line, which the
# package-wide CPACK_PACKAGE_DESCRIPTION_SUMMARY, left unset, would precede.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME varnolt)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "command line client for remote pinning services
varnolt adds, lists, replaces and removes the pins of a remote pinning
service, an HTTP JSON API reached with a bearer key, keeps services by
name, and exports, imports and copies pins between services.
varnolt-sim is a local, in-memory pinning service for trying it and for
tests.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME varnolt-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "C++23 client library for remote pinning services
The varnolt libraries: the pinning client, its transport on libcurl,
content identifiers, multiaddresses and logging, with their headers, a
CMake package (find_package(varnolt CONFIG)) and varnolt.pc.")
if(BUILD_SHARED_LIBS)
  # The libraries themselves are in varnolt, whose shlibs file tells
  # dpkg-shlibdeps which package a program linked with them needs.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "varnolt (= ${PROJECT_VERSION})")
else()
  # Static libraries: a program linked with them links what they use, and
  # the CMake package finds those packages (fmt only for its target).
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libcurl4-openssl-dev | libcurl-dev, libpugixml-dev, libutf8proc-dev, libfmt-dev, pkg-config")
endif()

include(CPack)
