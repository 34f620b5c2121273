// What a service says of its request limits, and the pacer that keeps the
// requests to it within them. A 429 (or a 503 with Retry-After) means the
// service did not act on the request; the pacer learns from such answers and
// from the rate-limit fields of any answer how fast to send, so that few
// requests are refused at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi {

// The pause a reply's Retry-After asks for (seconds, or an HTTP date: zero
// once it has passed); absent when it has none or it does not parse.
std::optional<std::chrono::milliseconds> RetryAfter(const HttpResponse& resp);

// Whether the reply refuses the request for a limit: a 429, or a 503 that
// says when to come back. The service did not act on such a request, so
// any request, a POST included, may be sent again after it.
bool RefusedByLimit(const HttpResponse& resp);

// The limit a reply's fields describe: RateLimit-Policy and RateLimit (both
// forms of the IETF draft: "10;w=1" and "limit=10, remaining=4, reset=1",
// or "q=10;w=1" and "r=4;t=1"), RateLimit-Limit/-Remaining/-Reset and
// their X-RateLimit- forms. Each member is absent where nothing says it.
struct RateLimitFields {
  std::optional<double> Limit;      // requests a window allows
  std::optional<double> Window;     // the window, in seconds
  std::optional<double> Remaining;  // requests left in this window
  std::optional<double> Reset;      // seconds until the window starts again
  bool Any() const { return Limit || Window || Remaining || Reset; }
};
RateLimitFields RateLimitOf(const HttpHeader& header);

// The pace of the requests to one service, shared by every request to it
// from every thread: a token bucket (rate and burst) learned from the
// answers (AIMD). Until the service shows a limit every request goes at
// once. A refusal cuts the rate, once per round of requests, to 0.9 of the
// lower of the pace and what the service took in the second before (the
// bucket's burst is what it took at once before its first refusal); each
// answer taken then raises it by 0.4%, some 20% a second at 50 a second
// (by 5% until the second cut: the first tells only what the service took
// at once, not its rate).
// The refused request itself waits what the service asked (the request
// layer sees to it); only a service that took nothing in the last second
// holds every request until then. Rate-limit fields set the rate (a limit
// over its window, which the pace then never passes), and while no rate is
// known hold the requests when none remain until the reset.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  Pacer();
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // When a request may go, and the state of the schedule it was given in.
  struct Slot {
    Clock::time_point At;
    std::uint64_t Epoch = 0;
  };

  // A place in the schedule for one request: it goes at At (the clock's
  // least value: at once). A hold or a cut before then voids the place
  // (see Keeps).
  Slot Reserve();
  // Whether the place still stands: nothing held or cut the pace since it
  // was given. A request whose place is void asks for another.
  bool Keeps(const Slot& slot) const;
  // What the outcome of a request sent at `sent` says of the limit.
  void Learn(const HttpResult& r, Clock::time_point sent);

  // Requests a second now allowed; zero while no limit is known.
  double Rate() const;
  // The replies that refused a request for the limit so far.
  std::uint64_t Refusals() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace varnolt::openapi
