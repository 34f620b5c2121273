// The bulk engine: a few event loops, each on a thread with a share of the
// requests, that keep many requests in flight on shared connections
// (multiplexed over HTTP/2 where TLS negotiates it, kept-alive HTTP/1.1
// connections otherwise). Every request goes through the same layers as a
// single one (retries, pace, trace: Layers), over the loops' back end, which
// has the sequential client's bounds and redirect rule. Requests come in
// through one callback, one at a time, and results go out through another,
// from the loops' threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // Requests in flight at once, at least 1, a request waiting for its pace
  // or its retry included. Over HTTP/1.1 each exchange takes a connection
  // of its own; over HTTP/2 they share one.
  int InFlight = 32;
  // The bounds of each exchange, as for NewHttpClient.
  HttpClientOptions Http;
  // The layers put over each loop's back end, once per loop (a client's
  // own: varnolt/bulk.hpp). Without, each loop sends through
  // NewRetryingHttpClient with Retry.
  std::function<std::shared_ptr<HttpClient>(std::shared_ptr<HttpClient> loop)> Layers;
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
  std::uint64_t Http1 = 0;     // replies that came over HTTP/1.x
  std::uint64_t Http2 = 0;     // replies that came over HTTP/2
  std::uint64_t Limited = 0;   // replies that refused a request for a rate limit
  // Requests abandoned in flight when the run's Context ended or Stop
  // abandoned them; they are handed on with that error.
  std::uint64_t Abandoned = 0;
  // Requests that ended unsent (a retry or a pace never came) for either.
  std::uint64_t NotSent = 0;
  // Why Stop ended the run early, if it did.
  std::optional<Error> Stopped;
};

class BulkEngine {
 public:
  explicit BulkEngine(BulkOptions options);
  ~BulkEngine();
  BulkEngine(const BulkEngine&) = delete;
  BulkEngine& operator=(const BulkEngine&) = delete;

  // What the source gives for the request the engine numbers `index`
  // (from 0, in the order the engine asks): a request, none for now, or
  // none at all. A source that has none for now is asked again once Wake
  // is called (or at the loop's next tick); once it gave none at all it is
  // asked no more, but a loop that asked at the same time may still get
  // none. The indices of requests not given go unused.
  struct Supply {
    Supply() = default;
    Supply(std::optional<HttpRequest> request) : Request(std::move(request)) {}  // NOLINT
    static Supply Later() {
      Supply s;
      s.Pending = true;
      return s;
    }
    std::optional<HttpRequest> Request;
    bool Pending = false;  // none for now, more to come
  };
  // Called from every loop's thread, and possibly at the same time on
  // several, so that building requests runs on every loop at once: it does
  // its own locking, and never waits.
  using Source = std::function<Supply(std::size_t index)>;
  // The outcome of the request the source gave for `index`, in the order
  // outcomes arrive. A result with an error and Sent may have been acted
  // on by the service. Called from every loop's thread, and possibly at
  // the same time on several: it does its own locking.
  using Sink = std::function<void(std::size_t index, HttpResult result)>;
  using Tick = std::function<void(const BulkStats&)>;

  // Sends every request the source gives until it gives no more and each
  // has ended, or until `ctx` is done or Stop is called: then no more are
  // taken, and each one taken is handed to the sink (those in flight, when
  // `ctx` ends, with its error). The requests' own Contexts bound them one
  // by one. Connections stay for the next run of this engine.
  BulkStats Run(const Context& ctx, const Source& next, const Sink& done, const Tick& tick = {});

  // From any thread while a run lasts (its sink, say): no more requests are
  // taken, those that wait to be sent end with ErrNotSent, and with
  // `abandon` those in flight end with `why`; else they run to their end.
  // The run's stats carry `why`.
  void Stop(const Error& why, bool abandon = false);
  // Why Stop ended the current run, once it has.
  [[nodiscard]] std::optional<Error> Stopped() const;
  // From any thread: loops whose source had none for now ask it again.
  void Wake();
  // The event loops the engine runs, each on a thread of its own.
  [[nodiscard]] int Loops() const { return static_cast<int>(loops_.size()); }

 private:
  struct Loop;
  struct Shared;
  void RunLoop(Loop& loop, Shared& shared, bool ticks);
  BulkStats Counted() const;

  BulkOptions options_;
  // The proxies of the environment, as every exchange of the engine's
  // takes them.
  std::unique_ptr<const curl_detail::Proxies> proxies_;
  std::vector<std::unique_ptr<Loop>> loops_;
  mutable std::mutex stop_mu_;
  std::optional<Error> stopped_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoning_{false};
};

}  // namespace varnolt::openapi
