// A decorator of an HTTP client that limits each exchange in time and
// retries idempotent requests (GET, HEAD, DELETE) after a failure to
// connect or exchange, or a 429 or 5xx reply.
#pragma once

#include <chrono>
#include <memory>

#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi {

struct RetryOptions {
  // The limit of each exchange; zero for none. One that runs out fails with
  // "context deadline exceeded" in its error.
  std::chrono::milliseconds RequestTimeout{0};
  // Further attempts of an idempotent request; zero for none.
  int Retries = 0;
  // The pause before the first retry; it doubles with each attempt up to
  // MaxBackoff, and a random half of it is jitter. A reply's Retry-After
  // (seconds or an HTTP date) sets the pause instead when it is longer; one
  // beyond MaxRetryAfter ends the retries with that reply.
  std::chrono::milliseconds Backoff{200};
  std::chrono::milliseconds MaxBackoff{5000};
  std::chrono::milliseconds MaxRetryAfter{60000};
};

// Sends through `inner` with these options. A reply that follows an attempt
// which went out and got no reply at all is marked AfterUnansweredAttempt:
// the service may have acted on that attempt.
std::shared_ptr<HttpClient> NewRetryingHttpClient(std::shared_ptr<HttpClient> inner,
                                                  RetryOptions options);

}  // namespace varnolt::openapi
