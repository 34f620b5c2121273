// When an exchange is tried again: the rules the retrying client and the
// bulk engine share. Internal: not installed.
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string_view>

#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/retry.hpp"

namespace varnolt::openapi::retry_detail {

// Adding and replacing are not idempotent: a reply lost after the service
// took the request would pin twice.
inline bool Idempotent(std::string_view method) {
  return method == "GET" || method == "DELETE" || method == "HEAD";
}

// How long to wait before attempt `attempt` + 1 of an idempotent request,
// or absent when the outcome `r` is not worth another one: a failure to
// connect or exchange, a 429 or a 5xx are; Retry-After lengthens the pause,
// and one beyond MaxRetryAfter ends the retries.
std::optional<std::chrono::milliseconds> PauseBefore(const HttpResult& r, int attempt,
                                                     const RetryOptions& o, std::mt19937_64& rng);

}  // namespace varnolt::openapi::retry_detail
