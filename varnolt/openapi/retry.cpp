#include "varnolt/openapi/retry.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "varnolt/base/format.hpp"
#include "varnolt/openapi/internal/retry_rules.hpp"

namespace varnolt::openapi {

namespace retry_detail {

namespace {

using std::chrono::milliseconds;

// Retry-After as seconds ("120") or an HTTP date ("Sun, 06 Nov 1994
// 08:49:37 GMT"); absent when it is neither.
std::optional<milliseconds> retryAfter(const HttpResponse& resp) {
  const std::string& v = resp.Header.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec == std::errc() && end == v.data() + v.size() && seconds >= 0) {
    return milliseconds(std::min<long long>(seconds, 1LL << 30) * 1000);
  }
  std::tm tm{};
  const char* rest = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  // In seconds: a far date would overflow a clock of nanoseconds.
  const long long when = timegm(&tm);
  const long long now = std::time(nullptr);
  if (when <= now) return milliseconds(0);
  return milliseconds(std::min<long long>(when - now, 1LL << 30) * 1000);
}

}  // namespace

std::optional<milliseconds> PauseBefore(const HttpResult& r, int attempt, const RetryOptions& o,
                                        std::mt19937_64& rng) {
  std::optional<milliseconds> asked;
  if (r.response && !r.error) {
    const int code = r.response->StatusCode;
    if (code != 429 && (code < 500 || code > 599)) return std::nullopt;
    asked = retryAfter(*r.response);
    if (asked && *asked > o.MaxRetryAfter) return std::nullopt;
  } else if (!r.error) {
    return std::nullopt;
  }
  milliseconds d = o.Backoff;
  for (int i = 0; i < attempt && d < o.MaxBackoff; ++i) d *= 2;
  d = std::min(d, o.MaxBackoff);
  // Half fixed, half random, so that many clients failing together do
  // not come back together.
  milliseconds half = d / 2;
  std::uniform_int_distribution<long long> jitter(0, std::max<long long>(half.count(), 0));
  d = half + milliseconds(jitter(rng));
  if (asked && *asked > d) d = *asked;
  return d;
}

}  // namespace retry_detail

namespace {

using std::chrono::milliseconds;

class retryingHttpClient final : public HttpClient {
 public:
  retryingHttpClient(std::shared_ptr<HttpClient> inner, RetryOptions o)
      : inner_(std::move(inner)), o_(o), rng_(std::random_device{}()) {}

  HttpResult Do(const HttpRequest& req) override {
    // Adding and replacing are not idempotent: a reply lost after the
    // service took the request would pin twice.
    const bool idempotent = retry_detail::Idempotent(req.Method);
    // Whether an attempt so far went out and got no reply at all: the
    // service may have acted on it, which a later reply does not show (a
    // retried delete is told "not found" then). One that never left, a
    // refused connection, cannot have.
    bool unanswered = false;
    const auto start = std::chrono::steady_clock::now();
    int attempts = 0;
    auto outcome = [&](HttpResult r) {
      if (unanswered && r.response) r.response->AfterUnansweredAttempt = true;
      // The last attempt's failure alone ("nothing for 30 s") would hide
      // how long the request took in all.
      if (r.error && attempts > 1) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        r.error = Error::WithCause(Sprintf(took.count() < 10 ? "%s (%d attempts, %.1f s in all)"
                                                             : "%s (%d attempts, %.0f s in all)",
                                           r.error->Text(), attempts, took.count()),
                                   *r.error);
      }
      return r;
    };
    for (int attempt = 0;; ++attempt) {
      HttpResult r = once(req);
      ++attempts;
      if (!idempotent || attempt >= o_.Retries || req.Ctx.IsDone()) return outcome(std::move(r));
      auto pause = pauseBefore(r, attempt);
      if (!pause) return outcome(std::move(r));
      if (!SleepFor(req.Ctx, *pause)) return outcome(std::move(r));
      unanswered = unanswered || (r.error && !r.response && r.Sent);
    }
  }

  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  HttpResult once(const HttpRequest& req) {
    if (o_.RequestTimeout <= milliseconds(0)) return inner_->Do(req);
    auto [ctx, cancel] = WithTimeout(req.Ctx, o_.RequestTimeout);
    HttpRequest limited = req;
    limited.Ctx = ctx;
    HttpResult r = inner_->Do(limited);
    cancel();
    return r;
  }

  std::optional<milliseconds> pauseBefore(const HttpResult& r, int attempt) {
    std::lock_guard guard(mu_);
    return retry_detail::PauseBefore(r, attempt, o_, rng_);
  }

  std::shared_ptr<HttpClient> inner_;
  const RetryOptions o_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

}  // namespace

std::shared_ptr<HttpClient> NewRetryingHttpClient(std::shared_ptr<HttpClient> inner,
                                                  RetryOptions options) {
  return std::make_shared<retryingHttpClient>(std::move(inner), options);
}

}  // namespace varnolt::openapi
