#include "varnolt/bulk.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/internal/client.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"

namespace varnolt {

namespace {

// The largest reply to an add or a delete taken: a pin status is a few KB
// and a delete answers with none. Far below the client's own limit, which
// a listing's pages need, so that many requests in flight against endless
// replies hold little memory (256 in flight, at most 256 MiB of bodies).
constexpr std::size_t kMaxBulkReply = std::size_t{1} << 20;

openapi::BulkOptions engineOptions(std::shared_ptr<const ClientOptions> options,
                                   std::shared_ptr<openapi::Pacer> pacer, int inFlight) {
  openapi::BulkOptions b;
  b.InFlight = inFlight;
  b.Http = *options;
  b.Http.MaxBodySize =
      options->MaxBodySize == 0 ? kMaxBulkReply : std::min(options->MaxBodySize, kMaxBulkReply);
  // Each loop sends through the client's own layers, and keeps to its pace.
  b.Layers = [options, pacer](std::shared_ptr<openapi::HttpClient> loop) {
    return requestLayers(*options, pacer, std::move(loop), true);
  };
  return b;
}

// What ends a run early: the first refusal of the key or of a used-up
// quota, and a run of outcomes with no answer at all.
class stopWatch {
 public:
  stopWatch(openapi::BulkEngine& engine, int inFlight)
      : engine_(engine), silent_limit_(3 * static_cast<std::size_t>(std::max(1, inFlight))) {}

  // The outcome of one request: whether the service answered it, the
  // failure of its exchange when it did not (null for one never sent), and
  // the error the caller gets for it (null for none). Under the run's lock.
  void See(const Context& ctx, bool answered, const Error* lost, const Error* err) {
    if (ctx.IsDone() || engine_.Stopped()) return;
    if (answered) {
      silent_ = 0;
    } else if (lost != nullptr && ++silent_ >= silent_limit_) {
      engine_.Stop(Error::Wrap(Sprintf("the service answered none of the last %d requests; "
                                       "nothing more was sent",
                                       silent_),
                               *lost),
                   /*abandon=*/true);
      return;
    }
    if (err == nullptr) return;
    const auto f = FailureOf(*err);
    if (!f) return;
    if (f->Status == 401 || f->Status == 403) {
      engine_.Stop(Error::Wrap("the service refused the key; nothing more was sent", *err));
    } else if (f->Status == 402 || contains(f->Reason, "FUNDS") || contains(f->Reason, "QUOTA")) {
      engine_.Stop(Error::Wrap(
          "the service takes no more pins on this account; nothing more was sent", *err));
    }
  }

 private:
  static bool contains(const std::string& reason, std::string_view word) {
    return ascii::ToUpper(reason).find(word) != std::string::npos;
  }

  openapi::BulkEngine& engine_;
  const std::size_t silent_limit_;
  std::size_t silent_ = 0;
};

// The queue between a run's feeder thread and its loops. The feeder waits
// for room once it is full, and then until the loops took half: one
// wake-up for many items, not one for each.
template <class Made>
class feedQueue {
 public:
  explicit feedQueue(std::size_t size) : size_(size) {}

  // The feeder's side. Whether it may go on: false once the run is over.
  bool WaitForRoom() {
    std::unique_lock lock(mu_);
    if (items_.size() >= size_) {
      room_.wait(lock, [&] { return closed_ || items_.size() <= size_ / 2; });
    }
    return !closed_;
  }
  // Whether the queue was empty, so that the loops need waking.
  bool Push(Made m) {
    std::lock_guard guard(mu_);
    const bool first = items_.empty();
    items_.push_back(std::move(m));
    return first;
  }
  // The source gave its last.
  void Fed() {
    std::lock_guard guard(mu_);
    fed_ = true;
  }

  // The loops' side: the next item, or none, with `ended` set once the
  // feeder gave its last.
  std::optional<Made> Take(bool& ended) {
    std::unique_lock lock(mu_);
    if (items_.empty()) {
      ended = fed_;
      return std::nullopt;
    }
    Made m = std::move(items_.front());
    items_.pop_front();
    const bool half = items_.size() == size_ / 2;
    lock.unlock();
    if (half) room_.notify_one();
    return m;
  }

  // Once the run is over: the feeder stops waiting, and what it made that
  // was never taken comes back.
  void Close() {
    {
      std::lock_guard guard(mu_);
      closed_ = true;
    }
    room_.notify_all();
  }
  std::deque<Made> Rest() {
    std::lock_guard guard(mu_);
    return std::move(items_);
  }

