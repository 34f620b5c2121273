# cmake --install: the public headers, every varnolt library with the bundle
# varnolt::varnolt, a CMake package (find_package(varnolt CONFIG)) and the
# pkg-config file varnolt.pc. The programs install themselves
# (cmake/Programs.cmake).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(varnolt_install_libs GLOBAL PROPERTY VARNOLT_LIBRARIES)
# Consumers see the same names as the build: varnolt::cid, not
# varnolt::varnolt_cid.
foreach(lib IN LISTS varnolt_install_libs ITEMS varnolt_varnolt)
  string(REGEX REPLACE "^varnolt_" "" export_name ${lib})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${export_name})
endforeach()

# Each library's headers are the ones its HEADERS list names (see
# varnolt_library): internal headers and test helpers stay in the tree.
# Two components, as a distribution splits them (cmake/Package.cmake):
# Runtime, what the programs need to run (with them, the versioned shared
# libraries of a BUILD_SHARED_LIBS=ON build), and Development, what a
# program built against varnolt needs.
install(TARGETS ${varnolt_install_libs} varnolt_varnolt
  EXPORT varnoltTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(varnolt_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/varnolt)
install(EXPORT varnoltTargets NAMESPACE varnolt:: DESTINATION ${varnolt_cmake_dir}
  COMPONENT Development)
if(BUILD_SHARED_LIBS)
  set(varnolt_static_libraries FALSE)
else()
  set(varnolt_static_libraries TRUE)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/varnoltConfig.cmake.in
  ${PROJECT_BINARY_DIR}/varnoltConfig.cmake
  INSTALL_DESTINATION ${varnolt_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varnoltConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varnoltConfig.cmake
  ${PROJECT_BINARY_DIR}/varnoltConfigVersion.cmake
  DESTINATION ${varnolt_cmake_dir} COMPONENT Development)

# varnolt.pc. The varnolt libraries in link order: a library before the
# ones it uses, so the registration order (each after its dependencies)
# reversed.
set(varnolt_pc_libs "")
foreach(lib IN LISTS varnolt_install_libs)
  set(varnolt_pc_libs "-l${lib} ${varnolt_pc_libs}")
endforeach()
# What the libraries use inside, which no installed header includes:
# Requires.private, so that its Cflags (utf8proc's carry a -D of its own)
# stay out of the caller's compile. Shared libraries carry it themselves.
# Static ones need it at every link, and pkg-config would give it only with
# --static, which also asks for libcurl's own private libraries (TLS, LDAP,
# ...) that Debian ships no archives or link names of: its plain link
# flags, what `pkg-config --libs` prints for it, follow the archives in
# Libs. fmt is used header-only.
set(varnolt_pc_private libcurl pugixml libutf8proc)
list(JOIN varnolt_pc_private " " varnolt_pc_requires_private)
if(NOT BUILD_SHARED_LIBS)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs ${varnolt_pc_private}
    OUTPUT_VARIABLE varnolt_pc_deps_libs OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND varnolt_pc_libs "${varnolt_pc_deps_libs}")
endif()
string(STRIP "${varnolt_pc_libs}" varnolt_pc_libs)
# The headers need C++23 (std::expected), but Cflags sets no -std: the
# caller chooses its standard, as the README says.
# The prefix is found from the file's own place, so that --prefix at install
# time works as well as CMAKE_INSTALL_PREFIX.
file(RELATIVE_PATH varnolt_pc_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" varnolt_pc_up "${varnolt_pc_up}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/varnolt.pc.in ${PROJECT_BINARY_DIR}/varnolt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varnolt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
