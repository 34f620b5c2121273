#include "sim/service.hpp"

#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <thread>

#include "varnolt/base/format.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::sim {

namespace {

constexpr char kJson[] = "application/json";
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxOrigins = 20;
constexpr std::size_t kMaxCidFilters = 10;
constexpr std::size_t kMaxLimit = 1000;
constexpr std::size_t kMaxBody = 1 << 20;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view ReasonFor(int status) {
  switch (status) {
    case 400:
      return "BAD_REQUEST";
    case 401:
      return "UNAUTHORIZED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "INSUFFICIENT_FUNDS";
    case 413:
      return "PAYLOAD_TOO_LARGE";
    default:
      return status >= 500 ? "INTERNAL_SERVER_ERROR" : "BAD_REQUEST";
  }
}

void SendFailure(httplib::Response& res, int status, std::string details) {
  openapi::FailureError error{std::string(ReasonFor(status))};
  error.SetDetails(std::move(details));
  std::string body;
  openapi::Failure(std::move(error)).AppendJSON(body);
  res.status = status;
  res.set_content(body, kJson);
}

// The values given for `key`; repeated single-valued parameters are refused
// by the callers rather than silently picking one.
std::vector<std::string_view> ParamValues(const httplib::Request& req, const std::string& key) {
  std::vector<std::string_view> out;
  auto [first, last] = req.params.equal_range(key);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Nanoseconds since 1970, saturated at the ends of 64 bits: a bound beyond
// them excludes everything or nothing, as it should.
std::int64_t SaturatedNanos(const base::Time& t) {
  constexpr std::int64_t kGiga = 1'000'000'000;
  std::int64_t sec = t.UnixSeconds();
  if (sec >= INT64_MAX / kGiga) return INT64_MAX;
  if (sec <= INT64_MIN / kGiga) return INT64_MIN;
  return sec * kGiga + t.Nanosecond();
}

simdjson::dom::parser& Parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A JSON object of texts, sorted by key; a key given twice keeps its later
// value, as JSON readers commonly do.
std::expected<Pairs, std::string> ReadTextObject(simdjson::dom::element value) {
  simdjson::dom::object obj;
  if (value.get_object().get(obj)) return std::unexpected("must be a JSON object of texts");
  std::map<std::string, std::string> sorted;
  for (auto [key, v] : obj) {
    std::string_view text;
    if (v.get_string().get(text)) {
      return std::unexpected(Sprintf("the value of %q must be a text", key));
    }
    sorted[std::string(key)] = std::string(text);
  }
  return Pairs(sorted.begin(), sorted.end());
}

// The form varnolt's own transport writes, "map[k:v k2:v2]"; a value with a
// blank in it cannot be told apart from the next entry there.
std::expected<Pairs, std::string> ReadMapText(std::string_view s) {
  s.remove_prefix(4);
  if (s.empty() || s.back() != ']') return std::unexpected("map form must end with \"]\"");
  s.remove_suffix(1);
  std::map<std::string, std::string> sorted;
  while (!s.empty()) {
    std::size_t blank = s.find(' ');
    std::string_view entry = s.substr(0, blank);
    s = blank == std::string_view::npos ? std::string_view() : s.substr(blank + 1);
    std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(Sprintf("entry %q has no \":\"", entry));
    }
    sorted[std::string(entry.substr(0, colon))] = std::string(entry.substr(colon + 1));
  }
  return Pairs(sorted.begin(), sorted.end());
}

std::expected<Query, std::string> ParseQuery(const httplib::Request& req) {
  Query q;
  auto single =
      [&](const char* key) -> std::expected<std::optional<std::string_view>, std::string> {
    auto values = ParamValues(req, key);
    if (values.empty()) return std::nullopt;
    if (values.size() > 1) return std::unexpected(Sprintf("%s: given more than once", key));
    return values.front();
  };
  auto list = [&](const char* key) {
    std::vector<std::string_view> items;
    for (std::string_view v : ParamValues(req, key)) {
      for (std::string_view item : SplitCommas(v)) items.push_back(item);
    }
    return items;
  };

  auto cids = list("cid");
  if (cids.size() > kMaxCidFilters) {
    return std::unexpected(
        Sprintf("cid: at most %d CIDs may be given, got %d", kMaxCidFilters, cids.size()));
  }
  for (std::string_view c : cids) {
    auto key = CidKey(c);
    if (!key) return std::unexpected(Sprintf("cid: %q is not a CID: %s", c, key.error().Text()));
    q.cid_keys.push_back(std::move(*key));
  }

  auto name = single("name");
  if (!name) return std::unexpected(name.error());
  if (*name) {
    if ((*name)->size() > kMaxNameBytes) {
      return std::unexpected(
          Sprintf("name: at most %d bytes, got %d", kMaxNameBytes, (*name)->size()));
    }
    q.name = std::string(**name);
  }

  auto match = single("match");
  if (!match) return std::unexpected(match.error());
  if (*match) {
    static constexpr std::pair<std::string_view, MatchMode> kModes[] = {
        {"exact", MatchMode::kExact},
        {"iexact", MatchMode::kIexact},
        {"partial", MatchMode::kPartial},
        {"ipartial", MatchMode::kIpartial}};
    auto it = std::find_if(std::begin(kModes), std::end(kModes),
                           [&](const auto& m) { return m.first == **match; });
    if (it == std::end(kModes)) {
      return std::unexpected(
          Sprintf("match: must be exact, iexact, partial or ipartial, got %q", **match));
    }
    q.match = it->second;
  }

  if (!req.params.contains("status")) {
    q.status_mask = static_cast<unsigned>(PinState::kPinned);
  } else {
    q.status_mask = 0;
    for (std::string_view s : list("status")) {
      auto state = ParseState(s);
      if (!state) {
        return std::unexpected(
            Sprintf("status: must be queued, pinning, pinned or failed, got %q", s));
      }
      q.status_mask |= static_cast<unsigned>(*state);
    }
  }

  for (const char* key : {"before", "after"}) {
    auto v = single(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    auto t = base::Time::ParseRFC3339(**v);
    if (!t) {
      return std::unexpected(Sprintf("%s: %q is not an RFC 3339 time", key, **v));
    }
    (key[0] == 'b' ? q.before_ns : q.after_ns) = SaturatedNanos(*t);
  }

  auto limit = single("limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit) {
    std::string_view text = **limit;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 ||
        n > kMaxLimit) {
      return std::unexpected(
          Sprintf("limit: must be an integer from 1 to %d, got %q", kMaxLimit, text));
    }
    q.limit = n;
  }

  auto meta = single("meta");
  if (!meta) return std::unexpected(meta.error());
  if (*meta) {
    std::string_view text = **meta;
    std::expected<Pairs, std::string> pairs;
    if (text.starts_with("map[")) {
      pairs = ReadMapText(text);
    } else {
      simdjson::dom::element doc;
      if (Parser().parse(simdjson::padded_string(text)).get(doc)) {
        pairs = std::unexpected("not valid JSON");
      } else {
        pairs = ReadTextObject(doc);
      }
    }
    if (!pairs) return std::unexpected("meta: " + pairs.error());
    q.meta = std::move(*pairs);
  }
  return q;
}

// A Pin body, checked field by field; the text says which field is wrong.
// Members are matched by their exact names; unknown ones are ignored.
std::expected<PinData, std::string> ParsePin(std::string_view body) {
  simdjson::dom::element doc;
  if (Parser().parse(simdjson::padded_string(body)).get(doc)) {
    return std::unexpected("body: not valid JSON");
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return std::unexpected("body: must be a JSON object (a Pin)");
  PinData pin;
  bool has_cid = false;
  for (auto [key, value] : obj) {
    if (key == "cid") {
      std::string_view text;
      if (value.get_string().get(text)) return std::unexpected("cid: must be a text");
      auto cid_key = CidKey(text);
      if (!cid_key) {
        return std::unexpected(Sprintf("cid: %q is not a CID: %s", text, cid_key.error().Text()));
      }
      pin.cid = std::string(text);
      pin.cid_key = std::move(*cid_key);
      has_cid = true;
    } else if (key == "name") {
      if (value.is_null()) {
        pin.name.reset();
        continue;
      }
      std::string_view text;
      if (value.get_string().get(text)) return std::unexpected("name: must be a text");
      if (text.size() > kMaxNameBytes) {
        return std::unexpected(
            Sprintf("name: at most %d bytes, got %d", kMaxNameBytes, text.size()));
      }
      pin.name = std::string(text);
    } else if (key == "origins") {
      if (value.is_null()) {
        pin.origins.reset();
        continue;
      }
      simdjson::dom::array arr;
      if (value.get_array().get(arr)) return std::unexpected("origins: must be a list of texts");
      if (arr.size() > kMaxOrigins) {
        return std::unexpected(
            Sprintf("origins: at most %d multiaddresses, got %d", kMaxOrigins, arr.size()));
      }
      std::vector<std::string> origins;
      for (auto item : arr) {
        std::string_view text;
        if (item.get_string().get(text)) return std::unexpected("origins: must be a list of texts");
        if (auto ok = CheckMultiaddr(text); !ok) {
          return std::unexpected(
              Sprintf("origins: %q is not a multiaddress: %s", text, ok.error().Text()));
        }
        origins.emplace_back(text);
      }
      pin.origins = std::move(origins);
    } else if (key == "meta") {
      if (value.is_null()) {
        pin.meta.reset();
        continue;
      }
      auto pairs = ReadTextObject(value);
      if (!pairs) return std::unexpected("meta: " + pairs.error());
      pin.meta = std::move(*pairs);
    }
  }
  if (!has_cid) return std::unexpected("cid: required");
  return pin;
}

}  // namespace

Result<std::unique_ptr<Service>> Service::New(ServiceOptions options) {
  std::unique_ptr<Service> s(new Service(std::move(options)));
  for (const std::string& c : s->options_.fail_cids) {
    auto key = CidKey(c);
    if (!key) return Fail(Error::Wrap(Sprintf("--fail-cid %q", c), key.error()));
    s->fail_keys_.insert(std::move(*key));
  }
  return s;
}

Service::Service(ServiceOptions options)
    : options_(std::move(options)), store_(options_.store), rng_(options_.seed) {}

bool Service::Authorized(std::string_view header) const {
  if (!options_.token) return true;
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  std::string_view given = header.substr(kScheme.size());
  const std::string& want = *options_.token;
  // Time depends on the length of what was sent only, never on where the
  // first difference to the token lies.
  unsigned diff = given.size() != want.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    unsigned char w = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    diff |= static_cast<unsigned char>(given[i]) ^ w;
  }
  return diff == 0;
}

