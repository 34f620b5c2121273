// What the doctor's exchanges showed: the rate limit (probed unpaced up to
// the first 429 when the checks met none), the fields that speak of it,
// the protocol and TLS of the connection, and the latency of each
// exchange.
#include <cmath>

#include "cmd/varnolt/cli/doctor_probe.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/url.hpp"

namespace varnolt::cli::doctor_detail {

namespace {

bool isLoopback(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return false;
  const std::string host = ascii::ToLower(u->Hostname());
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The fields of a reply that say something of a rate limit.
bool rateField(std::string_view name) {
  const std::string n = ascii::ToLower(name);
  return n == "retry-after" || n.starts_with("ratelimit") || n.starts_with("x-ratelimit");
}

}  // namespace

void doctor::record(const HttpTrace& t) {
  {
    std::lock_guard lock(mu_);
    took_.push_back(t.Took);
    if (!t.Proto.empty()) protos_.insert(t.Proto);
    if (!t.TLSVersion.empty()) tls_versions_.insert(t.TLSVersion);
    for (const auto& [name, value] : t.ResponseHeader) {
      if (rateField(name)) fields_.try_emplace(ascii::ToLower(name), name + ": " + value);
    }
  }
  if (debug_) debug_(t);
}

void doctor::checkRateLimit() {
  if (!first_refusal_ && !stopped()) {
    // As fast as it takes them, one after the other, until the first 429
    // or the bound on requests or time.
    const auto until = Clock::now() + kProbeTime;
    query q;
    q.limit = 1;
    q.status.reset();
    while (!first_refusal_ && Clock::now() < until && !stopped() && sent_ < kMaxRequests) {
      auto r = send(kind::probe, [&] { return listRequest(q, *probe_).Execute(); });
      if (!r.response) break;
    }
  }
  std::string fields;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, text] : fields_) fields.append(fields.empty() ? "" : ", ").append(text);
  }
  const std::string with_fields =
      fields.empty() ? "; no rate-limit fields" : "; fields seen: " + fields;
  if (!first_refusal_) {
    const double secs = secondsOf(Clock::now() - first_sent_);
    emit("rate-limit", verdict::pass,
         Sprintf("no 429 in %d requests over %.1f s (%.0f a second)%s", sent_, secs,
                 secs > 0 ? sent_ / secs : 0.0, with_fields));
    return;
  }
  const refusal& r = *first_refusal_;
  const double secs = secondsOf(r.after);
  std::string seen = Sprintf("the first 429 after %d requests in %.2f s (%.0f a second)", r.before,
                             secs, secs > 0 ? r.before / secs : 0.0);
  if (!r.reason.empty()) seen += ", reason " + Quote(r.reason);
  seen += r.retry_after.empty() ? ", no Retry-After" : ", Retry-After: " + r.retry_after;
  if (r.taken_after >= 2 && r.last_taken > r.at) {
    const double span = secondsOf(r.last_taken - r.at);
    seen += Sprintf("; then %d taken in %.1f s (%.1f a second)", r.taken_after, span,
                    r.taken_after / span);
  }
  if (waited_ > Clock::duration::zero()) seen += Sprintf("; waited %s in all", took(waited_));
  emit("rate-limit", verdict::warn, seen + with_fields,
       r.retry_after.empty()
           ? "backs off from 200 ms, doubling, before it tries a request refused with 429 "
             "again (--retries)"
           : "waits what Retry-After asks before it tries a request refused with 429 again "
             "(--retries)");
}

void doctor::checkConnection() {
  std::vector<std::chrono::microseconds> took_copy;
  std::string protos, versions;
  {
    std::lock_guard lock(mu_);
    took_copy = took_;
    for (const auto& p : protos_) protos.append(protos.empty() ? "" : ", ").append(p);
    for (const auto& v : tls_versions_) versions.append(versions.empty() ? "" : ", ").append(v);
  }
  auto u = ParseURL(url_);
  const bool tls = u && u->Scheme == "https";
  std::string seen = protos.empty() ? "no answer" : protos;
  if (!tls) {
    seen += ", TLS none (plain http)";
  } else if (versions.empty()) {
    // Every connection failed before its handshake ended, or libcurl's
    // TLS library words it otherwise.
    seen += ", TLS of a version not told";
  } else {
    seen += ", " + versions;
  }
  if (retried_ > 0)
    seen += Sprintf("; %s again after no answer or a 5xx",
                    plural(retried_, "request sent", "requests sent"));
  if (!tls && !isLoopback(url_)) {
    emit("connection", verdict::warn, seen + ": the key goes in the clear",
         "sends the key as told: give the service's https URL");
  } else {
    emit("connection", verdict::pass, seen);
  }
  if (took_copy.empty()) return;
  std::sort(took_copy.begin(), took_copy.end());
  auto at = [&](double q) {
    const auto i =
        static_cast<std::size_t>(std::ceil(q * static_cast<double>(took_copy.size())) - 1);
    return took_copy[std::min(i, took_copy.size() - 1)];
  };
  auto ms = [](std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; };
  emit("latency", verdict::pass,
       Sprintf("p50 %.1f ms, p90 %.1f ms, max %.1f ms over %d exchanges", ms(at(0.5)), ms(at(0.9)),
               ms(took_copy.back()), took_copy.size()));
}
}  // namespace varnolt::cli::doctor_detail
