#include "sim/service.hpp"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <thread>

#include "sim/request.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::sim {

namespace {

constexpr char kJson[] = "application/json";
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
    auto pin = ParsePinBody(req.body);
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
    auto q = ParseListQuery(req.params);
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
