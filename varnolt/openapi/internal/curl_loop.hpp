// The event loop's back end: many exchanges at once over one libcurl multi
// handle, and the timers of the layers above it, all run by the one thread
// that turns the loop. The loop waits on its own epoll set, which libcurl's
// socket and timer callbacks keep, and drives only the sockets that are
// ready (curl_multi_socket_action): libcurl's own wait and perform poll
// every socket on every turn, a cost that grows with the exchanges in
// flight. A Wake writes to an eventfd in the same set. It is the bulk engine's (bulk.cpp)
// counterpart of the sequential client (curl_client.cpp), sharing its pieces (curl_easy.hpp).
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
#include <utility>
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
  bool OwnsTimers() const override { return true; }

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
  // By socket: what libcurl waits for (CURL_POLL_*, 0 for nothing) and what
  // the epoll set holds for it (epoll events, 0 for none). A connection's
  // socket, which the loop opens and closes itself (`own`), stays in the
  // set while libcurl waits for nothing on it, until it reports an event:
  // a kept-alive connection goes from one exchange to the next without a
  // change to the set. `dirty`: in changed_.
  struct Socket {
    int want = 0;
    std::uint32_t held = 0;
    bool own = false;
    bool dirty = false;
  };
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
  // libcurl's wishes for its sockets and its timer (the callbacks), and the
  // epoll set brought up to date with them before each wait.
  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* loop, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* loop);
  static curl_socket_t OnOpenSocket(void* loop, curlsocktype purpose, curl_sockaddr* address);
  static int OnCloseSocket(void* loop, curl_socket_t s);
  Socket* Slot(curl_socket_t s);
  void Watch(curl_socket_t s, int what);
  void SyncSockets();

  const HttpClientOptions options_;
  const Proxies& proxies_;
  CURLM* const multi_;
  // The epoll set and the eventfd that Wake writes to.
  int epoll_ = -1;
  int wake_ = -1;
  // Why the loop cannot wait, when its epoll set or eventfd could not be
  // made; every exchange then fails with it.
  std::string broken_;
  std::vector<Socket> sockets_;
  // The sockets whose wish changed since the last wait.
  std::vector<curl_socket_t> changed_;
  // The events of the last wait, for Perform.
  std::vector<std::pair<curl_socket_t, std::uint32_t>> ready_;
  // The exchanges that ended in a turn.
  std::vector<std::pair<Transfer*, CURLcode>> ended_;
  // When libcurl asked to be called for its timers, if it did.
  std::optional<Clock::time_point> curl_due_;
  // When the exchanges in flight were last driven whether ready or not.
  Clock::time_point watched_{};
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
