// The event loop's back end (internal/curl_loop.hpp).
#include "varnolt/openapi/internal/curl_loop.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "varnolt/openapi/internal/curl_easy.hpp"
#include "varnolt/openapi/pace.hpp"

namespace varnolt::openapi::curl_detail {

namespace {

using std::chrono::milliseconds;

// While exchanges run, the loop turns at least this often: their progress
// callbacks, which watch for stalls and for their Contexts, run on each
// turn, and libcurl's own timers do not promise one.
constexpr milliseconds kWatchEvery{100};

}  // namespace

// An easy handle and the exchange it carries, across its redirects.
struct CurlLoop::Transfer {
  CurlEasy easy;
  const HttpRequest* req = nullptr;  // as started; the caller's
  std::optional<HttpRequest> hop;    // the redirect being followed, if any
  int hops = 0;
  std::vector<HttpRedirect> redirects;  // those followed so far, for the outcome
  Completion done;

  const HttpRequest& current() const { return hop ? *hop : *req; }
};

CurlLoop::CurlLoop(const HttpClientOptions& options, const Proxies& proxies, int connections)
    : options_(options), proxies_(proxies), multi_(curl_multi_init()) {
  InitCurlOnce();
  // Streams share a connection where the service speaks HTTP/2; otherwise
  // each exchange in flight keeps a connection of its own alive.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(std::max(connections, 100)));
}

CurlLoop::~CurlLoop() {
  // The handles leave the multi before either ends.
  for (auto& t : transfers_) curl_multi_remove_handle(multi_, t->easy.easy());
  transfers_.clear();
  curl_multi_cleanup(multi_);
}

CurlLoop::Transfer* CurlLoop::Take() {
  if (!idle_.empty()) {
    Transfer* t = idle_.back();
    idle_.pop_back();
    return t;
  }
  auto t = std::make_unique<Transfer>();
  ConfigureEasy(t->easy.easy(), options_, proxies_, nullptr);
  curl_easy_setopt(t->easy.easy(), CURLOPT_PRIVATE, t.get());
  transfers_.push_back(std::move(t));
  return transfers_.back().get();
}

void CurlLoop::Start(const HttpRequest& req, Completion done) {
  if (stopped_) {
    done(Failed(req, ErrNotSent()));
    return;
  }
  Transfer* t = Take();
  t->req = &req;
  t->hop.reset();
  t->hops = 0;
  t->redirects.clear();
  t->done = std::move(done);
  ++busy_;
  Begin(t);
}

void CurlLoop::Begin(Transfer* t) {
  const HttpRequest& req = t->current();
  std::optional<HttpResult> refused = t->easy.Refused(req);
  if (!refused) {
    if (auto bad = t->easy.PrepareHeaderLines(req)) refused = Failed(req, *bad);
  }
  if (refused) {
    Hand(t, std::move(*refused));
    return;
  }
  t->easy.PrepareExchange(req, options_.MaxBodySize, options_.StallTimeout, options_.MinSpeed);
  t->easy.SetMethodAndBody(req, CurlFollows(*t->req));
  // Over TLS the first exchange finds out whether the connection
  // multiplexes before the others open connections of their own.
  curl_easy_setopt(t->easy.easy(), CURLOPT_PIPEWAIT, req.URL.starts_with("https:") ? 1L : 0L);
  counts_.Attempts.fetch_add(1, std::memory_order_relaxed);
  curl_multi_add_handle(multi_, t->easy.easy());
}

// The exchange on `t` ended as `rc`: follow its redirect or hand it on.
void CurlLoop::End(Transfer* t, CURLcode rc) {
  curl_multi_remove_handle(multi_, t->easy.easy());
  const bool follows = CurlFollows(*t->req);
  std::string location;
  HttpResult r =
      t->easy.ReadOutcome(t->current(), RunEnd{rc, false}, follows ? nullptr : &location, proxies_);
  if (r.response) {
    auto& proto = r.response->Proto.starts_with("HTTP/2") ? counts_.Http2 : counts_.Http1;
    proto.fetch_add(1, std::memory_order_relaxed);
    if (RefusedByLimit(*r.response)) counts_.Limited.fetch_add(1, std::memory_order_relaxed);
  }
  if (!follows && !stopped_) {
    if (auto hop = NextHop(*t->req, r, std::move(location), t->hops)) {
      t->redirects.push_back(Hop(r, *hop, proxies_));
      t->hop = std::move(*hop);
      ++t->hops;
      Begin(t);
      return;
    }
  }
  Hand(t, std::move(r));
}

// The transfer is free again before its outcome is handed on, so that the
// completion may start another exchange on it.
void CurlLoop::Hand(Transfer* t, HttpResult r) {
  Chained(r, *t->req, std::move(t->redirects), proxies_);
  t->redirects.clear();
  Completion done = std::move(t->done);
  t->req = nullptr;
  t->hop.reset();
  --busy_;
  idle_.push_back(t);
  done(std::move(r));
}

void CurlLoop::After(const Context& ctx, std::chrono::nanoseconds delay, Task task) {
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<Clock::duration>(std::max(delay, delay.zero()));
  timers_.push_back(Timer{due, seq_++, ctx, std::move(task)});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
}

void CurlLoop::Wake() { curl_multi_wakeup(multi_); }

void CurlLoop::Stop(const Error& why, bool abandon) {
  {
    std::lock_guard guard(stop_mu_);
    if (!stop_why_) stop_why_ = why;
    abandon_ = abandon_ || abandon;
  }
  stop_asked_.store(true, std::memory_order_release);
  Wake();
}

void CurlLoop::ApplyStop() {
  if (!stop_asked_.exchange(false, std::memory_order_acq_rel)) return;
  stopped_ = true;
  std::optional<Error> why;
  bool abandon = false;
  {
    std::lock_guard guard(stop_mu_);
    why = stop_why_;
    abandon = abandon_;
  }
  // What waits runs now, and finds the loop stopped.
  for (auto& timer : timers_) timer.due = Clock::time_point::min();
  std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
  if (!abandon || !why) return;
  std::vector<Transfer*> flying;
  for (auto& t : transfers_) {
    if (t->req != nullptr) flying.push_back(t.get());
  }
  for (Transfer* t : flying) {
    curl_multi_remove_handle(multi_, t->easy.easy());
    HttpResult r = Failed(t->current(), *why);
    r.Sent = t->easy.record().connected;
    Hand(t, std::move(r));
  }
}

void CurlLoop::RunTimers() {
  const auto now = Clock::now();
  // A timer whose Context ended runs now.
  bool moved = false;
  for (auto& timer : timers_) {
    if (timer.due > now && timer.ctx.IsDone()) {
      timer.due = now;
      moved = true;
    }
  }
  if (moved) std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
  std::vector<Task> due;
  while (!timers_.empty() && timers_.front().due <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    due.push_back(std::move(timers_.back().task));
    timers_.pop_back();
  }
  // Outside the heap: a task may set timers of its own.
  for (auto& task : due) task();
}

void CurlLoop::Reopen() {
  std::lock_guard guard(stop_mu_);
  stop_asked_.store(false, std::memory_order_relaxed);
  stop_why_.reset();
  abandon_ = false;
  stopped_ = false;
}

void CurlLoop::Wait(milliseconds wait) {
  if (busy_ != 0) wait = std::min(wait, kWatchEvery);
  if (!timers_.empty()) {
    const auto until = timers_.front().due - Clock::now();
    wait = std::min(wait, std::chrono::ceil<milliseconds>(std::max(until, until.zero())));
  }
  // libcurl shortens the wait to its own next timer.
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 0)),
                  nullptr);
}

void CurlLoop::Perform() {
  ApplyStop();
  if (busy_ != 0) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    std::vector<std::pair<Transfer*, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t != nullptr && t->req != nullptr) ended.emplace_back(t, msg->data.result);
    }
    // The messages go with their handles once those leave the multi.
    for (auto& [t, rc] : ended) End(t, rc);
    if (mc != CURLM_OK && mc != CURLM_BAD_SOCKET) {
      // The multi handle itself failed: every exchange on it ends.
      std::vector<Transfer*> flying;
      for (auto& t : transfers_) {
        if (t->req != nullptr) flying.push_back(t.get());
      }
      for (Transfer* t : flying) {
        t->easy.SetErrorText(curl_multi_strerror(mc));
        End(t, CURLE_FAILED_INIT);
      }
    }
  }
  RunTimers();
}

}  // namespace varnolt::openapi::curl_detail
