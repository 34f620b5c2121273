#include "varnolt/bulk.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "varnolt/internal/client.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"

namespace varnolt {

namespace {

openapi::BulkOptions engineOptions(const ClientOptions& o, int inFlight) {
  openapi::BulkOptions b;
  b.InFlight = inFlight;
  b.Http = httpClientOptions(o).value_or(openapi::HttpClientOptions{});
  b.Retry = openapi::RetryOptions{.RequestTimeout = o.RequestTimeout,
                                  .Retries = o.Retries,
                                  .Backoff = o.Backoff,
                                  .MaxBackoff = o.MaxBackoff,
                                  .MaxRetryAfter = o.MaxRetryAfter};
  return b;
}

}  // namespace

BulkAdder::BulkAdder(const Client& client, int inFlight)
    : client_(client), engine_(engineOptions(*client.options, inFlight)) {}

BulkStats BulkAdder::Run(const Context& ctx, const Source& next, const Sink& done,
                         const Tick& tick) {
  const openapi::APIClient& api = *client_.client;
  // The engine counts the requests it sent; the caller counts every add.
  // Only those in flight are mapped, so the map stays as small as the
  // number in flight.
  std::size_t taken = 0;
  std::size_t sent = 0;
  // The map and the caller's callbacks, shared by the source (under the
  // engine's lock, which this one nests in) and the engine's sink, which
  // runs on the loops' threads.
  std::mutex mu;
  std::unordered_map<std::size_t, std::size_t> caller_index;
  auto source = [&]() -> std::optional<openapi::HttpRequest> {
    for (;;) {
      std::optional<BulkAdd> add;
      std::size_t index = 0;
      {
        // The caller's source runs one at a time with its sink.
        std::lock_guard guard(mu);
        add = next();
        if (!add) return std::nullopt;
        index = taken++;
      }
      auto pin = pinFromOptions(add->Cid, add->Opts);
      if (!pin) {
        std::lock_guard guard(mu);
        done(index, Fail(pin.error()));
        continue;
      }
      auto req = api.PinsApi->PinsPost(ctx).Pin(std::move(*pin)).Prepare();
      if (!req) {
        std::lock_guard guard(mu);
        done(index, Fail(httperr(nullptr, req.error())));
        continue;
      }
      std::lock_guard guard(mu);
      caller_index.emplace(sent++, index);
      return std::move(*req);
    }
  };
  auto sink = [&](std::size_t engine_index, openapi::HttpResult r) {
    // Decoded on the loop's own thread, before the lock.
    Result<PinStatusView> status =
        usableStatus(openapi::apiPinsPostRequest::Decode(api, std::move(r)));
    std::lock_guard guard(mu);
    auto it = caller_index.find(engine_index);
    const std::size_t index = it->second;
    caller_index.erase(it);
    done(index, std::move(status));
  };
  Tick ticked;
  if (tick) {
    ticked = [&](const BulkStats& stats) {
      std::lock_guard guard(mu);
      tick(stats);
    };
  }
  BulkStats stats = engine_.Run(ctx, source, sink, ticked);
  return stats;
}

}  // namespace varnolt
