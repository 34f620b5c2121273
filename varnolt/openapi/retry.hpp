// The request layer over an HTTP client: it limits each exchange in time,
// keeps to the pace of a service's rate limit (pace.hpp), and tries a
// request again after a failure that another attempt may mend. It serves
// the sequential back end and the bulk engine's event loops alike.
#pragma once

#include <chrono>
#include <memory>

#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/pace.hpp"

namespace varnolt::openapi {

struct RetryOptions {
  // The limit of each exchange, from the moment it goes (a wait for the
  // pace comes before); zero for none. One that runs out fails with
  // "context deadline exceeded" in its error.
  std::chrono::milliseconds RequestTimeout{0};
  // Further attempts of a request; zero for none. An idempotent request
  // (GET, HEAD, DELETE) is tried again after a failure to connect or
  // exchange, or a 429 or 5xx reply; any request, a POST included, after
  // a refusal by a limit (a 429, or a 503 with Retry-After), which the
  // service did not act on.
  int Retries = 0;
  // The pause before the first retry; it doubles with each attempt up to
  // MaxBackoff, and a random half of it is jitter. A reply's Retry-After
  // (seconds or an HTTP date) sets the pause instead when it is longer; one
  // beyond MaxRetryAfter ends the retries with that reply.
  std::chrono::milliseconds Backoff{200};
  std::chrono::milliseconds MaxBackoff{5000};
  std::chrono::milliseconds MaxRetryAfter{60000};
  // Refusals by a limit are waited out without counting against Retries,
  // for as long as the request's Context allows: what bulk work does, so
  // that a limit never fails a request while there is time.
  bool OutwaitLimits = false;
};

// Sends through `inner` with these options and, when `pacer` is given, at
// its pace: each attempt waits for its place, and every reply teaches it.
// A reply that follows an attempt which went out and got no reply at all is
// marked AfterUnansweredAttempt: the service may have acted on that
// attempt.
std::shared_ptr<HttpClient> NewRetryingHttpClient(std::shared_ptr<HttpClient> inner,
                                                  RetryOptions options,
                                                  std::shared_ptr<Pacer> pacer = nullptr);

}  // namespace varnolt::openapi