 private:
  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Made> items_;
  bool fed_ = false;
  bool closed_ = false;
};

// One run of the engine over the caller's items: `prepare` makes an item's
// request (its error, made an outcome by `fail`, is the item's outcome, and
// nothing is sent) and may note in the item what `decode` needs of it, `decode` makes a result the
// item's outcome (knowing the item, so as to check that the answer is for it), `error` gives an
// outcome's error (null for none), and `done` hands the outcome on with the
// caller's index and the item.
//
// The caller's source runs on a feeder thread of its own, so that it may
// wait for input (a pipe, a listing's next page) while the loops send and
// hand on what they have: it puts the items into a short queue that the
// loops take from. With several loops, each makes the request of an item it
// takes, so that the requests are made on every loop at once and what a
// request holds is allocated and freed on one thread (memory that one
// thread frees for another contends for the allocator's locks); a single
// loop is the run's limit, and the feeder makes them for it. Every item
// taken from the source gets an outcome: those still queued when the run
// stops, ErrNotSent.
template <class Item, class Outcome, class Prepare, class Fail, class Decode, class ErrorOf,
          class Done>
BulkStats runItems(openapi::BulkEngine& engine, int inFlight, const Context& ctx,
                   const std::function<std::optional<Item>()>& next, const Prepare& prepare,
                   const Fail& fail, const Decode& decode, const ErrorOf& error, const Done& done,
                   const std::function<void(const BulkStats&)>& tick) {
  struct made {
    std::size_t index;  // the caller's numbering
    Item item;
    std::optional<openapi::HttpRequest> req;  // made by the feeder, if it made it
  };
  const bool made_on_loops = engine.Loops() > 1;
  // The sink's side: the watch, and the caller's sink and tick, one at a
  // time.
  std::mutex mu;
  stopWatch watch(engine, inFlight);
  // The items in flight by the engine's numbering, in shards of their own
  // locks apart from the sink's: every loop takes items and hands on
  // outcomes at once, and one lock for all of it was the run's most
  // contended.
  struct shard {
    std::mutex mu;
    std::unordered_map<std::size_t, made> items;
  };
  std::array<shard, 8> pending;
  auto shard_of = [&](std::size_t engine_index) -> shard& {
    return pending[engine_index % pending.size()];
  };
  feedQueue<made> feed(2 * static_cast<std::size_t>(std::max(8, inFlight)));

  std::thread feeder([&] {
    for (std::size_t index = 0;; ++index) {
      if (!feed.WaitForRoom()) break;
      if (ctx.IsDone() || engine.Stopped()) break;
      std::optional<Item> item = next();
      if (!item) break;
      made m{index, std::move(*item), std::nullopt};
      if (!made_on_loops) {
        Result<openapi::HttpRequest> req = prepare(m.item);
        if (!req) {
          Outcome outcome = fail(req.error());
          std::lock_guard guard(mu);
          done(index, std::move(m.item), std::move(outcome));
          continue;
        }
        m.req = std::move(*req);
      }
      if (feed.Push(std::move(m))) engine.Wake();
    }
    feed.Fed();
    engine.Wake();
  });

  auto source = [&](std::size_t engine_index) -> openapi::BulkEngine::Supply {
    for (;;) {
      bool ended = false;
      std::optional<made> taken = feed.Take(ended);
      if (!taken)
        return ended ? openapi::BulkEngine::Supply() : openapi::BulkEngine::Supply::Later();
      made& m = *taken;
      Result<openapi::HttpRequest> req =
          m.req ? Result<openapi::HttpRequest>(std::move(*m.req)) : prepare(m.item);
      m.req.reset();
      if (!req) {
        // Nothing to send: its outcome now, and the next item.
        Outcome outcome = fail(req.error());
        std::lock_guard guard(mu);
        done(m.index, std::move(m.item), std::move(outcome));
        continue;
      }
      shard& sh = shard_of(engine_index);
      std::lock_guard guard(sh.mu);
      sh.items.emplace(engine_index, std::move(m));
      return std::optional<openapi::HttpRequest>(std::move(*req));
    }
  };
  auto sink = [&](std::size_t engine_index, openapi::HttpResult r) {
    typename decltype(shard::items)::node_type node;
    {
      shard& sh = shard_of(engine_index);
      std::lock_guard guard(sh.mu);
      node = sh.items.extract(engine_index);
    }
    // Decoded on the loop's own thread, outside the lock.
    const bool answered = r.response.has_value();
    std::optional<Error> lost;
    if (!answered && r.error && !r.error->Is(openapi::ErrNotSent())) lost = r.error;
    Outcome outcome = decode(std::move(r), node.mapped().item);
    std::lock_guard guard(mu);
    watch.See(ctx, answered, lost ? &*lost : nullptr, error(outcome));
    done(node.mapped().index, std::move(node.mapped().item), std::move(outcome));
  };
  std::function<void(const BulkStats&)> ticked;
  if (tick) {
    ticked = [&](const BulkStats& stats) {
      std::lock_guard guard(mu);
      tick(stats);
    };
  }
  BulkStats stats = engine.Run(ctx, source, sink, ticked);
  feed.Close();
  feeder.join();
  // Made, never taken: the run stopped first.
  for (made& m : feed.Rest()) {
    done(m.index, std::move(m.item), fail(openapi::ErrNotSent()));
    ++stats.NotSent;
  }
  return stats;
}

}  // namespace

BulkAdder::BulkAdder(const Client& client, int inFlight)
    : client_(client),
      inFlight_(std::max(1, inFlight)),
      engine_(engineOptions(client.options, client.pacer, inFlight_)) {}

std::optional<Error> BulkAdder::Stopped() const { return engine_.Stopped(); }

BulkStats BulkAdder::Run(const Context& ctx, const Source& next, const Sink& done,
                         const Tick& tick) {
  return Run(
      ctx, next, Shape(),
      [&](std::size_t index, Result<PinStatusView> status, std::string) {
        done(index, std::move(status));
      },
      tick);
}

BulkStats BulkAdder::Run(const Context& ctx, const Source& next, const Shape& shape,
                         const ShapedSink& done, const Tick& tick) {
  const openapi::APIClient& api = *client_.client;
  // The CID's text as sent, kept for the check of the answer: encoding it
  // again costs more than the copy.
  struct sentAdd {
    BulkAdd add;
    std::string sent;
  };
  const std::function<std::optional<sentAdd>()> items = [&]() -> std::optional<sentAdd> {
    std::optional<BulkAdd> add = next();
    if (!add) return std::nullopt;
    return sentAdd{std::move(*add), {}};
  };
  auto prepare = [&](sentAdd& item) -> Result<openapi::HttpRequest> {
    auto pin = pinFromOptions(item.add.Cid, item.add.Opts);
    if (!pin) return Fail(pin.error());
    item.sent = pin->GetCid();
    auto req = api.PinsApi->PinsPost(ctx).Pin(std::move(*pin)).Prepare();
    if (!req) return Fail(httperr(nullptr, req.error()));
    return req;
  };
  struct shaped {
    Result<PinStatusView> status;
    std::string text;
  };
  auto make = [&](Result<PinStatusView> status) {
    std::string text = shape ? shape(status) : std::string();
    return shaped{std::move(status), std::move(text)};
  };
  auto fail = [&](const Error& e) { return make(Fail(e)); };
  auto decode = [&](openapi::HttpResult r, const sentAdd& item) {
    return make(usableStatus(openapi::apiPinsPostRequest::Decode(api, std::move(r)),
                             askedFor{.cid = &item.add.Cid, .requestid = {}, .sent = item.sent}));
  };
  auto error = [](const shaped& o) { return o.status ? nullptr : &o.status.error(); };
  return runItems<sentAdd, shaped>(
      engine_, inFlight_, ctx, items, prepare, fail, decode, error,
      [&](std::size_t index, sentAdd&&, shaped outcome) {
        done(index, std::move(outcome.status), std::move(outcome.text));
      },
      tick);
}

BulkRemover::BulkRemover(const Client& client, int inFlight)
    : client_(client),
      inFlight_(std::max(1, inFlight)),
      engine_(engineOptions(client.options, client.pacer, inFlight_)) {}

std::optional<Error> BulkRemover::Stopped() const { return engine_.Stopped(); }

BulkStats BulkRemover::Run(const Context& ctx, const Source& next, const Sink& done,
                           const Tick& tick) {
  const openapi::APIClient& api = *client_.client;
  auto prepare = [&](const std::string& id) -> Result<openapi::HttpRequest> {
    if (auto ok = CheckRequestID(id); !ok) return Fail(ok.error());
    auto req = api.PinsApi->PinsRequestidDelete(ctx, id).Prepare();
    if (!req) return Fail(httperr(nullptr, req.error()));
    return req;
  };
  auto decode = [&](openapi::HttpResult r, const std::string&) {
    return deleteOutcome(openapi::apiPinsRequestidDeleteRequest::Decode(api, std::move(r)));
  };
  auto fail = [](const Error& e) -> Result<void> { return Fail(e); };
  auto error = [](const Result<void>& o) { return o ? nullptr : &o.error(); };
  return runItems<std::string, Result<void>>(
      engine_, inFlight_, ctx, next, prepare, fail, decode, error,
      [&](std::size_t index, std::string&& id, Result<void> outcome) {
        done(index, id, std::move(outcome));
      },
      tick);
}

}  // namespace varnolt
