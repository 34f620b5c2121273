#include "varnolt/openapi/bulk.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "varnolt/openapi/internal/curl_easy.hpp"
#include "varnolt/openapi/internal/curl_loop.hpp"

namespace varnolt::openapi {

namespace {

using curl_detail::CurlLoop;
using std::chrono::milliseconds;

// One request from the moment it is taken to the moment its outcome is
// handed on: the layers above the back end keep a reference to it.
struct Item {
  std::size_t index = 0;
  HttpRequest req;
};

}  // namespace

// One event loop: its back end, the layers over it, the items it carries,
// and what it counted in the current run. Only its thread writes the counts;
// the thread that ticks reads every loop's while they run, so no lock is
// shared on every request.
struct BulkEngine::Loop {
  std::shared_ptr<CurlLoop> backend;
  std::shared_ptr<HttpClient> layers;
  int capacity = 0;
  std::vector<std::unique_ptr<Item>> items;
  std::vector<Item*> free;
  int active = 0;
  std::vector<std::pair<std::size_t, HttpResult>> ended;
  // The source had none for this loop: it waits for a Wake.
  std::atomic<bool> starved{false};

  struct Counts {
    std::atomic<std::uint64_t> Taken{0}, Ended{0}, Failed{0}, Abandoned{0}, NotSent{0};
    void Reset() {
      for (auto* c : {&Taken, &Ended, &Failed, &Abandoned, &NotSent}) {
        c->store(0, std::memory_order_relaxed);
      }
    }
  };
  alignas(64) Counts counts;
  // The back end's counts when the run began.
  std::uint64_t attempts0 = 0, http1_0 = 0, http2_0 = 0, limited0 = 0;

