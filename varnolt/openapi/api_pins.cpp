#include "varnolt/openapi/api_pins.hpp"

#include <functional>
#include <utility>

#include "varnolt/base/internal/json.hpp"
#include "varnolt/openapi/internal/pipeline.hpp"
#include "varnolt/openapi/pace.hpp"

namespace varnolt::openapi {

namespace {

constexpr std::string_view kJSON = "application/json";

using Fill = std::function<std::optional<Error>(HeaderParams&, Values&)>;

// The URL text of this thread's last request, kept for the next one to
// write into: a request sent and done with gives its URL back, so that one
// request after another reuses the buffer. A request made while another
// holds it (one sent from a trace callback, say) gets a buffer of its own.
thread_local std::string spare_url;

std::string TakeURLBuffer() {
  std::string url = std::move(spare_url);
  url.clear();
  return url;
}

// A list request's URL may be long: a thread keeps no more than this.
constexpr std::size_t kKeptURLBuffer = 4096;

void GiveBackURLBuffer(std::string&& url) {
  if (url.capacity() > spare_url.capacity() && url.capacity() <= kKeptURLBuffer) {
    spare_url = std::move(url);
  }
}

// Everything an operation does up to the reply: the base URL, the path
// with the escaped request id, the operation's own parameters (`fill`),
// then build, send and read.
Result<HttpRequest> Build(const APIClient& client, const Context& ctx, std::string_view operation,
                          std::string_view method, std::string_view path,
                          const std::string* requestid, const Fill& fill,
                          const std::optional<PostBody>& body) {
  // The URL is written into one buffer: the base, then the path with the
  // escaped id in place of every placeholder of the two.
  static constexpr std::string_view kPlaceholder = "{requestid}";
  std::string url = TakeURLBuffer();
  url.reserve(64 + path.size() + (requestid != nullptr ? requestid->size() : 0));
  if (auto ok = client.GetConfig()->AppendServerURL(url, ctx, operation); !ok) {
    return Fail(GenericOpenAPIError("", ok.error().Text()).ToError());
  }
  auto append_filled = [&](std::string_view text) {
    for (auto at = text.find(kPlaceholder); requestid != nullptr && at != text.npos;
         at = text.find(kPlaceholder)) {
      url.append(text.substr(0, at));
      AppendPathEscaped(url, *requestid);
      text.remove_prefix(at + kPlaceholder.size());
    }
    url.append(text);
  };
  if (requestid != nullptr && url.find(kPlaceholder) != std::string::npos) {
    // A base that has one too (no server variable took it).
    const std::string base = std::exchange(url, std::string());
    append_filled(base);
  }
  append_filled(path);

  // Every operation accepts the same one type.
  static const std::string kAccept = selectHeaderAccept({std::string(kJSON)});
  Values query;
  if (!fill) {
    // Without parameters the header parameters are the same for every
    // request, and prepareRequest leaves them as they are: the one body is
    // a pin's (UploadOf), whose type is the same for every add.
    static const std::string kType = selectHeaderContentType({std::string(kJSON)});
    thread_local HeaderParams accept_only = [] {
      HeaderParams h;
      if (!kAccept.empty()) h.emplace("Accept", kAccept);
      return h;
    }();
    thread_local HeaderParams typed = [] {
      HeaderParams h = accept_only;
      if (!kType.empty()) h.emplace("Content-Type", kType);
      return h;
    }();
    return prepareRequest(client, ctx, std::move(url), method, body, body ? typed : accept_only,
                          query, Values{}, "", "", "");
  }
  HeaderParams headers;
  if (fill) {
    if (auto err = fill(headers, query)) return Fail(std::move(*err));
  }
  if (!kAccept.empty()) headers.emplace("Accept", kAccept);

  return prepareRequest(client, ctx, std::move(url), method, body, headers, query, Values{}, "", "",
                        "");
}

// The reply of a sent request as the operations read it, moved into the
// outcome an operation hands back: an error beside it when the exchange
// failed, or when no reply came.
template <class Out>
Out OutcomeOf(HttpResult&& result) {
  Out out;
  out.response = std::move(result.response);
  if (result.error) {
    out.error = std::move(result.error);
  } else if (!out.response) {
    out.error = Error("no response");
  }
  return out;
}

// The outcome of the request, or the error that ended it before one came.
HttpResult Exchange(const APIClient& client, const Context& ctx, std::string_view operation,
                    std::string_view method, std::string_view path, const std::string* requestid,
                    const Fill& fill, const std::optional<PostBody>& body) {
  auto request = Build(client, ctx, operation, method, path, requestid, fill, body);
  if (!request) return HttpResult{std::nullopt, request.error()};
  HttpResult result = callAPI(client, *request);
  GiveBackURLBuffer(std::move(request->URL));
  return result;
}

// The transport error of a reply of 300 or above: the status text, and the
// service's Failure for 400 to 600 when the body decodes as one.
Error StatusError(const HttpResponse& resp) {
  std::string text = resp.Status;
  std::optional<Failure> model;
  if (resp.StatusCode >= 400 && resp.StatusCode <= 600) {
    Failure failure;
    if (auto d = decode(failure, resp.Body, resp.Header.Get("Content-Type")); d) {
      model = std::move(failure);
    } else {
      text = d.error().Text();
    }
  }
  GenericOpenAPIError api(resp.Body, std::move(text), std::move(model), resp.StatusCode);
  return RefusedByLimit(resp) ? api.ToError(ErrorCode::kRateLimited) : api.ToError();
}

template <class T>
ExecuteResult<T> Decoded(HttpResult&& result) {
  auto out = OutcomeOf<ExecuteResult<T>>(std::move(result));
  if (out.error) return out;
  const HttpResponse& resp = *out.response;
  if (resp.StatusCode >= 300) {
    out.error = StatusError(resp);
    return out;
  }
  if (auto d = decode(out.value, resp.Body, resp.Header.Get("Content-Type")); !d) {
    out.error = GenericOpenAPIError(resp.Body, d.error().Text()).ToError();
  }
  return out;
}

}  // namespace

// --- builders -------------------------------------------------------------------

std::shared_ptr<const PinsApiService> PinsApiService::self() const {
  return std::shared_ptr<const PinsApiService>(client->shared_from_this(), this);
}

apiPinsGetRequest PinsApiService::PinsGet(const Context& ctx) const {
  apiPinsGetRequest r;
  r.ctx = ctx;
  r.apiService = self();
  return r;
}

apiPinsPostRequest PinsApiService::PinsPost(const Context& ctx) const {
  apiPinsPostRequest r;
  r.ctx = ctx;
  r.apiService = self();
  return r;
}

apiPinsRequestidGetRequest PinsApiService::PinsRequestidGet(const Context& ctx,
                                                            std::string requestid) const {
  apiPinsRequestidGetRequest r;
  r.ctx = ctx;
  r.apiService = self();
  r.requestid = std::move(requestid);
  return r;
}

apiPinsRequestidDeleteRequest PinsApiService::PinsRequestidDelete(const Context& ctx,
                                                                  std::string requestid) const {
  apiPinsRequestidDeleteRequest r;
  r.ctx = ctx;
  r.apiService = self();
  r.requestid = std::move(requestid);
  return r;
}

apiPinsRequestidPostRequest PinsApiService::PinsRequestidPost(const Context& ctx,
                                                              std::string requestid) const {
  apiPinsRequestidPostRequest r;
  r.ctx = ctx;
  r.apiService = self();
  r.requestid = std::move(requestid);
  return r;
}

// --- setters --------------------------------------------------------------------

#define VARNOLT_SETTER(Record, Setter, field, ...) \
  Record Record::Setter(__VA_ARGS__ v) const& {    \
    Record r = *this;                              \
    r.field = std::move(v);                        \
    return r;                                      \
  }                                                \
  Record Record::Setter(__VA_ARGS__ v)&& {         \
    field = std::move(v);                          \
    return std::move(*this);                       \
  }

VARNOLT_SETTER(apiPinsGetRequest, Cid, cid, std::vector<std::string>)
VARNOLT_SETTER(apiPinsGetRequest, Name, name, std::string)
VARNOLT_SETTER(apiPinsGetRequest, Status, status, std::vector<::varnolt::openapi::Status>)
VARNOLT_SETTER(apiPinsGetRequest, Before, before, Time)
VARNOLT_SETTER(apiPinsGetRequest, After, after, Time)
VARNOLT_SETTER(apiPinsGetRequest, Limit, limit, std::int32_t)
VARNOLT_SETTER(apiPinsGetRequest, Meta, meta, std::map<std::string, std::string>)
VARNOLT_SETTER(apiPinsPostRequest, Pin, pin, ::varnolt::openapi::Pin)
VARNOLT_SETTER(apiPinsGetRequest, Match, match, std::string)
VARNOLT_SETTER(apiPinsRequestidPostRequest, Pin, pin, ::varnolt::openapi::Pin)

#undef VARNOLT_SETTER

// --- execution ------------------------------------------------------------------

void apiPinsGetRequest::writeQuery(Values& query) const {
  if (cid) query["cid"].push_back(parameterToString(*cid, "csv"));
  if (name) query["name"].push_back(parameterToString(*name, ""));
  if (status) query["status"].push_back(parameterToString(*status, "csv"));
  // The times keep their fraction of a second: a cursor cut to whole
  // seconds would skip the pins created within the same second.
  if (before) query["before"].push_back(before->FormatRFC3339Nano());
  if (after) query["after"].push_back(after->FormatRFC3339Nano());
  if (limit) query["limit"].push_back(parameterToString(*limit, ""));
  if (match) query["match"].push_back(*match);
  // The meta filter travels as the JSON text of the map, as the API
  // defines it.
  if (meta) {
    std::string json;
    json::AppendStringMap(json, *meta);
    query["meta"].push_back(std::move(json));
  }
}

namespace {

// How Build takes the query of a list request.
Fill QueryOf(const apiPinsGetRequest* r) {
  return [r](HeaderParams&, Values& query) -> std::optional<Error> {
    r->writeQuery(query);
    return std::nullopt;
  };
}

}  // namespace

ExecuteResult<PinResults> apiPinsGetRequest::Execute() const {
  const APIClient& client = *apiService->client;
  return Decoded<PinResults>(
      Exchange(client, ctx, "PinsApiService.PinsGet", "GET", "/pins", nullptr, QueryOf(this), {}));
}

Result<HttpRequest> apiPinsGetRequest::Prepare() const {
  return Build(*apiService->client, ctx, "PinsApiService.PinsGet", "GET", "/pins", nullptr,
               QueryOf(this), {});
}

ExecuteResult<PinResults> apiPinsGetRequest::Decode(const APIClient& /*client*/,
                                                    HttpResult result) {
  return Decoded<PinResults>(std::move(result));
}

namespace {

// The body of the two POSTs: a Pin, which they require, as JSON.
struct PinUpload {
  std::optional<PostBody> body;
  Fill fill;
};

// A pin's headers are Build's, the same for every add: only a missing pin
// needs a step of its own, to fail.
PinUpload UploadOf(const std::optional<Pin>& pin) {
  PinUpload up;
  if (pin) {
    up.body = PostBody::Model(*pin);
    return up;
  }
  up.fill = [](HeaderParams&, Values&) -> std::optional<Error> {
    return reportError("pin is required and must be specified");
  };
  return up;
}

}  // namespace

ExecuteResult<PinStatus> apiPinsPostRequest::Execute() const {
  const APIClient& client = *apiService->client;
  PinUpload up = UploadOf(pin);
  return Decoded<PinStatus>(
      Exchange(client, ctx, "PinsApiService.PinsPost", "POST", "/pins", nullptr, up.fill, up.body));
}

Result<HttpRequest> apiPinsPostRequest::Prepare() const {
  PinUpload up = UploadOf(pin);
  return Build(*apiService->client, ctx, "PinsApiService.PinsPost", "POST", "/pins", nullptr,
               up.fill, up.body);
}

ExecuteResult<PinStatus> apiPinsPostRequest::Decode(const APIClient& /*client*/,
                                                    HttpResult result) {
  return Decoded<PinStatus>(std::move(result));
}

ExecuteResult<PinStatus> apiPinsRequestidGetRequest::Execute() const {
  const APIClient& client = *apiService->client;
  return Decoded<PinStatus>(Exchange(client, ctx, "PinsApiService.PinsRequestidGet", "GET",
                                     "/pins/{requestid}", &requestid, nullptr, {}));
}

namespace {

// A delete looks at no body below 300.
ExecuteResult<void> DeleteOutcome(HttpResult&& result) {
  auto out = OutcomeOf<ExecuteResult<void>>(std::move(result));
  if (!out.error && out.response->StatusCode >= 300) out.error = StatusError(*out.response);
  return out;
}

}  // namespace

ExecuteResult<void> apiPinsRequestidDeleteRequest::Execute() const {
  const APIClient& client = *apiService->client;
  return DeleteOutcome(Exchange(client, ctx, "PinsApiService.PinsRequestidDelete", "DELETE",
                                "/pins/{requestid}", &requestid, nullptr, {}));
}

Result<HttpRequest> apiPinsRequestidDeleteRequest::Prepare() const {
  return Build(*apiService->client, ctx, "PinsApiService.PinsRequestidDelete", "DELETE",
               "/pins/{requestid}", &requestid, nullptr, {});
}

ExecuteResult<void> apiPinsRequestidDeleteRequest::Decode(const APIClient& /*client*/,
                                                          HttpResult result) {
  return DeleteOutcome(std::move(result));
}

ExecuteResult<PinStatus> apiPinsRequestidPostRequest::Execute() const {
  const APIClient& client = *apiService->client;
  PinUpload up = UploadOf(pin);
  return Decoded<PinStatus>(Exchange(client, ctx, "PinsApiService.PinsRequestidPost", "POST",
                                     "/pins/{requestid}", &requestid, up.fill, up.body));
}

}  // namespace varnolt::openapi
