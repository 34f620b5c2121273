#include "varnolt/openapi/bulk.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "varnolt/openapi/internal/curl_easy.hpp"
#include "varnolt/openapi/internal/retry_rules.hpp"

namespace varnolt::openapi {

namespace {

using Clock = std::chrono::steady_clock;
using curl_detail::CurlEasy;
using std::chrono::milliseconds;

// One request from the moment it is taken to the moment its outcome is
// handed on, across its redirects and retries.
struct Item {
  std::size_t index = 0;
  HttpRequest req;                 // as the source gave it
  std::optional<HttpRequest> hop;  // the redirect being followed, if any
  int hops = 0;
  // The redirects followed so far, for the outcome.
  std::vector<HttpRedirect> redirects;
  int attempt = 0;
  // Whether an earlier attempt went out and got no reply at all.
  bool unanswered = false;
  // The outcome that a retry waits to improve on, handed on if it never runs.
  std::optional<HttpResult> last;

  const HttpRequest& current() const { return hop ? *hop : req; }
};

// An easy handle and the request it carries.
struct Slot {
  CurlEasy easy;
  std::optional<Item> item;
  Clock::time_point started;
};

struct Waiting {
  Clock::time_point due;
  std::size_t seq;  // keeps the order of equal times
  Item* item;
  bool operator>(const Waiting& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

}  // namespace

// One event loop: a multi handle, its connections and its slots, driven
// by libcurl's socket interface over an epoll set of its own. libcurl says
// which sockets it waits on and when its next timer is due; the loop wakes
// for exactly those, and each wake-up runs only the transfers whose socket
// is ready, instead of every transfer and a poll of every socket.
struct BulkEngine::Loop {
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;
  std::mt19937_64 rng{std::random_device{}()};
  int epoll = -1;
  // Written when the run's Context ends, so a loop waiting in epoll wakes.
  int wake = -1;
  // When libcurl wants its timers run; absent when it has none.
  std::optional<Clock::time_point> timer;