  static void Bump(std::atomic<std::uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  Item* Take() {
    if (free.empty()) {
      items.push_back(std::make_unique<Item>());
      return items.back().get();
    }
    Item* it = free.back();
    free.pop_back();
    return it;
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
  BulkStats s;
  constexpr auto r = std::memory_order_relaxed;
  for (const auto& l : loops_) {
    s.Taken += l->counts.Taken.load(r);
    s.Ended += l->counts.Ended.load(r);
    s.Failed += l->counts.Failed.load(r);
    s.Abandoned += l->counts.Abandoned.load(r);
    s.NotSent += l->counts.NotSent.load(r);
    const auto& b = l->backend->counts();
    s.Attempts += b.Attempts.load(r) - l->attempts0;
    s.Http1 += b.Http1.load(r) - l->http1_0;
    s.Http2 += b.Http2.load(r) - l->http2_0;
    s.Limited += b.Limited.load(r) - l->limited0;
  }
  return s;
}

BulkEngine::BulkEngine(BulkOptions options)
    : options_(std::move(options)),
      proxies_(std::make_unique<curl_detail::Proxies>(curl_detail::Proxies::FromEnvironment())) {
  curl_detail::InitCurlOnce();
  options_.InFlight = std::max(1, options_.InFlight);
  // A loop's thread is the limit at some 20,000 requests a second, well
  // before the service over loopback; more loops share the work, each with
  // connections of its own, and each costs CPU of its own (fewer events
  // per wake-up).
  int loops = options_.Loops;
  if (loops <= 0) {
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    loops = std::clamp(options_.InFlight / 10, 1, std::min(6, cores));
  }
  loops = std::min(loops, options_.InFlight);
  for (int l = 0; l < loops; ++l) {
    auto loop = std::make_unique<Loop>();
    loop->capacity = options_.InFlight / loops + (l < options_.InFlight % loops ? 1 : 0);
    loop->backend = std::make_shared<CurlLoop>(options_.Http, *proxies_, loop->capacity);
    loop->layers = options_.Layers ? options_.Layers(loop->backend)
                                   : NewRetryingHttpClient(loop->backend, options_.Retry);
    loops_.push_back(std::move(loop));
  }
}

BulkEngine::~BulkEngine() = default;

void BulkEngine::Stop(const Error& why, bool abandon) {
  {
    std::lock_guard guard(stop_mu_);
    if (!stopped_) stopped_ = why;
  }
  if (abandon) abandoning_.store(true, std::memory_order_release);
  stopping_.store(true, std::memory_order_release);
  for (auto& l : loops_) l->backend->Stop(why, abandon);
}

void BulkEngine::Wake() {
  for (auto& l : loops_) {
    if (l->starved.exchange(false, std::memory_order_acq_rel)) l->backend->Wake();
  }
}

std::optional<Error> BulkEngine::Stopped() const {
  std::lock_guard guard(stop_mu_);
  return stopped_;
}

BulkStats BulkEngine::Run(const Context& ctx, const Source& next, const Sink& done,
                          const Tick& tick) {
  Shared sh(ctx, next, done, tick);
  {
    std::lock_guard guard(stop_mu_);
    stopped_.reset();
  }
  stopping_ = false;
  abandoning_ = false;
  for (auto& l : loops_) {
    l->counts.Reset();
    l->backend->Reopen();
    const auto& b = l->backend->counts();
    l->attempts0 = b.Attempts.load();
    l->http1_0 = b.Http1.load();
    l->http2_0 = b.Http2.load();
    l->limited0 = b.Limited.load();
  }
  // The run's end abandons what is in flight, whatever the requests' own
  // Contexts say.
  CancelRegistration cancelled;
  if (ctx.Done().stop_possible()) {
    cancelled = ctx.OnCancel([this, &ctx] {
      for (auto& l : loops_) l->backend->Stop(ctx.Err().value_or(ErrCanceled()), true);
    });
  }
  std::vector<std::thread> others;
  for (std::size_t l = 1; l < loops_.size(); ++l) {
    others.emplace_back([this, l, &sh] { RunLoop(*loops_[l], sh, false); });
  }
  RunLoop(*loops_[0], sh, true);
  for (auto& t : others) t.join();
  cancelled = {};
  BulkStats stats = Counted();
  {
    std::lock_guard guard(stop_mu_);
    stats.Stopped = stopped_;
  }
  std::lock_guard guard(sh.mu);
  if (tick) tick(stats);
  return stats;
}

void BulkEngine::RunLoop(Loop& L, Shared& sh, bool ticks) {
  const Context& ctx = sh.ctx;
  CurlLoop& backend = *L.backend;
  Loop::Counts& counts = L.counts;
  bool exhausted = false;

  // What an outcome does to the loop: it is counted and kept for the sink,
  // and its item is free again.
  struct running {
    BulkEngine& engine;
    Loop& loop;
    const Context& ctx;
    void Ended(Item* item, HttpResult r) {
      Loop::Counts& c = loop.counts;
      if (r.error) {
        Loop::Bump(c.Failed);
        const bool ending = ctx.IsDone() || engine.stopping_.load(std::memory_order_acquire);
        if (!r.response && ending) {
          if (!r.Sent) {
            Loop::Bump(c.NotSent);
          } else if (ctx.IsDone() || engine.abandoning_.load(std::memory_order_acquire)) {
            Loop::Bump(c.Abandoned);
          }
        }
      }
      Loop::Bump(c.Ended);
      // Handed to the sink once the freed room carries the next requests:
      // what the sink makes of a result (decoding it, say) runs on every
      // loop at once, outside the loop's own work.
      loop.ended.emplace_back(item->index, std::move(r));
      item->req = HttpRequest();
      loop.free.push_back(item);
      --loop.active;
    }
  } run{*this, L, ctx};

  // Takes requests while the loop has room: each starts through the layers.
  auto fill = [&] {
    while (L.active < L.capacity && !exhausted) {
      if (ctx.IsDone() || stopping_.load(std::memory_order_acquire) ||
          sh.exhausted.load(std::memory_order_acquire)) {
        exhausted = true;
        break;
      }
      const std::size_t index = sh.index.fetch_add(1, std::memory_order_relaxed);
      // Outside any lock: each loop builds its own requests.
      // Marked before the source is asked, so that a Wake between its
      // answer and the loop's wait is not lost.
      L.starved.store(true, std::memory_order_seq_cst);
      Supply supply = sh.next(index);
      if (supply.Pending) break;  // woken once the source has more
      L.starved.store(false, std::memory_order_relaxed);
      if (!supply.Request) {
        sh.exhausted.store(true, std::memory_order_release);
        exhausted = true;
        break;
      }
      Item* item = L.Take();
      item->index = index;
      item->req = std::move(*supply.Request);
      ++L.active;
      Loop::Bump(counts.Taken);
      // Two pointers: the completion takes no allocation of its own.
      L.layers->Start(item->req,
                      [run = &run, item](HttpResult r) { run->Ended(item, std::move(r)); });
    }
  };
  auto hand_over = [&] {
    for (auto& [index, r] : L.ended) sh.done(index, std::move(r));
    L.ended.clear();
  };

  auto last_tick = std::chrono::steady_clock::now();
  for (;;) {
    fill();
    backend.Perform();
    fill();
    hand_over();
    if (L.active == 0 && exhausted && !backend.Busy()) break;
    auto wait = options_.TickEvery;
    if (ticks && sh.tick) {
      const auto since = std::chrono::steady_clock::now() - last_tick;
      wait = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(options_.TickEvery - since));
    }
    backend.Wait(wait);
    if (ticks && sh.tick) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_tick >= options_.TickEvery) {
        last_tick = now;
        const BulkStats stats = Counted();
        std::lock_guard guard(sh.mu);
        sh.tick(stats);
      }
    }
  }
}

}  // namespace varnolt::openapi
