# cmake --install: the public headers, every varnolt library with the bundle
# varnolt::varnolt, a CMake package (find_package(varnolt CONFIG)) and the
# pkg-config file varnolt.pc.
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
install(TARGETS ${varnolt_install_libs} varnolt_varnolt
  EXPORT varnoltTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(varnolt_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/varnolt)
install(EXPORT varnoltTargets NAMESPACE varnolt:: DESTINATION ${varnolt_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/varnoltConfig.cmake.in
  ${PROJECT_BINARY_DIR}/varnoltConfig.cmake
  INSTALL_DESTINATION ${varnolt_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varnoltConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varnoltConfig.cmake
  ${PROJECT_BINARY_DIR}/varnoltConfigVersion.cmake
  DESTINATION ${varnolt_cmake_dir})

# Static libraries: a library must come before the ones it uses, so the
# link line is the registration order (each after its dependencies)
# reversed.
set(varnolt_pc_libs "")
foreach(lib IN LISTS varnolt_install_libs)
  set(varnolt_pc_libs "-l${lib} ${varnolt_pc_libs}")
endforeach()
string(STRIP "${varnolt_pc_libs}" varnolt_pc_libs)
# The prefix is found from the file's own place, so that --prefix at install
# time works as well as CMAKE_INSTALL_PREFIX.
file(RELATIVE_PATH varnolt_pc_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" varnolt_pc_up "${varnolt_pc_up}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/varnolt.pc.in ${PROJECT_BINARY_DIR}/varnolt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varnolt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
