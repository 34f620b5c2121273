/*
 * Turns one parsed request into one answer. Handle finds the route, checks the token and takes
 * from the rate limiter, in that order, then Admitted may inject a fault, parses what was sent,
 * calls the Store and writes its PinViews out as API models in JSON. Refusals on the way are built
 * by Failure, so they share one body shape. The options and the set of failing CID keys are filled
 * before New hands the Service out and only read afterwards; the random generator changes while
 * serving and is used under its mutex.
 */
#include "sim/service.hpp"

#include <algorithm>
#include <expected>

#include "sim/request.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/base/url.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::sim {

namespace {

constexpr char kJson[] = "application/json";

// Wall-clock time, since creation times go out to clients as Unix time.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A status without a case of its own still gets a reason: 502 gives INTERNAL_SERVER_ERROR, 405
// gives BAD_REQUEST. The views point at string literals, so they never dangle.
std::string_view ReasonFor(int status) {
  switch (status) {
    case 400:
      return "BAD_REQUEST";
    case 401:
      return "UNAUTHORIZED";
    case 404:
      return "NOT_FOUND";
    case 408:
      return "REQUEST_TIMEOUT";
    case 409:
      return "INSUFFICIENT_FUNDS";
    case 413:
      return "PAYLOAD_TOO_LARGE";
    case 414:
      return "URI_TOO_LONG";
    case 429:
      return "TOO_MANY_REQUESTS";
    case 431:
      return "REQUEST_HEADER_FIELDS_TOO_LARGE";
    case 503:
      return "SERVICE_UNAVAILABLE";
    default:
      return status >= 500 ? "INTERNAL_SERVER_ERROR" : "BAD_REQUEST";
  }
}

}  // namespace

HttpResponse Service::Failure(int status, std::string details) {
  openapi::FailureError error{std::string(ReasonFor(status))};
  error.SetDetails(std::move(details));
  HttpResponse res;
  res.status = status;
  res.content_type = kJson;
  openapi::Failure(std::move(error)).AppendJSON(res.body);
  return res;
}

// The key set must be complete before the Service is returned, because Fails reads it without a
// lock. The first value that is not a CID ends the loop and discards the half-built object.
Result<std::unique_ptr<Service>> Service::New(ServiceOptions options) {
  std::unique_ptr<Service> s(new Service(std::move(options)));
  for (const std::string& c : s->options_.fail_cids) {
    auto key = CidKey(c);
    if (!key) return Fail(Error::Wrap(Sprintf("--fail-cid %q", c), key.error()));
    s->fail_keys_.insert(std::move(*key));
  }
  return s;
}

// The initialisers read options_, not the moved-from parameter, which relies on options_ being
// declared before store_ and rng_. With a rate of 0 limiter_ stays empty, and Handle then skips
// limiting altogether.
Service::Service(ServiceOptions options)
    : options_(std::move(options)), store_(options_.store), rng_(options_.seed) {
  if (options_.rate_limit.rate > 0) limiter_.emplace(options_.rate_limit);
}

