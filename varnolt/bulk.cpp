#include "varnolt/bulk.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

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

openapi::BulkOptions engineOptions(const ClientOptions& o, int inFlight) {
  openapi::BulkOptions b;
  b.InFlight = inFlight;
  b.Http = httpClientOptions(o).value_or(openapi::HttpClientOptions{});
  b.Http.MaxBodySize = o.MaxBodySize == 0 ? kMaxBulkReply : std::min(o.MaxBodySize, kMaxBulkReply);
  b.Retry = openapi::RetryOptions{.RequestTimeout = o.RequestTimeout,
                                  .Retries = o.Retries,
                                  .Backoff = o.Backoff,
                                  .MaxBackoff = o.MaxBackoff,
                                  .MaxRetryAfter = o.MaxRetryAfter};
  return b;
}

// One run of the engine over the caller's items: `prepare` makes an item's
// request (its error, made an outcome by `fail`, is the item's outcome, and
// nothing is sent), `decode` makes a result the item's outcome (knowing the
// item, so as to check that the answer is for it), and `done` hands the
// outcome on with the caller's index and the item.
template <class Item, class Outcome, class Prepare, class Fail, class Decode, class Done>
BulkStats runItems(openapi::BulkEngine& engine, const Context& ctx,
                   const std::function<std::optional<Item>()>& next, const Prepare& prepare,
                   const Fail& fail, const Decode& decode, const Done& done,
                   const std::function<void(const BulkStats&)>& tick) {
  // The engine numbers the requests it sent; the caller counts every item.
  // Only those in flight are mapped, so the map stays as small as the
  // number in flight.
  std::size_t taken = 0;
  bool drained = false;
  struct inFlight {
    std::size_t index;
    Item item;
  };
  // The map and the caller's callbacks, shared by the source and the sink,
  // which both run on the loops' threads.
  std::mutex mu;
  std::unordered_map<std::size_t, inFlight> pending;
  auto source = [&](std::size_t engine_index) -> std::optional<openapi::HttpRequest> {
    for (;;) {
      std::optional<Item> item;
      std::size_t index = 0;
      {
        // The caller's source runs one at a time with its sink, and is not
        // asked again once it gave none.
        std::lock_guard guard(mu);
        if (drained) return std::nullopt;
        item = next();
        if (!item) {
          drained = true;
          return std::nullopt;
        }
        index = taken++;
      }
      // Built outside the lock, on every loop at once.
      Result<openapi::HttpRequest> req = prepare(*item);
      if (!req) {
        Outcome outcome = fail(req.error());
        std::lock_guard guard(mu);
        done(index, std::move(*item), std::move(outcome));
        continue;
      }
      std::lock_guard guard(mu);
      pending.emplace(engine_index, inFlight{index, std::move(*item)});
      return std::move(*req);
    }
  };
  auto sink = [&](std::size_t engine_index, openapi::HttpResult r) {
    typename decltype(pending)::node_type node;
    {
      std::lock_guard guard(mu);
      node = pending.extract(engine_index);
    }
    // Decoded on the loop's own thread, outside the lock.
    Outcome outcome = decode(std::move(r), node.mapped().item);
    std::lock_guard guard(mu);
    done(node.mapped().index, std::move(node.mapped().item), std::move(outcome));
  };
  std::function<void(const BulkStats&)> ticked;
  if (tick) {
    ticked = [&](const BulkStats& stats) {
      std::lock_guard guard(mu);
      tick(stats);
    };
  }
  return engine.Run(ctx, source, sink, ticked);
}

}  // namespace

BulkAdder::BulkAdder(const Client& client, int inFlight)
    : client_(client), engine_(engineOptions(*client.options, inFlight)) {}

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
  auto prepare = [&](const BulkAdd& add) -> Result<openapi::HttpRequest> {
    auto pin = pinFromOptions(add.Cid, add.Opts);
    if (!pin) return Fail(pin.error());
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
  auto decode = [&](openapi::HttpResult r, const BulkAdd& add) {
    return make(usableStatus(openapi::apiPinsPostRequest::Decode(api, std::move(r)),
                             askedFor{.cid = &add.Cid, .requestid = {}}));
  };
  return runItems<BulkAdd, shaped>(
      engine_, ctx, next, prepare, fail, decode,
      [&](std::size_t index, BulkAdd&&, shaped outcome) {
        done(index, std::move(outcome.status), std::move(outcome.text));
      },
      tick);
}

BulkRemover::BulkRemover(const Client& client, int inFlight)
    : client_(client), engine_(engineOptions(*client.options, inFlight)) {}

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
  return runItems<std::string, Result<void>>(
      engine_, ctx, next, prepare, fail, decode,
      [&](std::size_t index, std::string&& id, Result<void> outcome) {
        done(index, id, std::move(outcome));
      },
      tick);
}

}  // namespace varnolt
