# Helpers shared by the subsystems' CMakeLists.

# varnolt_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Defines the static library varnolt_<name> with the alias varnolt::<name>.
function(varnolt_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(varnolt_${name} STATIC ${arg_SOURCES})
  add_library(varnolt::${name} ALIAS varnolt_${name})
  target_include_directories(varnolt_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
  target_link_libraries(varnolt_${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
  # Carried into the installed package: a consumer that sets no standard of
  # its own still gets C++23, which the headers need (std::expected).
  target_compile_features(varnolt_${name} PUBLIC cxx_std_23)
  set_property(GLOBAL APPEND PROPERTY VARNOLT_LIBRARIES varnolt_${name})
endfunction()

# varnolt_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable; each test case becomes a CTest test.
function(varnolt_test name)
  if(NOT VARNOLT_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gmock GTest::gtest_main)
  if("concurrency" IN_LIST arg_LABELS)
    # Built on its own by the ThreadSanitizer step of CI.
    add_dependencies(concurrency_tests ${name})
  endif()
  set(props ENVIRONMENT "VARNOLT_BIN=${CMAKE_BINARY_DIR}/bin")
  if(arg_LABELS)
    list(APPEND props LABELS "${arg_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
