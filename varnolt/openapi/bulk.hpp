// The bulk engine: event loops over libcurl's multi interface (a few, each
// on a thread with a share of the requests) that keep many requests in
// flight on shared connections (multiplexed over HTTP/2
// where TLS negotiates it, kept-alive HTTP/1.1 connections otherwise), with
// the sequential client's bounds, redirect rules and retries. Requests come
// in through one callback, one at a time, and results go out through
// another, from the loops' threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/retry.hpp"

namespace varnolt::openapi {

namespace curl_detail {
class Proxies;
}  // namespace curl_detail

struct BulkOptions {
  // Requests in flight at once, at least 1. Over HTTP/1.1 each takes a
  // connection of its own; over HTTP/2 they share one.
  int InFlight = 32;
  // The bounds of each exchange, as for NewHttpClient.
  HttpClientOptions Http;
  // The per-exchange limit and the retries of idempotent requests, as for
  // NewRetryingHttpClient. A POST is never retried.
  RetryOptions Retry;
  // Event loops, each on a thread of its own with its share of InFlight;
  // zero for one per 10 in flight, at most 6 and at most the processors.
  int Loops = 0;
  // How often Tick is called while the run lasts.
  std::chrono::milliseconds TickEvery{100};
};

// What a run did, as the progress callback and the end of the run see it.
struct BulkStats {
  std::uint64_t Taken = 0;     // requests taken from the source
  std::uint64_t Ended = 0;     // requests whose outcome was handed on
  std::uint64_t Failed = 0;    // of those, ended with an error
  std::uint64_t Attempts = 0;  // exchanges started, retries and redirects included
  std::uint64_t Retries = 0;
  std::uint64_t Http1 = 0;  // replies that came over HTTP/1.x
  std::uint64_t Http2 = 0;  // replies that came over HTTP/2
  // Requests abandoned in flight or waiting for a retry when the run's
  // Context ended; they are handed on with the Context's error.
  std::uint64_t Abandoned = 0;
};

class BulkEngine {
 public:
  explicit BulkEngine(BulkOptions options);
  ~BulkEngine();
  BulkEngine(const BulkEngine&) = delete;
  BulkEngine& operator=(const BulkEngine&) = delete;

  // The request the engine numbers `index` (from 0, in the order the
  // engine asks), or absent when there are no more. Called from every
  // loop's thread, and possibly at the same time on several, so that
  // building requests runs on every loop at once: it does its own locking.
  // Once it gave none it is asked no more, but a loop that asked at the
  // same time may still get none; the indices so spent go unused.
  using Source = std::function<std::optional<HttpRequest>(std::size_t index)>;
  // The outcome of the request the source gave for `index`, in the order
  // outcomes arrive. A result with an error and Sent may have been acted
  // on by the service. Called from every loop's thread, and possibly at
  // the same time on several: it does its own locking.
  using Sink = std::function<void(std::size_t index, HttpResult result)>;
  using Tick = std::function<void(const BulkStats&)>;

  // Sends every request the source gives until it gives no more and each
  // has ended, or until `ctx` is done: then no more are taken, those in
  // flight are abandoned, and each is handed to the sink with the
  // Context's error. The requests' own Contexts bound them one by one.
  // Connections stay for the next run of this engine.
  BulkStats Run(const Context& ctx, const Source& next, const Sink& done, const Tick& tick = {});

 private:
  struct Loop;
  struct Shared;
  void RunLoop(Loop& loop, Shared& shared, bool ticks);
  // The sum of every loop's counts of the current run.
  BulkStats Counted() const;

  BulkOptions options_;
  // The proxies of the environment, as every exchange of the engine's
  // takes them.
  std::unique_ptr<const curl_detail::Proxies> proxies_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace varnolt::openapi
