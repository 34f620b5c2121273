// The client's start-up and construction, its wording of failures, and the
// requests of one exchange each (add, replace, status, delete); the listing
// is in listing.cpp, the options in client_options.cpp.
#include "varnolt/client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnolt/base/format.hpp"
#include "varnolt/internal/client.hpp"
#include "varnolt/internal/logger.hpp"
#include "varnolt/internal/model.hpp"
#include "varnolt/log/log.hpp"
#include "varnolt/multiaddr/protocol.hpp"
#include "varnolt/multiaddr/protocols.hpp"
#include "varnolt/multiformats/multibase.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/configuration.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/internal/pipeline.hpp"
#include "varnolt/openapi/pace.hpp"
#include "varnolt/openapi/retry.hpp"
#include "varnolt/openapi/trace.hpp"

namespace varnolt {

void StartUp() {
  (void)cid::Codecs();
  (void)multiaddr::ProtocolWithCode(multiaddr::P_TCP);
  (void)openapi::jsonCheck("");
  log::Init();
  (void)clientLogger();
}

// --- construction -------------------------------------------------------------

Client NewClient(std::string url, std::string bearerToken) {
  return NewClientWithOptions(std::move(url), std::move(bearerToken), ClientOptions{});
}

std::optional<openapi::HttpClientOptions> httpClientOptions(const ClientOptions& options) {
  const openapi::HttpClientOptions& http = options;
  const openapi::HttpClientOptions defaults;
  if (http.CAFile.empty() && http.MaxBodySize == defaults.MaxBodySize &&
      http.StallTimeout == defaults.StallTimeout && http.MinSpeed == defaults.MinSpeed &&
      http.ConnectTimeout == defaults.ConnectTimeout) {
    return std::nullopt;
  }
  return http;
}

namespace {

openapi::RetryOptions retryOptions(const ClientOptions& options, bool bulk) {
  openapi::RetryOptions retry = options;
  retry.OutwaitLimits = bulk;
  return retry;
}

}  // namespace

std::shared_ptr<openapi::HttpClient> requestLayers(const ClientOptions& options,
                                                   std::shared_ptr<openapi::Pacer> pacer,
                                                   std::shared_ptr<openapi::HttpClient> backend,
                                                   bool bulk) {
  // Under the request layer, so that each attempt is traced.
  if (options.Trace) backend = openapi::NewTracingHttpClient(std::move(backend), options.Trace);
  return openapi::NewRetryingHttpClient(std::move(backend), retryOptions(options, bulk),
                                        std::move(pacer));
}

Client NewClientWithOptions(std::string url, std::string bearerToken, ClientOptions options) {
  auto config = openapi::NewConfiguration();
  config->UserAgent = std::string(UserAgent);
  if (!options.UserAgentSuffix.empty()) config->UserAgent += " " + options.UserAgentSuffix;
  config->AddDefaultHeader("Authorization", Sprintf("Bearer %s", bearerToken));
  config->Servers = openapi::ServerConfigurations{
      openapi::ServerConfiguration{.URL = std::move(url), .Description = "", .Variables = {}}};

  std::shared_ptr<openapi::HttpClient> http = openapi::DefaultHttpClient();
  if (auto own = httpClientOptions(options)) http = openapi::NewHttpClient(std::move(*own));
  // One pace for every request of the client, its bulk work's included.
  auto pacer = std::make_shared<openapi::Pacer>();
  config->HTTPClient = requestLayers(options, pacer, std::move(http), false);
  return Client(openapi::NewAPIClient(std::move(config)),
                std::make_shared<const ClientOptions>(std::move(options)), std::move(pacer));
}

const Error& ErrAlreadyRemoved() {
  static const Error err("the pin request was already gone when the delete was retried");
  return err;
}

Result<void> CheckRequestID(std::string_view requestID) {
  if (requestID.empty() || requestID == "." || requestID == "..") {
    return Fail(Errorf("invalid request id %q", requestID));
  }
  return {};
}

// --- httperr ------------------------------------------------------------------

const openapi::HttpResponse* responseOf(const std::optional<openapi::HttpResponse>& r) {
  return r ? &*r : nullptr;
}

namespace {

Error worded(const openapi::HttpResponse* resp, const Error& e) {
  if (const auto* api = e.As<openapi::GenericOpenAPIError>();
      api != nullptr && (resp == nullptr || resp->StatusCode != 407)) {
    if (const auto& failure = api->Model()) {
      const auto& fe = failure->GetError();
      return Error::Wrap(Sprintf("reason: %q, details: %q", fe.GetReason(), fe.GetDetails()), e);
    }
  }
  // A 407 comes from the proxy, not the service: as a reply to a plain
  // http request, or as a tunnel refused.
  if ((resp == nullptr && e.Is(openapi::ErrProxyAuthentication())) ||
      (resp != nullptr && resp->StatusCode == 407)) {
    return Error::Wrap(openapi::ErrProxyAuthentication().Text(), e);
  }
  if (resp == nullptr) return Error::Wrap("empty response from remote pinning service", e);
  return Error::Wrap(Sprintf("remote pinning service returned http error %d", resp->StatusCode), e);
}

}  // namespace

Error httperr(const openapi::HttpResponse* resp, const Error& e) {
  Error err = worded(resp, e);
  // A refusal by a limit that was not waited out: the retries ran out, or
  // the service asked for longer than the client waits.
  if (resp != nullptr && openapi::RefusedByLimit(*resp)) {
    const auto wait = openapi::RetryAfter(*resp);
    return Error::Wrap(
        wait ? Sprintf("the service's rate limit refused the request and asked to wait %d s",
                       (wait->count() + 999) / 1000)
             : std::string("the service's rate limit refused the request"),
        err);
  }
  return err;
}

std::optional<ServiceFailure> FailureOf(const Error& err) {
  const auto* api = err.As<openapi::GenericOpenAPIError>();
  if (api == nullptr || api->StatusCode() == 0) return std::nullopt;
  ServiceFailure f{.Status = api->StatusCode(), .Reason = {}, .Details = {}, .HasDetails = false};
  if (const auto& failure = api->Model()) {
    const auto& fe = failure->GetError();
    f.Reason = fe.GetReason();
    f.Details = fe.GetDetails();
    f.HasDetails = fe.HasDetails();
  }
  return f;
}

// --- single requests ----------------------------------------------------------------

namespace {

// The base32 text of version-1 CIDs; version 0 keeps its base58btc form.
const multiformats::multibase::Encoder& getCIDEncoder() {
  static const multiformats::multibase::Encoder encoder = *multiformats::multibase::NewEncoder('b');
  return encoder;
}

Error incompleteStatus(std::string_view missing) {
  return Errorf("remote pinning service returned an incomplete pin status: %s", missing);
}

// A text from the service as a message quotes it: escaped, and cut where
// it is far longer than any CID or request id.
std::string quotedAnswer(std::string_view text) {
  constexpr std::size_t kShown = 120;
  if (text.size() <= kShown) return Sprintf("%q", text);
  return Sprintf("%q... (%d bytes)", text.substr(0, kShown), text.size());
}

// Whether the service's CID text names the content of `asked`: the same
// codec and multihash, whatever the version and base it is written in.
// Most answers give back the text that was sent, which takes no decoding.
bool sameContent(const cid::Cid& asked, std::string_view text, std::string_view sent) {
  if (text == sent) return true;
  auto answered = cid::Parse(text);
  return answered && answered->SameContent(asked);
}

// Why `status` is not the answer to what was asked, if it is not.
// `sent` is the CID's text as an add sends it, empty without a CID.
std::optional<Error> notTheAnswer(const openapi::PinStatus& status, const askedFor& asked,
                                  std::string_view sent) {
  if (asked.cid != nullptr && !sameContent(*asked.cid, status.GetPin().GetCid(), sent)) {
    return Errorf("the service answered for another CID: asked %q, answered %s", sent,
                  quotedAnswer(status.GetPin().GetCid()));
  }
  if (!asked.requestid.empty() && status.GetRequestid() != asked.requestid) {
    return Errorf("the service answered for another pin request: asked %q, answered %s",
                  asked.requestid, quotedAnswer(status.GetRequestid()));
  }
  return std::nullopt;
}

}  // namespace

// The view of the pin status an add, a replace or a status query answered
// with, or the error that stands for it. The transport reads a 2xx reply
// without a body as an empty record and leaves its fields unchecked; the
// caller would take that for a pin request with no id in no status, so
// anything short of an id and a known status fails here, and so does an
// answer for another CID or request than the one asked for: a service
// that answers so has not done what was asked.
Result<PinStatusView> usableStatus(openapi::ExecuteResult<openapi::PinStatus>&& res,
                                   const askedFor& asked) {
  const openapi::HttpResponse* resp = responseOf(res.response);
  if (res.error) {
    // A JSON document that is no object (an array, null) is no pin status
    // at all, whatever the decoder's wording. A reply that did not arrive
    // whole (past the body limit, say) keeps the transport's words.
    if (resp != nullptr && resp->StatusCode >= 200 && resp->StatusCode < 300 &&
        res.error->As<openapi::GenericOpenAPIError>() != nullptr &&
        openapi::jsonCheck(resp->Header.Get("Content-Type"))) {
      const std::size_t first = resp->Body.find_first_not_of(" \t\r\n");
      if (first == std::string::npos || resp->Body[first] != '{') {
        const Error why =
            incompleteStatus(first == std::string::npos ? "empty body" : "not a JSON object");
        return Fail(Error::WithCause(why.Text(), *res.error));
      }
    }
    return Fail(httperr(resp, *res.error));
  }
  if (resp == nullptr || resp->Body.empty()) return Fail(incompleteStatus("empty body"));
  const openapi::PinStatus& status = res.value;
  std::vector<std::string> missing;
  if (status.GetRequestid().empty()) {
    missing.emplace_back("no requestid");
  } else if (auto ok = CheckRequestID(status.GetRequestid()); !ok) {
    missing.push_back(ok.error().Text());
  }
  if (status.GetStatus().Text().empty()) {
    missing.emplace_back("no status");
  } else if (!status.GetStatus().IsValid()) {
    missing.push_back(Sprintf("invalid status %q", status.GetStatus().Text()));
  }
  if (!missing.empty()) {
    std::string what;
    for (const auto& m : missing) what.append(what.empty() ? "" : ", ").append(m);
    return Fail(incompleteStatus(what));
  }
  // The text an add sends is the CID's canonical one: an answer that gives
  // it back needs no decoding to be shown.
  std::string encoded;
  std::string_view sent = asked.sent;
  if (sent.empty() && asked.cid != nullptr) sent = encoded = asked.cid->Encode(getCIDEncoder());
  if (auto wrong = notTheAnswer(status, asked, sent)) return Fail(std::move(*wrong));
  const bool canonical = !sent.empty() && status.GetPin().GetCid() == sent;
  return std::make_shared<const pinStatusObject>(std::move(res.value), canonical);
}

// The Pin record of an add or a replace. The first option that fails ends
// the operation with its own error, before anything is sent.
Result<openapi::Pin> pinFromOptions(const cid::Cid& cid, const std::vector<AddOption>& opts) {
  auto settings = applyOptions<addSettings>(opts);
  if (!settings) return Fail(settings.error());
  openapi::Pin pin(cid.Encode(getCIDEncoder()));
  if (!settings->origins.empty()) pin.SetOrigins(std::move(settings->origins));
  if (settings->meta) pin.SetMeta(std::move(*settings->meta));
  if (!settings->name.empty()) pin.SetName(std::move(settings->name));
  return pin;
}

Result<PinStatusView> Client::Add(const Context& ctx, const cid::Cid& cid,
                                  std::vector<AddOption> opts) const {
  auto pin = pinFromOptions(cid, opts);
  if (!pin) return Fail(pin.error());
  return usableStatus(client->PinsApi->PinsPost(ctx).Pin(std::move(*pin)).Execute(),
                      askedFor{.cid = &cid, .requestid = {}, .sent = {}});
}

Result<PinStatusView> Client::Replace(const Context& ctx, std::string_view pinID,
                                      const cid::Cid& cid, std::vector<AddOption> opts) const {
  if (auto ok = CheckRequestID(pinID); !ok) return Fail(ok.error());
  auto pin = pinFromOptions(cid, opts);
  if (!pin) return Fail(pin.error());
  // The new request has an id of its own: only the CID is known.
  return usableStatus(
      client->PinsApi->PinsRequestidPost(ctx, std::string(pinID)).Pin(std::move(*pin)).Execute(),
      askedFor{.cid = &cid, .requestid = {}, .sent = {}});
}

Result<PinStatusView> Client::GetStatusByID(const Context& ctx, std::string_view pinID) const {
  if (auto ok = CheckRequestID(pinID); !ok) return Fail(ok.error());
  return usableStatus(client->PinsApi->PinsRequestidGet(ctx, std::string(pinID)).Execute(),
                      askedFor{.cid = nullptr, .requestid = pinID, .sent = {}});
}

Result<void> deleteOutcome(openapi::ExecuteResult<void>&& res) {
  if (!res.error) return {};
  Error err = httperr(responseOf(res.response), *res.error);
  if (res.response && res.response->StatusCode == 404 && res.response->AfterUnansweredAttempt) {
    // The lost answer was most likely the delete's own success. The
    // sentinel is the cause, so that Is finds it; the text keeps the
    // service's words.
    return Fail(Error::WithCause(Sprintf("%s: %s", ErrAlreadyRemoved().Text(), err.Text()),
                                 ErrAlreadyRemoved()));
  }
  return Fail(std::move(err));
}

Result<void> Client::DeleteByID(const Context& ctx, std::string_view pinID) const {
  if (auto ok = CheckRequestID(pinID); !ok) return Fail(ok.error());
  return deleteOutcome(client->PinsApi->PinsRequestidDelete(ctx, std::string(pinID)).Execute());
}

}  // namespace varnolt