  // What this loop counted in the current run. Only the loop writes them;
  // the loop that ticks reads every loop's while they run, so no lock is
  // shared on every request.
  struct Counts {
    std::atomic<std::uint64_t> Taken{0}, Ended{0}, Failed{0}, Attempts{0}, Retries{0}, Http1{0},
        Http2{0}, Abandoned{0};
    void Reset() {
      for (auto* c : {&Taken, &Ended, &Failed, &Attempts, &Retries, &Http1, &Http2, &Abandoned}) {
        c->store(0, std::memory_order_relaxed);
      }
    }
    void AddTo(BulkStats& s) const {
      constexpr auto r = std::memory_order_relaxed;
      s.Taken += Taken.load(r);
      s.Ended += Ended.load(r);
      s.Failed += Failed.load(r);
      s.Attempts += Attempts.load(r);
      s.Retries += Retries.load(r);
      s.Http1 += Http1.load(r);
      s.Http2 += Http2.load(r);
      s.Abandoned += Abandoned.load(r);
    }
  };
  alignas(64) Counts counts;
  static void Bump(std::atomic<std::uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  Loop() {
    multi = curl_multi_init();
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Loop() {
    // The handles leave the multi before either ends.
    for (auto& s : slots) curl_multi_remove_handle(multi, s->easy.easy());
    slots.clear();
    curl_multi_cleanup(multi);
    close(wake);
    close(epoll);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // What the epoll set holds of each descriptor: the events it waits
  // for, whether libcurl still asks for them, and whether the socket is a
  // connection that this loop opened and will see closed.
  struct Watch {
    std::uint32_t events = 0;  // 0: not in the set
    bool wanted = false;
    bool ours = false;
  };
  std::vector<Watch> watch;

  Watch& At(curl_socket_t s) {
    const auto i = static_cast<std::size_t>(s);
    if (watch.size() <= i) watch.resize(i + 1);
    return watch[i];
  }

  void Unwatch(curl_socket_t s, Watch& w) {
    if (w.events != 0) epoll_ctl(epoll, EPOLL_CTL_DEL, s, nullptr);
    w.events = 0;
    w.wanted = false;
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* L = static_cast<Loop*>(user);
    Watch& w = L->At(s);
    if (what == CURL_POLL_REMOVE) {
      // A kept-alive connection between two requests stays in the set,
      // waiting for input it will not get, so that the next request on it
      // costs no change of the set. A socket that this loop will not see
      // closed leaves the set, as does one waiting to send.
      if (w.ours && w.events == EPOLLIN) {
        w.wanted = false;
      } else {
        L->Unwatch(s, w);
      }
      return 0;
    }
    const std::uint32_t events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
    w.wanted = true;
    if (w.events == events) return 0;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;
    const int op = w.events != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(L->epoll, op, s, &ev) != 0) {
      epoll_ctl(L->epoll, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev);
    }
    w.events = events;
    return 0;
  }

  // The connections' sockets are opened and closed here, so that the set
  // never holds a closed descriptor whose number a new socket took.
  static curl_socket_t OnOpen(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* L = static_cast<Loop*>(user);
    const curl_socket_t s = socket(addr->family, addr->socktype, addr->protocol);
    if (s != CURL_SOCKET_BAD) L->At(s) = Watch{.ours = true};
    return s;
  }

  static int OnClose(void* user, curl_socket_t s) {
    auto* L = static_cast<Loop*>(user);
    L->Unwatch(s, L->At(s));
    L->At(s).ours = false;
    return close(s);
  }

  // Input on a connection that no transfer uses: the service closed it or
  // sent what nobody asked for. libcurl finds out when it next takes it.
  bool Stray(curl_socket_t s) {
    Watch& w = At(s);
    if (w.wanted) return false;
    Unwatch(s, w);
    return true;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* L = static_cast<Loop*>(user);
    if (timeout_ms < 0) {
      L->timer.reset();
    } else {
      L->timer = Clock::now() + milliseconds(timeout_ms);
    }
    return 0;
  }

  // Runs libcurl on every socket that a transfer waits on.
  void Kick() {
    for (std::size_t fd = 0; fd < watch.size(); ++fd) {
      if (watch[fd].wanted) Drive(static_cast<curl_socket_t>(fd), 0);
    }
  }

  // Runs libcurl on one socket (`fd`, with the events seen) or on its
  // timers (CURL_SOCKET_TIMEOUT).
  CURLMcode Drive(curl_socket_t fd, int events) {
    int running = 0;
    return curl_multi_socket_action(multi, fd, events, &running);
  }
};

// What the loops of one run share. The tick is called under the lock, so
// the caller sees it one at a time; the source and the sink are not.
struct BulkEngine::Shared {
  Shared(const Context& ctx, const Source& next, const Sink& done, const Tick& tick)
      : ctx(ctx), next(next), done(done), tick(tick) {}

  const Context& ctx;
  const Source& next;
  const Sink& done;
  const Tick& tick;
  std::atomic<std::size_t> index{0};
  std::atomic<bool> exhausted{false};
  std::mutex mu;
};

BulkStats BulkEngine::Counted() const {
  BulkStats stats;
  for (const auto& l : loops_) l->counts.AddTo(stats);
  return stats;
}

BulkEngine::BulkEngine(BulkOptions options)
    : options_(std::move(options)),
      proxies_(std::make_unique<curl_detail::Proxies>(curl_detail::Proxies::FromEnvironment())) {
  curl_detail::InitCurlOnce();
  options_.InFlight = std::max(1, options_.InFlight);
  // A loop's thread is the limit at some 20,000 requests a second, well
  // before the service over loopback; more loops share the work, each with
  // connections of its own, and each costs CPU of its own (fewer events
  // per wake-up). At 32 in flight three loops finish 10,000 adds in 0.78
  // of the time two take, for 5% more CPU; a fourth gains some 12% more
  // speed for 8% more CPU. At 128 six loops take 0.80 of the time of four
  // for 4% more CPU; eight gain little more for 6% more again.
  int loops = options_.Loops;
  if (loops <= 0) {
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    loops = std::clamp(options_.InFlight / 10, 1, std::min(6, cores));
  }
  loops = std::min(loops, options_.InFlight);
  for (int l = 0; l < loops; ++l) {
    auto loop = std::make_unique<Loop>();
    const int slots = options_.InFlight / loops + (l < options_.InFlight % loops ? 1 : 0);
    // Streams share a connection where the service speaks HTTP/2;
    // otherwise each request in flight keeps a connection of its own alive.
    curl_multi_setopt(loop->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(loop->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(slots));
    curl_multi_setopt(loop->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(slots));
    curl_multi_setopt(loop->multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                      static_cast<long>(std::max(slots, 100)));
    for (int i = 0; i < slots; ++i) {
      auto s = std::make_unique<Slot>();
      curl_detail::ConfigureEasy(s->easy.easy(), options_.Http, *proxies_, nullptr);
      curl_easy_setopt(s->easy.easy(), CURLOPT_PRIVATE, s.get());
      curl_easy_setopt(s->easy.easy(), CURLOPT_OPENSOCKETFUNCTION, &Loop::OnOpen);
      curl_easy_setopt(s->easy.easy(), CURLOPT_OPENSOCKETDATA, loop.get());
      curl_easy_setopt(s->easy.easy(), CURLOPT_CLOSESOCKETFUNCTION, &Loop::OnClose);
      curl_easy_setopt(s->easy.easy(), CURLOPT_CLOSESOCKETDATA, loop.get());
      loop->slots.push_back(std::move(s));
    }
    loops_.push_back(std::move(loop));
  }
}

BulkEngine::~BulkEngine() = default;

BulkStats BulkEngine::Run(const Context& ctx, const Source& next, const Sink& done,
                          const Tick& tick) {
  Shared sh(ctx, next, done, tick);
  for (auto& l : loops_) l->counts.Reset();
  std::vector<std::thread> others;
  for (std::size_t l = 1; l < loops_.size(); ++l) {
    others.emplace_back([this, l, &sh] { RunLoop(*loops_[l], sh, false); });
  }
  RunLoop(*loops_[0], sh, true);
  for (auto& t : others) t.join();
  const BulkStats stats = Counted();
  std::lock_guard guard(sh.mu);
  if (tick) tick(stats);
  return stats;
}

void BulkEngine::RunLoop(Loop& L, Shared& sh, bool ticks) {
  const Context& ctx = sh.ctx;
  const milliseconds limit = options_.Retry.RequestTimeout;
  std::vector<Slot*> idle;
  for (auto& s : L.slots) idle.push_back(s.get());
  // Items waiting for a retry; they own their records.
  std::vector<std::unique_ptr<Item>> parked;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> waiting;
  std::size_t seq = 0;
  bool exhausted = false;
  std::size_t busy = 0;

  CancelRegistration wake;
  if (ctx.Done().stop_possible()) {
    const int fd = L.wake;
    wake = ctx.OnCancel([fd] {
      const std::uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }
  Loop::Counts& counts = L.counts;

  std::vector<std::pair<std::size_t, HttpResult>> ended;
  const curl_detail::Proxies& proxies = *proxies_;
  auto hand_on = [&](Item& item, HttpResult r, bool abandoned = false) {
    if (item.unanswered && r.response) r.response->AfterUnansweredAttempt = true;
    curl_detail::Chained(r, item.req, std::move(item.redirects), proxies);
    Loop::Bump(counts.Ended);
    if (r.error) Loop::Bump(counts.Failed);
    if (abandoned) Loop::Bump(counts.Abandoned);
    // Outside the lock: what the sink makes of a result (decoding it,
    // say) runs on every loop at once. It runs once the freed slots carry
    // their next requests, so that those go out first.
    ended.emplace_back(item.index, std::move(r));
  };
  auto hand_over = [&] {
    for (auto& [index, r] : ended) sh.done(index, std::move(r));
    ended.clear();
  };

  // Starts the item's current request on an idle slot; false when it
  // ended at once (a refused URL or header).
  auto start = [&](Slot* s, Item item) {
    // libcurl reads the body, and the progress callback the Context, where
    // they are while the exchange runs: in the slot.
    s->item = std::move(item);
    const HttpRequest& req = s->item->current();
    std::optional<HttpResult> refused = s->easy.Refused(req);
    if (!refused) {
      if (auto bad = s->easy.PrepareHeaderLines(req)) refused = curl_detail::Failed(req, *bad);
    }
    if (refused) {
      Item gone = std::move(*s->item);
      s->item.reset();
      idle.push_back(s);
      hand_on(gone, std::move(*refused));
      return;
    }
    s->easy.PrepareExchange(req, options_.Http.MaxBodySize, options_.Http.StallTimeout,
                            options_.Http.MinSpeed);
    s->easy.SetMethodAndBody(req, curl_detail::CurlFollows(req));
    // Over TLS the first request finds out whether the connection
    // multiplexes before the others open connections of their own.
    curl_easy_setopt(s->easy.easy(), CURLOPT_PIPEWAIT, req.URL.starts_with("https:") ? 1L : 0L);
    s->started = Clock::now();
    Loop::Bump(counts.Attempts);
    ++busy;
    curl_multi_add_handle(L.multi, s->easy.easy());
  };

  // The exchange on `s` ended as `end`: follow, retry or hand on.
  auto finish = [&](Slot* s, curl_detail::RunEnd end, std::optional<Error> timed_out) {
    curl_multi_remove_handle(L.multi, s->easy.easy());
    --busy;
    Item item = std::move(*s->item);
    s->item.reset();
    idle.push_back(s);
    const HttpRequest& req = item.current();
    const bool follows = curl_detail::CurlFollows(item.req);
    std::string location;
    HttpResult r = s->easy.ReadOutcome(req, end, follows ? nullptr : &location, proxies);
    if (timed_out) {
      const bool sent = r.Sent;
      r = curl_detail::Failed(req, *timed_out);
      r.Sent = sent;
    }
    if (r.response) {
      Loop::Bump(r.response->Proto.starts_with("HTTP/2") ? counts.Http2 : counts.Http1);
    }
    if (!follows) {
      if (auto hop = curl_detail::NextHop(item.req, r, std::move(location), item.hops)) {
        item.redirects.push_back(curl_detail::Hop(r, *hop, proxies));
        item.hop = std::move(*hop);
        ++item.hops;
        Slot* again = idle.back();
        idle.pop_back();
        start(again, std::move(item));
        return;
      }
    }
    const RetryOptions& ro = options_.Retry;
    if (retry_detail::Idempotent(item.req.Method) && item.attempt < ro.Retries && !ctx.IsDone() &&
        !item.req.Ctx.IsDone()) {
      if (auto pause = retry_detail::PauseBefore(r, item.attempt, ro, L.rng)) {
        item.unanswered = item.unanswered || (r.error && !r.response && r.Sent);
        ++item.attempt;
        item.hop.reset();
        item.hops = 0;
        item.redirects.clear();
        item.last = std::move(r);
        Loop::Bump(counts.Retries);
        auto owned = std::make_unique<Item>(std::move(item));
        waiting.push(Waiting{Clock::now() + *pause, seq++, owned.get()});
        parked.push_back(std::move(owned));
        return;
      }
    }
    hand_on(item, std::move(r));
  };

  auto take_parked = [&](Item* p) {
    auto it = std::find_if(parked.begin(), parked.end(), [p](auto& u) { return u.get() == p; });
    Item item = std::move(**it);
    parked.erase(it);
    return item;
  };

  // The multi handle itself failed: every exchange on it ends.
  auto fail_all = [&](CURLMcode mc) {
    // A socket that closed while earlier events were handled is no
    // failure.
    if (mc == CURLM_OK || mc == CURLM_BAD_SOCKET) return;
    for (auto& s : L.slots) {
      if (!s->item) continue;
      s->easy.SetErrorText(curl_multi_strerror(mc));
      finish(s.get(), curl_detail::RunEnd{CURLE_FAILED_INIT, false}, std::nullopt);
    }
  };
  // Hands on what libcurl says has ended; true when anything had.
  auto drain = [&] {
    bool any = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(L.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* s = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
      if (s == nullptr || !s->item) continue;
      // The message goes with the handle once it leaves the multi.
      const CURLcode rc = msg->data.result;
      finish(s, curl_detail::RunEnd{rc, false}, std::nullopt);
      any = true;
    }
    return any;
  };

  std::array<epoll_event, 64> events{};
  Clock::time_point last_tick = Clock::now();
  Clock::time_point last_kick = last_tick;
  for (;;) {
    if (ctx.IsDone()) break;
    // Fill the idle slots: due retries first, then new requests.
    const auto now = Clock::now();
    while (!idle.empty()) {
      if (!waiting.empty() && waiting.top().due <= now) {
        Item* p = waiting.top().item;
        waiting.pop();
        Item item = take_parked(p);
        item.last.reset();
        Slot* s = idle.back();
        idle.pop_back();
        start(s, std::move(item));
        continue;
      }
      if (exhausted || sh.exhausted.load(std::memory_order_acquire)) {
        exhausted = true;
        break;
      }
      // Outside any lock: each loop builds its own requests.
      Item item;
      item.index = sh.index.fetch_add(1, std::memory_order_relaxed);
      std::optional<HttpRequest> req = sh.next(item.index);
      if (!req) {
        sh.exhausted.store(true, std::memory_order_release);
        exhausted = true;
        break;
      }
      item.req = std::move(*req);
      Loop::Bump(counts.Taken);
      Slot* s = idle.back();
      idle.pop_back();
      start(s, std::move(item));
    }
    if (busy == 0 && waiting.empty() && exhausted) break;

    // libcurl's due timers: new transfers start here, time-outs end.
    if (L.timer && *L.timer <= Clock::now()) {
      L.timer.reset();
      fail_all(L.Drive(CURL_SOCKET_TIMEOUT, 0));
    }
    // What ended is replaced before the loop sleeps.
    if (drain()) continue;
    hand_over();

    // Wait for traffic, libcurl's timer, the next retry, the next tick or
    // a cancellation.
    auto after = Clock::now();
    Clock::duration wait = options_.TickEvery - (after - last_kick);
    if (L.timer) wait = std::min(wait, *L.timer - after);
    if (!waiting.empty()) wait = std::min(wait, waiting.top().due - after);
    if (ticks && sh.tick) wait = std::min(wait, options_.TickEvery - (after - last_tick));
    if (limit > milliseconds(0)) wait = std::min<Clock::duration>(wait, limit);
    int wait_ms = 0;
    if (wait > Clock::duration::zero()) {
      // Rounded up: a wake-up before libcurl's timer is due does nothing.
      wait_ms = static_cast<int>(std::chrono::ceil<milliseconds>(wait).count());
    }
    const int n = epoll_wait(L.epoll, events.data(), static_cast<int>(events.size()), wait_ms);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == L.wake) {
        std::uint64_t count = 0;
        (void)!read(fd, &count, sizeof count);
        continue;
      }
      if (L.Stray(fd)) continue;
      const std::uint32_t e = events[i].events;
      int what = 0;
      if ((e & EPOLLIN) != 0) what |= CURL_CSELECT_IN;
      if ((e & EPOLLOUT) != 0) what |= CURL_CSELECT_OUT;
      if ((e & (EPOLLERR | EPOLLHUP)) != 0) what |= CURL_CSELECT_ERR;
      fail_all(L.Drive(fd, what));
    }
    after = Clock::now();
    if (after - last_kick >= options_.TickEvery) {
      // Transfers that wait for a reply run their progress callbacks now
      // and then, as the stall watch and the requests' own Contexts need:
      // libcurl's timers alone do not promise it.
      last_kick = after;
      L.Kick();
    }
    drain();
    // The per-exchange limit, as the retrying client's Context would end it.
    if (limit > milliseconds(0)) {
      for (auto& s : L.slots) {
        if (s->item && after - s->started >= limit) {
          finish(s.get(), curl_detail::RunEnd{CURLE_OPERATION_TIMEDOUT, false},
                 Error("context deadline exceeded"));
        }
      }
    }
    if (ticks && sh.tick && after - last_tick >= options_.TickEvery) {
      last_tick = after;
      const BulkStats stats = Counted();
      std::lock_guard guard(sh.mu);
      sh.tick(stats);
    }
  }

  if (ctx.IsDone()) {
    // Those in flight are abandoned; those waiting for a retry end with
    // the outcome they had.
    const Error why = ctx.Err().value_or(Error("context canceled"));
    for (auto& s : L.slots) {
      if (!s->item) continue;
      const bool connected = s->easy.record().connected;
      curl_multi_remove_handle(L.multi, s->easy.easy());
      --busy;
      Item item = std::move(*s->item);
      s->item.reset();
      HttpResult r = curl_detail::Failed(item.current(), why);
      r.Sent = connected;
      hand_on(item, std::move(r), true);
    }
    while (!waiting.empty()) {
      Item item = take_parked(waiting.top().item);
      waiting.pop();
      HttpResult r = item.last ? std::move(*item.last) : curl_detail::Failed(item.current(), why);
      hand_on(item, std::move(r), true);
    }
  }
  hand_over();
}

}  // namespace varnolt::openapi
