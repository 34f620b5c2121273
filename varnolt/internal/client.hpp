// The client layer's internals: the settings the options fill, the page
// request of a listing, the wording of transport failures and the HTTP
// client settings a ClientOptions asks for. Internal: not installed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/client.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/model_pin.hpp"

namespace varnolt {

namespace openapi {
class APIClient;
class HttpClient;
class Pacer;
class PinResults;
struct HttpResponse;
struct HttpClientOptions;
}  // namespace openapi

// The one door to a Client's members for the library's units that are not
// its own (such as WaitPinned): what they reach stays out of the installed
// header.
struct ClientAccess {
  static const openapi::APIClient& API(const Client& c) { return *c.client; }
};

// What the listing options set; empty for each listing.
struct lsSettings {
  std::vector<std::string> cids;
  std::string name;
  std::vector<Status> status;
  std::optional<Time> before;
  std::optional<Time> after;
  std::optional<std::int32_t> limit;
  std::optional<StringMap> meta;
  // How `name` compares: "exact", "iexact", "partial" or "ipartial"; the
  // service's default when empty.
  std::string match;
};

// What the add options set; empty for each add or replace.
struct addSettings {
  std::string name;
  std::vector<std::string> origins;
  std::optional<StringMap> meta;
};

// Fresh settings with the options applied in order; the first failure ends
// it with that option's error.
template <class S, class O>
Result<S> applyOptions(const std::vector<O>& opts) {
  S settings;
  for (const auto& opt : opts) {
    if (auto ok = opt(settings); !ok) return Fail(ok.error());
  }
  return settings;
}

// One page request of a listing.
Result<openapi::PinResults> lsInternal(const openapi::APIClient& client, const Context& ctx,
                                       const lsSettings& settings);

// The client's wording of a transport failure `e`, given the reply if any:
// "reason: %q, details: %q" for a Failure body, "empty response from remote
// pinning service" without a reply, "remote pinning service returned http
// error %d" otherwise; `e` is wrapped as the cause. A refusal by a rate
// limit says so first, and how long the service asked to wait ("the
// service's rate limit refused the request and asked to wait 120 s: ...").
Error httperr(const openapi::HttpResponse* resp, const Error& e);

// The reply of an outcome, as httperr takes it.
const openapi::HttpResponse* responseOf(const std::optional<openapi::HttpResponse>& r);

// What an answer must name to be the answer to its request: the CID of an
// add or a replace, the request id of a status query; none when null or
// empty.
struct askedFor {
  const cid::Cid* cid = nullptr;
  std::string_view requestid;
  // The CID's text as the add sent it, where the caller kept it: else it
  // is encoded again.
  std::string_view sent;
};

// The view of the pin status an add, a replace or a status query answered
// with, or the error that stands for it: the incomplete-status checks
// every add shares, and that the answer is for what was asked.
Result<PinStatusView> usableStatus(openapi::ExecuteResult<openapi::PinStatus>&& res,
                                   const askedFor& asked);

// What a delete's outcome stands for: success, the error as httperr words
// it, or ErrAlreadyRemoved's for a 404 after an unanswered attempt.
Result<void> deleteOutcome(openapi::ExecuteResult<void>&& res);

// The Pin record of an add or a replace; the first option that fails
// gives its error.
Result<openapi::Pin> pinFromOptions(const cid::Cid& cid, const std::vector<AddOption>& opts);

// The settings of the HTTP client of its own that NewClientWithOptions
// builds for `options`, or absent when the process-wide one serves.
std::optional<openapi::HttpClientOptions> httpClientOptions(const ClientOptions& options);

// The layers every request of a client goes through, over a back end (the
// sequential client, or a loop of the bulk engine): the trace of each
// exchange (options.Trace), under the request layer with the client's time
// limit, retries and the pace that every request of the client shares.
// Bulk work waits out rate limits for as long as its Context allows.
std::shared_ptr<openapi::HttpClient> requestLayers(const ClientOptions& options,
                                                   std::shared_ptr<openapi::Pacer> pacer,
                                                   std::shared_ptr<openapi::HttpClient> backend,
                                                   bool bulk);

}  // namespace varnolt