bool Service::Admit(const httplib::Request& req, httplib::Response& res) {
  if (options_.latency.count() > 0) std::this_thread::sleep_for(options_.latency);
  if (!Authorized(req.get_header_value("Authorization"))) {
    res.set_header("WWW-Authenticate", "Bearer");
    SendFailure(res, 401, "a valid \"Authorization: Bearer <token>\" header is required");
    return false;
  }
  if (InjectFault()) {
    SendFailure(res, 500, "injected fault (--fail-rate)");
    return false;
  }
  return true;
}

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
  const std::int64_t done = options_.store.queued_ns + options_.store.pinning_ns;
  const std::int64_t start = NowNs() - done - static_cast<std::int64_t>(n) * 1000;
  for (std::size_t i = 0; i < n; ++i) {
    PinData d;
    d.cid = std::string(kCids[i % 2]);
    d.cid_key = keys[i % 2];
    d.name = "preload-" + std::to_string(i);
    d.fails = Fails(d.cid_key);
    (void)store_.Add(std::move(d), start + static_cast<std::int64_t>(i) * 1000);
  }
}

void Service::Install(httplib::Server& server) {
  server.set_payload_max_length(kMaxBody);

  // Authentication and faults are checked in the routes rather than before
  // routing: httplib reads a request's body only on the way to its route,
  // and an answer given earlier would leave the body in the connection to
  // be read as the next request.
  struct Routes {
    Service& service;
    httplib::Server& server;
    httplib::Server::Handler Guard(httplib::Server::Handler h) {
      return [&s = service, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
        if (s.Admit(req, res)) h(req, res);
      };
    }
    void Get(const std::string& p, httplib::Server::Handler h) {
      server.Get(p, Guard(std::move(h)));
    }
    void Post(const std::string& p, httplib::Server::Handler h) {
      server.Post(p, Guard(std::move(h)));
    }
    void Delete(const std::string& p, httplib::Server::Handler h) {
      server.Delete(p, Guard(std::move(h)));
    }
  } routes{*this, server};

  // Every error leaves with a Failure body, also those httplib makes itself
  // (no route, body too large).
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                   httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string details = res.status == 404   ? Sprintf("no endpoint %s %s", req.method, req.path)
                          : res.status == 413 ? Sprintf("bodies are limited to %d bytes", kMaxBody)
                                              : Sprintf("HTTP status %d", res.status);
    SendFailure(res, res.status, std::move(details));
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unexpected failure";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        SendFailure(res, 500, what);
      });

  auto to_wire = [this](const PinView& v) {
    openapi::Pin pin(v.data->cid);
    if (v.data->name) pin.SetName(*v.data->name);
    if (v.data->origins) pin.SetOrigins(*v.data->origins);
    if (v.data->meta) pin.SetMeta(openapi::StringMap(v.data->meta->begin(), v.data->meta->end()));
    openapi::PinStatus ps;
    ps.SetRequestid(FormatRequestId(v.id));
    ps.SetStatus(openapi::Status(StateText(v.state)));
    ps.SetCreated(base::Time::Unix(0, v.created_ns));
    ps.SetPin(std::move(pin));
    ps.SetDelegates(options_.delegates);
    ps.SetInfo({});
    return ps;
  };
  auto send_status = [to_wire](httplib::Response& res, int code, const PinView& v) {
    std::string body;
    if (auto ok = to_wire(v).AppendJSON(body); !ok) {
      SendFailure(res, 500, ok.error().Text());
      return;
    }
    res.status = code;
    res.set_content(body, kJson);
  };
  auto read_pin = [this](const httplib::Request& req,
                         httplib::Response& res) -> std::optional<PinData> {
    auto pin = ParsePin(req.body);
    if (!pin) {
      SendFailure(res, 400, pin.error());
      return std::nullopt;
    }
    pin->fails = Fails(pin->cid_key);
    return std::move(*pin);
  };
  auto quota_reached = [this](httplib::Response& res) {
    SendFailure(res, 409, Sprintf("the quota of %d pins is reached", options_.store.quota));
  };
  auto not_found = [](httplib::Response& res, std::string_view id) {
    SendFailure(res, 404, Sprintf("no pin request %q", id));
  };

  routes.Get("/pins", [this, to_wire](const httplib::Request& req, httplib::Response& res) {
    auto q = ParseQuery(req);
    if (!q) {
      SendFailure(res, 400, q.error());
      return;
    }
    QueryResult found = store_.Find(*q, NowNs());
    std::vector<openapi::PinStatus> results;
    results.reserve(found.results.size());
    for (const PinView& v : found.results) results.push_back(to_wire(v));
    openapi::PinResults page;
    page.SetCount(static_cast<std::int32_t>(std::min<std::size_t>(found.count, INT32_MAX)));
    page.SetResults(std::move(results));
    std::string body;
    if (auto ok = page.AppendJSON(body); !ok) {
      SendFailure(res, 500, ok.error().Text());
      return;
    }
    res.status = 200;
    res.set_content(body, kJson);
  });

  routes.Post("/pins", [this, send_status, read_pin, quota_reached](const httplib::Request& req,
                                                                    httplib::Response& res) {
    auto pin = read_pin(req, res);
    if (!pin) return;
    auto added = store_.Add(std::move(*pin), NowNs());
    if (!added) return quota_reached(res);
    send_status(res, 202, *added);
  });

  const std::string by_id = "/pins/([^/]+)";
  routes.Get(by_id,
             [this, send_status, not_found](const httplib::Request& req, httplib::Response& res) {
               std::string text = req.matches[1];
               auto id = ParseRequestId(text);
               auto found = id ? store_.Get(*id, NowNs()) : std::nullopt;
               if (!found) return not_found(res, text);
               send_status(res, 200, *found);
             });

  routes.Post(by_id, [this, send_status, read_pin, not_found](const httplib::Request& req,
                                                              httplib::Response& res) {
    std::string text = req.matches[1];
    auto id = ParseRequestId(text);
    if (!id) return not_found(res, text);
    auto pin = read_pin(req, res);
    if (!pin) return;
    auto replaced = store_.Replace(*id, std::move(*pin), NowNs());
    if (!replaced) return not_found(res, text);
    send_status(res, 202, *replaced);
  });

  routes.Delete(by_id, [this, not_found](const httplib::Request& req, httplib::Response& res) {
    std::string text = req.matches[1];
    auto id = ParseRequestId(text);
    if (!id || !store_.Remove(*id)) return not_found(res, text);
    res.status = 202;
  });
}

}  // namespace varnolt::sim
