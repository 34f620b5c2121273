// The transport client (APIClient), the handle through which the pins
// endpoints are reached, and the transport error GenericOpenAPIError that
// every reply of status 300 or above becomes. The request pipeline behind
// the endpoints (building, sending, decoding) is the transport's own and
// not part of this interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "varnolt/base/error.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/configuration.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/model_failure.hpp"

namespace varnolt::openapi {

// The transport error: the reply's body, the error text, and the decoded
// error model when the service sent one. It travels as the payload of an
// Error whose text is Error(); find it with As<GenericOpenAPIError>().
class GenericOpenAPIError {
 public:
  GenericOpenAPIError() = default;
  GenericOpenAPIError(std::string body, std::string error, std::optional<Failure> model = {},
                      int statusCode = 0)
      : body(std::move(body)),
        error(std::move(error)),
        model(std::move(model)),
        statusCode(statusCode) {}

  const std::string& Error() const noexcept { return error; }
  const std::string& Body() const noexcept { return body; }
  const std::optional<Failure>& Model() const noexcept { return model; }
  // The status of the reply of 300 or above this error stands for; zero
  // when it stands for none (no reply, or a 2xx body that did not decode).
  int StatusCode() const noexcept { return statusCode; }
  // The text form (%v) is the error text.
  const std::string& String() const noexcept { return error; }

  // The error value that carries this record, of the kind its status and
  // the service's reason tell (CodeOf), or of `code`.
  varnolt::Error ToError() const;
  varnolt::Error ToError(ErrorCode code) const {
    return varnolt::Error::WithPayload(error, *this, code);
  }

 private:
  std::string body;
  std::string error;
  std::optional<Failure> model;
  int statusCode = 0;
};

// The kind of failure a reply of `status` (300 or above) is, with the
// service's reason; zero stands for no reply status. A 503 is a service
// fault here: only its Retry-After makes it a rate limit's refusal.
[[nodiscard]] ErrorCode CodeOf(int status, std::string_view reason = {});

// The transport client handle: the shared configuration, and the pins
// service through which every operation is made.
class APIClient : public std::enable_shared_from_this<APIClient> {
  struct Key {};

 public:
  APIClient(Key, std::shared_ptr<Configuration> cfg);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The shared configuration; later changes to it affect later requests.
  const std::shared_ptr<Configuration>& GetConfig() const noexcept { return cfg; }

  // The pins service: `common` seen as the pins service.
  PinsApiService* const PinsApi;

 private:
  friend std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg);

  std::shared_ptr<Configuration> cfg;
  PinsApiService common;
};

// A new handle over `cfg`; supplies the shared default HTTP client in `cfg`
// itself when it has none.
std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg);

}  // namespace varnolt::openapi

namespace varnolt {
template <>
struct TypeName<openapi::GenericOpenAPIError> {
  static std::string Name() { return "openapi.GenericOpenAPIError"; }
};
}  // namespace varnolt
