// The event loop's back end (internal/curl_loop.hpp).
#include "varnolt/openapi/internal/curl_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "varnolt/base/format.hpp"
#include "varnolt/openapi/internal/curl_easy.hpp"
#include "varnolt/openapi/pace.hpp"

namespace varnolt::openapi::curl_detail {

namespace {

using std::chrono::milliseconds;

// While exchanges run, each is driven at least this often, ready or not:
// their progress callbacks, which watch for stalls and for their Contexts,
// run then, and libcurl's own timers do not promise a call.
constexpr milliseconds kWatchEvery{100};

std::uint32_t epollEvents(int want) {
  std::uint32_t events = 0;
  if (want == CURL_POLL_IN || want == CURL_POLL_INOUT) events |= EPOLLIN;
  if (want == CURL_POLL_OUT || want == CURL_POLL_INOUT) events |= EPOLLOUT;
  return events;
}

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
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ >= 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    broken_ = Sprintf("cannot make an event loop: %s", std::strerror(errno));
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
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
  // Closes the connections, through OnCloseSocket.
  curl_multi_cleanup(multi_);
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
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
  CURL* e = t->easy.easy();
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  transfers_.push_back(std::move(t));
  return transfers_.back().get();
}

void CurlLoop::Start(const HttpRequest& req, Completion done) {
  if (stopped_) {
    done(Failed(req, ErrNotSent()));
    return;
  }
  if (!broken_.empty()) {
    done(Failed(req, Error(broken_)));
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

void CurlLoop::Wake() {
  const std::uint64_t one = 1;
  // A full counter (never, in practice) wakes the loop all the same.
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

// --- libcurl's sockets and timer -----------------------------------------------

CurlLoop::Socket* CurlLoop::Slot(curl_socket_t s) {
  if (s < 0) return nullptr;
  const auto i = static_cast<std::size_t>(s);
  if (i >= sockets_.size()) sockets_.resize(std::max(i + 1, 2 * sockets_.size()));
  return &sockets_[i];
}

void CurlLoop::Watch(curl_socket_t s, int what) {
  Socket* k = Slot(s);
  if (k == nullptr) return;
  k->want = what == CURL_POLL_REMOVE ? 0 : what;
  if (!k->dirty) {
    k->dirty = true;
    changed_.push_back(s);
  }
}

int CurlLoop::OnSocket(CURL*, curl_socket_t s, int what, void* loop, void*) {
  static_cast<CurlLoop*>(loop)->Watch(s, what);
  return 0;
}

int CurlLoop::OnTimer(CURLM*, long timeout_ms, void* loop) {
  auto* self = static_cast<CurlLoop*>(loop);
  if (timeout_ms < 0) {
    self->curl_due_.reset();
  } else {
    self->curl_due_ = Clock::now() + milliseconds(timeout_ms);
  }
  return 0;
}

// A connection's socket: new, so in no epoll set whatever its number was
// before.
curl_socket_t CurlLoop::OnOpenSocket(void* loop, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t s =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (Socket* k = static_cast<CurlLoop*>(loop)->Slot(s)) {
    k->want = 0;
    k->held = 0;
    k->own = true;
  }
  return s;
}

// Its close takes it out of the epoll set.
int CurlLoop::OnCloseSocket(void* loop, curl_socket_t s) {
  if (Socket* k = static_cast<CurlLoop*>(loop)->Slot(s)) {
    k->want = 0;
    k->held = 0;
    k->own = false;
  }
  return ::close(s);
}

void CurlLoop::SyncSockets() {
  for (const curl_socket_t s : changed_) {
    Socket& k = sockets_[static_cast<std::size_t>(s)];
    k.dirty = false;
    const std::uint32_t want = epollEvents(k.want);
    // A connection's socket stays in the set while it idles.
    if (want == k.held || (want == 0 && k.own)) continue;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = s;
    if (want == 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s, &ev);
    } else if (::epoll_ctl(epoll_, k.held != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0) {
      // A socket closed and opened again behind the loop's back.
      ::epoll_ctl(epoll_, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev);
    }
    k.held = want;
  }
  changed_.clear();
}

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
  const auto now = Clock::now();
  auto shorten = [&](Clock::time_point due) {
    const auto until = due - now;
    wait = std::min(wait, std::chrono::ceil<milliseconds>(std::max(until, until.zero())));
  };
  if (busy_ != 0) shorten(watched_ + kWatchEvery);
  if (!timers_.empty()) shorten(timers_.front().due);
  if (curl_due_) shorten(*curl_due_);
  SyncSockets();
  if (epoll_ < 0) return;
  std::array<epoll_event, 64> events;
  const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(std::max<long long>(wait.count(), 0)));
  for (int i = 0; i < n; ++i) {
    // Copies: the kernel's struct is packed.
    const curl_socket_t s = events[i].data.fd;
    const std::uint32_t got = events[i].events;
    ready_.emplace_back(s, got);
  }
}

void CurlLoop::Perform() {
  ApplyStop();
  CURLMcode mc = CURLM_OK;
  auto act = [&](curl_socket_t s, int bits) {
    int running = 0;
    const CURLMcode m = curl_multi_socket_action(multi_, s, bits, &running);
    if (m != CURLM_OK && m != CURLM_BAD_SOCKET) mc = m;
  };
  for (const auto& [s, events] : ready_) {
    if (s == wake_) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
      continue;
    }
    Socket* k = Slot(s);
    if (k == nullptr) continue;
    if (k->want == 0) {
      // An idle connection that the service closed or spoke on: libcurl
      // finds out when it takes the connection again.
      if (k->held != 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s, nullptr);
        k->held = 0;
      }
      continue;
    }
    int bits = 0;
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) bits |= CURL_CSELECT_IN;
    if ((events & EPOLLOUT) != 0) bits |= CURL_CSELECT_OUT;
    if ((events & EPOLLERR) != 0) bits |= CURL_CSELECT_ERR;
    act(s, bits);
  }
  ready_.clear();
  auto now = Clock::now();
  if (curl_due_ && *curl_due_ <= now) {
    curl_due_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  if (busy_ != 0 && now - watched_ >= kWatchEvery) {
    watched_ = now;
    std::vector<curl_socket_t> watched;
    for (std::size_t s = 0; s < sockets_.size(); ++s) {
      if (sockets_[s].want != 0) watched.push_back(static_cast<curl_socket_t>(s));
    }
    for (const curl_socket_t s : watched) act(s, 0);
  }
  {
    // Kept from turn to turn, as its room.
    std::vector<std::pair<Transfer*, CURLcode>>& ended = ended_;
    ended.clear();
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
