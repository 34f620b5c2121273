# The pinning client layer (client.cpp, model.cpp), built once the libraries
# it stands on are all defined.
set(varnolt_client_deps varnolt::openapi varnolt::cid varnolt::multiaddr varnolt::log varnolt::base)
set(varnolt_client_ready TRUE)
foreach(dep IN LISTS varnolt_client_deps)
  if(NOT TARGET ${dep})
    set(varnolt_client_ready FALSE)
  endif()
endforeach()

if(varnolt_client_ready)
  varnolt_library(client
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client.cpp ${CMAKE_CURRENT_SOURCE_DIR}/model.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/client_options.cpp ${CMAKE_CURRENT_SOURCE_DIR}/listing.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/bulk.cpp
    DEPS ${varnolt_client_deps})

  varnolt_test(client_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/model_test.cpp
    DEPS varnolt::client PkgConfig::httplib
    LABELS concurrency)
endif()
