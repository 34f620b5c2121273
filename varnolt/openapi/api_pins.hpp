// The pins service: a builder per operation of the pinning API returns a
// request record bound to the caller's Context; its setters fill the
// parameters and Execute performs the exchange, returning the decoded
// reply, the HTTP response and the error together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"
#include "varnolt/openapi/model_status.hpp"

namespace varnolt::openapi {

class APIClient;
class PinsApiService;

// What Execute hands back. `error` is absent exactly when the reply had a
// status below 300, was read whole and (where a record is expected)
// decoded. `response` is absent when no reply arrived. For a reply of 300
// or above, `error` carries a GenericOpenAPIError.
template <class T>
struct ExecuteResult {
  T value;  // the empty record unless a reply below 300 decoded (partly)
  std::optional<HttpResponse> response;
  std::optional<Error> error;
};

template <>
struct ExecuteResult<void> {
  std::optional<HttpResponse> response;
  std::optional<Error> error;
};

// List pins: GET "/pins".
class apiPinsGetRequest {
 public:
  // "cid": joined with ",".
  apiPinsGetRequest Cid(std::vector<std::string> cid) const&;
  apiPinsGetRequest Cid(std::vector<std::string> cid) &&;
  apiPinsGetRequest Name(std::string name) const&;
  apiPinsGetRequest Name(std::string name) &&;
  // "status": joined with ",".
  apiPinsGetRequest Status(std::vector<::varnolt::openapi::Status> status) const&;
  apiPinsGetRequest Status(std::vector<::varnolt::openapi::Status> status) &&;
  // "before" and "after": RFC 3339 with the fraction of a second kept.
  apiPinsGetRequest Before(Time before) const&;
  apiPinsGetRequest Before(Time before) &&;
  apiPinsGetRequest After(Time after) const&;
  apiPinsGetRequest After(Time after) &&;
  apiPinsGetRequest Limit(std::int32_t limit) const&;
  apiPinsGetRequest Limit(std::int32_t limit) &&;
  // "meta": the map as a JSON object with sorted keys.
  apiPinsGetRequest Meta(std::map<std::string, std::string> meta) const&;
  apiPinsGetRequest Meta(std::map<std::string, std::string> meta) &&;
  // "match": how "name" compares, "exact", "iexact", "partial" or
  // "ipartial"; the service's default (exact) when absent.
  apiPinsGetRequest Match(std::string match) const&;
  apiPinsGetRequest Match(std::string match) &&;

  [[nodiscard]] ExecuteResult<PinResults> Execute() const;
  // Execute in two halves, as for apiPinsPostRequest: a page may be sent
  // on one thread and read on another.
  [[nodiscard]] Result<HttpRequest> Prepare() const;
  [[nodiscard]] static ExecuteResult<PinResults> Decode(const APIClient& client, HttpResult result);
  // Adds the query parameters of the filters set, as both halves send them.
  void writeQuery(std::map<std::string, std::vector<std::string>>& query) const;

 private:
  friend class PinsApiService;

  Context ctx;
  std::shared_ptr<const PinsApiService> apiService;
  std::optional<std::vector<std::string>> cid;
  std::optional<std::string> name;
  std::optional<std::vector<::varnolt::openapi::Status>> status;
  std::optional<Time> before;
  std::optional<Time> after;
  std::optional<std::int32_t> limit;
  std::optional<std::map<std::string, std::string>> meta;
  std::optional<std::string> match;
};

// Add a pin: POST "/pins" with the pin as the JSON body.
class apiPinsPostRequest {
 public:
  apiPinsPostRequest Pin(::varnolt::openapi::Pin pin) const&;
  apiPinsPostRequest Pin(::varnolt::openapi::Pin pin) &&;

  [[nodiscard]] ExecuteResult<PinStatus> Execute() const;
  // Execute in two halves, for callers that send many requests at once:
  // the request it would send (without the debug dumps), and the outcome
  // it would give for the result of sending it.
  [[nodiscard]] Result<HttpRequest> Prepare() const;
  [[nodiscard]] static ExecuteResult<PinStatus> Decode(const APIClient& client, HttpResult result);

 private:
  friend class PinsApiService;

  Context ctx;
  std::shared_ptr<const PinsApiService> apiService;
  std::optional<::varnolt::openapi::Pin> pin;
};

// Read one pin status: GET "/pins/{requestid}".
class apiPinsRequestidGetRequest {
 public:
  [[nodiscard]] ExecuteResult<PinStatus> Execute() const;

 private:
  friend class PinsApiService;

  Context ctx;
  std::shared_ptr<const PinsApiService> apiService;
  std::string requestid;
};

// Delete one pin request: DELETE "/pins/{requestid}".
class apiPinsRequestidDeleteRequest {
 public:
  [[nodiscard]] ExecuteResult<void> Execute() const;
  // Execute in two halves, as for apiPinsPostRequest.
  [[nodiscard]] Result<HttpRequest> Prepare() const;
  [[nodiscard]] static ExecuteResult<void> Decode(const APIClient& client, HttpResult result);

 private:
  friend class PinsApiService;

  Context ctx;
  std::shared_ptr<const PinsApiService> apiService;
  std::string requestid;
};

// Replace a pin request: POST "/pins/{requestid}" with the new pin as the
// JSON body; the service answers 202 with the new request's status (the
// old request is gone, the new one has its own id).
class apiPinsRequestidPostRequest {
 public:
  apiPinsRequestidPostRequest Pin(::varnolt::openapi::Pin pin) const&;
  apiPinsRequestidPostRequest Pin(::varnolt::openapi::Pin pin) &&;

  [[nodiscard]] ExecuteResult<PinStatus> Execute() const;

 private:
  friend class PinsApiService;

  Context ctx;
  std::shared_ptr<const PinsApiService> apiService;
  std::string requestid;
  std::optional<::varnolt::openapi::Pin> pin;
};

// The one back reference that every service of an APIClient shares.
struct service {
  APIClient* client = nullptr;
};

// The pins service of an APIClient (its PinsApi). The request records keep
// the client alive.
class PinsApiService : public service {
 public:
  apiPinsGetRequest PinsGet(const Context& ctx) const;
  apiPinsPostRequest PinsPost(const Context& ctx) const;
  apiPinsRequestidGetRequest PinsRequestidGet(const Context& ctx, std::string requestid) const;
  apiPinsRequestidDeleteRequest PinsRequestidDelete(const Context& ctx,
                                                    std::string requestid) const;
  apiPinsRequestidPostRequest PinsRequestidPost(const Context& ctx, std::string requestid) const;

 private:
  std::shared_ptr<const PinsApiService> self() const;
};

}  // namespace varnolt::openapi
