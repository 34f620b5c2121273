# Helpers shared by the subsystems' CMakeLists.

# varnolt_library(<name> SOURCES ... HEADERS ... [DEPS ...] [PRIVATE_DEPS ...])
# Defines the library varnolt_<name> with the alias varnolt::<name>: static,
# or shared with BUILD_SHARED_LIBS=ON. HEADERS are the headers a caller
# includes, and every header they include: the ones installed. The
# library's other headers are its own. DEPS are what those headers use;
# PRIVATE_DEPS what only its sources use (a static library still passes
# them on to the link).
#
# A shared library's SONAME carries the version whose changes may break
# callers: the major one, or while it is 0 the minor one too, as the CMake
# package's version file says (SameMinorVersion).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(VARNOLT_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(VARNOLT_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
function(varnolt_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(varnolt_${name} ${arg_SOURCES})
  add_library(varnolt::${name} ALIAS varnolt_${name})
  set_target_properties(varnolt_${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${VARNOLT_SOVERSION})
  target_sources(varnolt_${name} PUBLIC
    FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${arg_HEADERS})
  target_include_directories(varnolt_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
  target_link_libraries(varnolt_${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
  # Carried into the installed package: a consumer that sets no standard of
  # its own still gets C++23, which the headers need (std::expected).
  target_compile_features(varnolt_${name} PUBLIC cxx_std_23)
  set_property(GLOBAL APPEND PROPERTY VARNOLT_LIBRARIES varnolt_${name})
endfunction()

# varnolt_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT SECONDS])
# One GoogleTest executable, with the helpers of tests/support; each test
# case becomes a CTest test, named without its parameter's value (the
# parameterised suites name their cases). Every test has a time limit, 60 s
# unless TIMEOUT says otherwise, so a fault that makes a test wait fails it
# instead of stalling the suite. A longer one takes the label "long" (and a
# comment beside it that says why), so that `ctest -L long` lists them all;
# tests/time_limits.cmake checks that every test has a limit.
function(varnolt_test name)
  if(NOT VARNOLT_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  if(arg_TIMEOUT GREATER 60 AND NOT "long" IN_LIST arg_LABELS)
    message(FATAL_ERROR "varnolt_test(${name}): a TIMEOUT above 60 s needs the label long "
                        "and a comment that says why")
  endif()
  add_executable(${name} ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_DEPS} varnolt_test_support GTest::gmock GTest::gtest_main)
  if("concurrency" IN_LIST arg_LABELS)
    # Built on its own by the ThreadSanitizer step of CI.
    add_dependencies(concurrency_tests ${name})
  endif()
  set(props ENVIRONMENT "VARNOLT_BIN=${CMAKE_BINARY_DIR}/bin" TIMEOUT ${arg_TIMEOUT})
  if(arg_LABELS)
    list(APPEND props LABELS "${arg_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()
