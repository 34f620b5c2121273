/*
 * Keeps a token bucket that no timer refills: each Take adds what the time since the last one has
 * earned, then spends a token if a whole one is there. It returns a snapshot made under the lock,
 * and AddHeaders works from that snapshot and the constant options, so it needs no lock. The
 * delays are divided by the rate, so the rate must be above 0 here.
 */
#include "sim/rate_limit.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "varnolt/base/format.hpp"

namespace varnolt::sim {

namespace {

// Whole seconds rounded up, 0 staying 0. A hair above a whole number from
// the division is that number.
std::int64_t CeilSeconds(double seconds) {
  if (seconds <= 0) return 0;
  // 2.0000000001 becomes 2 rather than 3, while 1.2 still becomes 2.
  return static_cast<std::int64_t>(std::ceil(seconds - 1e-9));
}

}  // namespace

std::int64_t WholeSecondsAtLeastOne(double seconds) {
  return std::max<std::int64_t>(1, CeilSeconds(seconds));
}

RateLimiter::RateLimiter(RateLimitOptions options, Clock::time_point start)
    : options_(options), tokens_(options.burst), last_(start) {}

RateLimiter::Outcome RateLimiter::Take(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Threads may get the lock in another order than they read the clock. An earlier `now` must not
  // move last_ back, or the same span would be credited twice.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(options_.burst, tokens_ + elapsed * options_.rate);
    last_ = now;
  }
  Outcome out;
  out.allowed = tokens_ >= 1;
  if (out.allowed) tokens_ -= 1;
  out.remaining = tokens_;
  out.to_next = tokens_ >= 1 ? 0 : (1 - tokens_) / options_.rate;
  out.to_full = (options_.burst - tokens_) / options_.rate;
  return out;
}

void RateLimiter::AddHeaders(const Outcome& outcome, HeaderList& headers) const {
  if (!outcome.allowed) {
    headers.emplace_back("Retry-After", std::to_string(WholeSecondsAtLeastOne(outcome.to_next)));
  }
  const auto burst = static_cast<std::int64_t>(options_.burst);
  // Rounded down, as part of a token admits no request: 0.9 left is told as 0.
  const auto remaining = static_cast<std::int64_t>(std::floor(outcome.remaining));
  const std::int64_t reset = CeilSeconds(outcome.to_full);
  const auto kinds = static_cast<unsigned>(options_.headers);
  if (kinds & static_cast<unsigned>(RateHeaders::kIetf)) {
    headers.emplace_back("RateLimit-Policy",
                         Sprintf("\"default\";q=%d;w=%d", burst,
                                 WholeSecondsAtLeastOne(options_.burst / options_.rate)));
    headers.emplace_back("RateLimit", Sprintf("\"default\";r=%d;t=%d", remaining, reset));
  }
  if (kinds & static_cast<unsigned>(RateHeaders::kX)) {
    headers.emplace_back("X-RateLimit-Limit", std::to_string(burst));
    headers.emplace_back("X-RateLimit-Remaining", std::to_string(remaining));
    headers.emplace_back("X-RateLimit-Reset", std::to_string(reset));
  }
}

}  // namespace varnolt::sim
