# The pinning client layer (client.cpp, model.cpp), on the libraries it
# stands on.
set(varnolt_client_deps varnolt::openapi varnolt::cid varnolt::multiaddr varnolt::log varnolt::base)

  varnolt_library(client
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client.cpp ${CMAKE_CURRENT_SOURCE_DIR}/model.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/client_options.cpp ${CMAKE_CURRENT_SOURCE_DIR}/listing.cpp
    HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/client.hpp ${CMAKE_CURRENT_SOURCE_DIR}/listing.hpp
            ${CMAKE_CURRENT_SOURCE_DIR}/model.hpp
    DEPS ${varnolt_client_deps})

varnolt_test(client_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_test.cpp
  DEPS varnolt::client)

varnolt_test(model_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/model_test.cpp
  DEPS varnolt::client
  LABELS concurrency)
