// The limit of `varnolt-sim --rate-limit RATE[,BURST]`: a token bucket that
// holds BURST requests and refills at RATE a second, and the header fields
// that tell a client where it stands.
//
// A refused request is answered 429 with Retry-After, the whole seconds
// until the next token, rounded up and at least 1. With header fields on,
// every answer to a request that was counted carries them:
//   ietf   RateLimit-Policy: "default";q=BURST;w=WINDOW
//          RateLimit: "default";r=REMAINING;t=RESET
//   x      X-RateLimit-Limit: BURST, X-RateLimit-Remaining: REMAINING,
//          X-RateLimit-Reset: RESET
// where WINDOW is the seconds the bucket takes to fill from empty (BURST /
// RATE, rounded up), REMAINING the whole tokens left, and RESET the seconds
// until the bucket is full again, rounded up: seconds from now in both
// forms, not a time of day.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "sim/http.hpp"

namespace varnolt::sim {

enum class RateHeaders : unsigned { kNone = 0, kIetf = 1, kX = 2, kBoth = 3 };

struct RateLimitOptions {
  double rate = 0;   // requests a second; 0: no limit
  double burst = 0;  // requests at once, at least 1
  RateHeaders headers = RateHeaders::kNone;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full.
  explicit RateLimiter(RateLimitOptions options, Clock::time_point start = Clock::now());

  struct Outcome {
    bool allowed = false;
    double remaining = 0;  // tokens left after this request
    double to_next = 0;    // seconds until a token is there; 0 when one is
    double to_full = 0;    // seconds until the bucket is full
  };
  // Takes one token when there is one; safe from many threads.
  Outcome Take(Clock::time_point now = Clock::now());

  // The header fields of an answer given `outcome` (Retry-After on a
  // refusal, the fields chosen in the options on every answer).
  void AddHeaders(const Outcome& outcome, HeaderList& headers) const;

  const RateLimitOptions& options() const { return options_; }

 private:
  const RateLimitOptions options_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

// Seconds as a delay field takes them: whole, rounded up, at least 1.
std::int64_t WholeSecondsAtLeastOne(double seconds);

}  // namespace varnolt::sim
