// A fixture for the tests of prepareRequest: a client over a fresh
// configuration, and one call with every piece of a request named.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/internal/pipeline.hpp"

namespace varnolt::openapi::testing {

class PrepareRequestTest : public ::testing::Test {
 protected:
  PrepareRequestTest() : cfg(NewConfiguration()), client(NewAPIClient(cfg)) {
    cfg->UserAgent = "varnolt";
  }

  // A GET, or a POST when there is a body; the file part is named "file".
  Result<HttpRequest> Prepare(const Context& ctx, std::string path, HeaderParams headers = {},
                              Values query = {}, const std::optional<PostBody>& body = std::nullopt,
                              Values form = {}, std::string fileName = "",
                              std::string fileBytes = "") {
    last_headers = std::move(headers);
    return prepareRequest(*client, ctx, path, body ? "POST" : "GET", body, last_headers, query,
                          form, "file", fileName, fileBytes);
  }

  std::shared_ptr<Configuration> cfg;
  std::shared_ptr<APIClient> client;
  // The header parameters of the last call, as prepareRequest left them.
  HeaderParams last_headers;
};

}  // namespace varnolt::openapi::testing