// The scheme matches in any case, the token byte for byte. With the token "abc", "BEARER abc"
// passes, while "Bearer" followed by two spaces and "abc" fails, as the second space counts as
// part of the token.
bool Service::Authorized(std::string_view header) const {
  if (!options_.token) return true;
  constexpr std::string_view kScheme = "bearer ";
  if (!ascii::EqualFold(header.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view given = header.substr(kScheme.size());
  const std::string& want = *options_.token;
  // Time depends on the length of what was sent only, never on where the
  // first difference to the token lies.
  unsigned diff = given.size() != want.size();
  // A length mismatch has already set diff, and bits are only ever added to it. So "ab" sent for
  // "abc" fails although both of its bytes match, and padding with 0 past the end of the token
  // cannot make a longer value pass.
  for (std::size_t i = 0; i < given.size(); ++i) {
    unsigned char w = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    diff |= static_cast<unsigned char>(given[i]) ^ w;
  }
  return diff == 0;
}

// Draws lie in [0, 1), so a rate of 0.25 fails about one request in four. With a rate of 0 nothing
// is drawn, which leaves the generator's sequence to the random listing order.
bool Service::InjectFault() {
  if (options_.fail_rate <= 0) return false;
  std::lock_guard lock(rng_mu_);
  return std::uniform_real_distribution<double>(0, 1)(rng_) < options_.fail_rate;
}

void Service::Preload(std::size_t n) {
  // Valid CIDs to vary over; names keep the pins apart.
  static constexpr std::string_view kCids[] = {
      "bafybeiayvrj27f65vbecspbnuavehcb3znvnt2strop2rfbczupudoizya",
      "bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy"};
  std::vector<std::string> keys;
  for (std::string_view c : kCids) {
    auto key = CidKey(c);
    keys.push_back(key ? *key : std::string(c));
  }
  // Creation times are 1000 ns apart, and even the last one lies further back than the queued and
  // pinning times together. For n = 3 they are 3000, 2000 and 1000 ns before now - done.
  const std::int64_t done = options_.store.queued_ns + options_.store.pinning_ns;
  const std::int64_t start = NowNs() - done - static_cast<std::int64_t>(n) * 1000;
  for (std::size_t i = 0; i < n; ++i) {
    PinData d;
    d.cid = std::string(kCids[i % 2]);
    d.cid_key = keys[i % 2];
    if (!options_.deviations.drop_names) d.name = "preload-" + std::to_string(i);
    d.fails = Fails(d.cid_key);
    (void)store_.Add(std::move(d), start + static_cast<std::int64_t>(i) * 1000);
  }
}

namespace {

// A path segment as sent, unescaped; one with a bad escape stays as sent
// (no request id or endpoint has a "%" of its own, so it matches none).
std::string SegmentText(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  auto text = PathUnescape(raw);
  return text ? std::move(*text) : std::string(raw);
}

// The two paths the API has, "/pins" and "/pins/{requestid}". The path is
// split where a "/" stands as sent and the segments are unescaped after,
// so that an escaped "/" is part of the request id it is in.
struct Route {
  bool pins = false;              // "/pins"
  std::optional<std::string> id;  // "/pins/{requestid}", the id unescaped
};

// A Route with neither member set means no endpoint. "/pins/a%2Fb" gives the id "a/b", while
// "/pins/" and "/pins/a/b" give nothing.
Route RouteOf(std::string_view path) {
  Route route;
  if (!path.starts_with('/')) return route;
  path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  const std::string_view first = path.substr(0, slash);
  if (first != "pins" && SegmentText(first) != "pins") return route;
  if (slash == std::string_view::npos) {
    route.pins = true;
    return route;
  }
  std::string_view id = path.substr(slash + 1);
  if (!id.empty() && id.find('/') == std::string_view::npos) route.id = SegmentText(id);
  return route;
}

}  // namespace

std::expected<QueryResult, std::string> Service::List(const QueryParams& params) {
  const Deviations& bent = options_.deviations;
  const QueryParams* read = &params;
  QueryParams kept;
  if (!bent.ignored_filters.empty()) {
    kept = params;
    for (const std::string& name : bent.ignored_filters) kept.erase(name);
    read = &kept;
  }
  auto q = ParseListQuery(*read);
  if (!q) return std::unexpected(q.error());
  if (bent.page_cap > 0) q->limit = std::min(q->limit, bent.page_cap);
  // Taken after the cap and before the limit is lifted below; the final cut needs it. With limit
  // 10, page_cap 4 and 7 matches in oldest order, Find may return all 7, which are reversed and
  // cut to the 4 oldest.
  const std::size_t page_length = q->limit;
  // The other orders take every match, newest first, and pick the page
  // from them: slower, but the store's walk stays the API's alone.
  if (bent.order != ListOrder::kNewest) q->limit = SIZE_MAX;
  QueryResult found = store_.Find(*q, NowNs());
  if (bent.order == ListOrder::kOldest) {
    std::reverse(found.results.begin(), found.results.end());
  } else if (bent.order == ListOrder::kRandom) {
    // The same generator serves InjectFault on other threads, hence the lock.
    std::lock_guard lock(rng_mu_);
    std::shuffle(found.results.begin(), found.results.end(), rng_);
  }
  // Cutting must follow the reordering, or the page would hold the newest matches merely
  // rearranged. The count_page step must in turn follow the cut, to count the page and not the
  // matches.
  if (found.results.size() > page_length) found.results.resize(page_length);
  if (bent.count_page) found.count = found.results.size();
  return found;
}

HttpResponse Service::Handle(const HttpRequest& req) {
  // HEAD is answered as GET; the server leaves the body out.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  Route route = RouteOf(req.path);
  const std::optional<std::string>& id_text = route.id;
  const bool listing = route.pins && (method == "GET" || method == "POST");
  const bool by_id = id_text && (method == "GET" || method == "POST" || method == "DELETE");
  // Comes before the token check, so an unknown path or an unsupported method, such as DELETE on
  // "/pins", is answered 404 even without a token.
  if (!listing && !by_id) return Failure(404, Sprintf("no endpoint %s %s", req.method, req.path));
  if (!Authorized(req.Header("Authorization"))) {
    HttpResponse res = Failure(401, "a valid \"Authorization: Bearer <token>\" header is required");
    res.headers.emplace_back("WWW-Authenticate", "Bearer");
    return res;
  }
  // Only a request with the key counts against its limit, so that a
  // client with a wrong key cannot use up the right one's.
  if (!limiter_) return Admitted(req, method, listing, id_text);
  // Taken once per request; the same outcome decides the answer and fills the headers, which go on
  // admitted and refused answers alike.
  const RateLimiter::Outcome counted = limiter_->Take();
  HttpResponse res;
  if (counted.allowed) {
    res = Admitted(req, method, listing, id_text);
  } else {
    const RateLimitOptions& limit = limiter_->options();
    res = Failure(429, Sprintf("at most %v requests a second (%v at once); retry after %d s",
                               limit.rate, limit.burst, WholeSecondsAtLeastOne(counted.to_next)));
  }
  limiter_->AddHeaders(counted, res.headers);
  return res;
}

// Expects a routed request: when listing is false, id_text must hold a value, as it is
// dereferenced below without a check.
HttpResponse Service::Admitted(const HttpRequest& req, std::string_view method, bool listing,
                               const std::optional<std::string>& id_text) {
  // Rolled before the store is touched, so an injected 500 never leaves a change behind, though
  // the request has already counted against the rate limit.
  if (InjectFault()) return Failure(500, "injected fault (--fail-rate)");

  auto to_wire = [this](const PinView& v) {
    openapi::Pin pin(v.data->cid);
    if (v.data->name) pin.SetName(*v.data->name);
    if (v.data->origins) pin.SetOrigins(*v.data->origins);
    if (v.data->meta) pin.SetMeta(openapi::StringMap(v.data->meta->begin(), v.data->meta->end()));
    openapi::PinStatus ps;
    ps.SetRequestid(FormatRequestId(v.id));
    ps.SetStatus(openapi::Status(StateText(v.state)));
    ps.SetCreated(Time::Unix(0, v.created_ns));
    ps.SetPin(std::move(pin));
    ps.SetDelegates(options_.delegates);
    ps.SetInfo({});
    return ps;
  };
  auto json = [](int status, const auto& model) {
    HttpResponse res;
    // A failed serialisation may leave part of a body in res; answering with a fresh Failure drops
    // it.
    if (auto ok = model.AppendJSON(res.body); !ok) return Failure(500, ok.error().Text());
    res.status = status;
    res.content_type = kJson;
    return res;
  };
  // Shared by adding and replacing, so both mark failing CIDs and apply the drops alike. The drops
  // come after parsing, so a body the parser refuses still gets 400.
  auto read_pin = [this](const HttpRequest& r) -> std::expected<PinData, HttpResponse> {
    auto pin = ParsePinBody(r.body);
    if (!pin) return std::unexpected(Failure(400, pin.error()));
    pin->fails = Fails(pin->cid_key);
    if (options_.deviations.drop_names) pin->name.reset();
    if (options_.deviations.drop_meta) pin->meta.reset();
    return std::move(*pin);
  };
  auto quota_reached = [this] {
    return Failure(409, Sprintf("the quota of %d pins is reached", options_.store.quota));
  };
  auto not_found = [&] { return Failure(404, Sprintf("no pin request %q", *id_text)); };

  if (listing && method == "GET") {
    auto found = List(req.params);
    if (!found) return Failure(400, found.error());
    std::vector<openapi::PinStatus> results;
    results.reserve(found->results.size());
    for (const PinView& v : found->results) results.push_back(to_wire(v));
    openapi::PinResults page;
    // The model's count is 32 bits wide, so a larger total is clamped instead of wrapping to a
    // negative number.
    page.SetCount(static_cast<std::int32_t>(std::min<std::size_t>(found->count, INT32_MAX)));
    page.SetResults(std::move(results));
    return json(200, page);
  }
  if (listing) {
    auto pin = read_pin(req);
    if (!pin) return std::move(pin.error());
    auto added = store_.Add(std::move(*pin), NowNs());
    if (!added) return quota_reached();
    return json(202, to_wire(*added));
  }

  // An id that does not parse is answered 404 just like an unknown one, not 400.
  auto id = ParseRequestId(*id_text);
  if (method == "GET") {
    auto found = id ? store_.Get(*id, NowNs()) : std::nullopt;
    if (!found) return not_found();
    return json(200, to_wire(*found));
  }
  if (method == "POST") {
    // Checked before the body is read: an unparsable id gives 404 whatever the body holds, while a
    // well-formed but unknown id with a bad body gives 400.
    if (!id) return not_found();
    auto pin = read_pin(req);
    if (!pin) return std::move(pin.error());
    auto replaced = store_.Replace(*id, std::move(*pin), NowNs());
    if (!replaced) return not_found();
    return json(202, to_wire(*replaced));
  }
  // The short circuit keeps Remove from running on an id that did not parse. Success is a 202 with
  // an empty body.
  if (!id || !store_.Remove(*id)) return not_found();
  HttpResponse res;
  res.status = 202;
  return res;
}

}  // namespace varnolt::sim
