// The event loop's back end: many exchanges at once over one libcurl multi
// handle, and the timers of the layers above it, all run by the one thread
// that turns the loop. libcurl does the waiting (curl_multi_poll, woken by
// curl_multi_wakeup). It is the bulk engine's (bulk.cpp) counterpart of the
// sequential client (curl_client.cpp), sharing its pieces (curl_easy.hpp).
// Internal: not installed.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi::curl_detail {

class Proxies;

class CurlLoop final : public HttpClient {
 public:
  // Exchanges share at most `connections` connections (HTTP/2 multiplexes
  // them on one where TLS offers it); `proxies` outlives the loop.
  CurlLoop(const HttpClientOptions& options, const Proxies& proxies, int connections);
  ~CurlLoop() override;
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // From the loop's own thread only (Do is not for this client). Once
  // stopped, Start fails at once with ErrNotSent.
  void Start(const HttpRequest& req, Completion done) override;
  void After(const Context& ctx, std::chrono::nanoseconds delay, Task task) override;

  // The loop's two halves, which its thread turns in turn. Wait returns
  // after at most `wait`, or sooner for traffic, a due timer or a Wake;
  // Perform drives libcurl, hands on what ended, and runs the timers that
  // are due (or whose Context is done).
  void Wait(std::chrono::milliseconds wait);
  void Perform();
  // Whether exchanges or timers are pending.
  bool Busy() const { return busy_ != 0 || !timers_.empty(); }

  // From any thread: a RunOnce that waits returns.
  void Wake();
  // From any thread, taking effect at the next turn: exchanges started from
  // then on fail with ErrNotSent and the timers run at once; with `abandon`
  // the exchanges in flight end with `why`.
  void Stop(const Error& why, bool abandon);
  // From the loop's thread, with nothing pending: the loop sends again.
  void Reopen();

  // What the loop counted; written by its thread, read by any.
  struct Counts {
    std::atomic<std::uint64_t> Attempts{0};  // exchanges started, redirects included
    std::atomic<std::uint64_t> Http1{0};     // replies over HTTP/1.x
    std::atomic<std::uint64_t> Http2{0};     // replies over HTTP/2
    std::atomic<std::uint64_t> Limited{0};   // refusals by a rate limit
  };
  const Counts& counts() const { return counts_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Transfer;
  struct Timer {
    Clock::time_point due;
    std::uint64_t seq;  // keeps the order of equal times
    Context ctx;
    Task task;
    bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void Begin(Transfer* t);
  void End(Transfer* t, CURLcode rc);
  void Hand(Transfer* t, HttpResult r);
  void ApplyStop();
  void RunTimers();
  Transfer* Take();

  const HttpClientOptions options_;
  const Proxies& proxies_;
  CURLM* const multi_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::vector<Transfer*> idle_;
  std::size_t busy_ = 0;
  // A min-heap by due time.
  std::vector<Timer> timers_;
  std::uint64_t seq_ = 0;
  bool stopped_ = false;
  std::atomic<bool> stop_asked_{false};
  std::mutex stop_mu_;
  std::optional<Error> stop_why_;
  bool abandon_ = false;
  Counts counts_;
};

}  // namespace varnolt::openapi::curl_detail
