// Many adds (BulkAdder) or removals (BulkRemover) at once over one
// service: the bulk engine (openapi/bulk.hpp) sends them on shared
// connections from its event loops, through the client's own layers (its
// retries, time limit, trace, and the pace it shares with the client's other
// requests), and each answer goes through the same checks as Client::Add or
// Client::DeleteByID (an add's answer must name its CID). Their replies are
// a few KB: each takes at most 1 MiB, or the client's MaxBodySize where
// that is lower, so that memory stays bounded with many in flight.
//
// A run stops early on what will not pass: a refused key (401 or 403) or a
// quota the service says is used up (402, or a reason such as
// "INSUFFICIENT_FUNDS") after the first such answer, and a service that
// stops answering after a run of 3 x inFlight requests with no answer in
// between (those then in flight are abandoned). Nothing more is sent; what
// was not taken is the caller's to count, and the run's stats say why
// (Stopped).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/client.hpp"
#include "varnolt/model.hpp"
#include "varnolt/openapi/bulk.hpp"

namespace varnolt {

using BulkStats = openapi::BulkStats;

// One add of a run: the CID and its options, as Client::Add takes them.
struct BulkAdd {
  cid::Cid Cid;
  std::vector<AddOption> Opts;
};

class BulkAdder {
 public:
  // An adder for the service of `client`, with its options (time-outs,
  // bounds, CA file, User-Agent), `inFlight` adds at a time. Sends nothing.
  BulkAdder(const Client& client, int inFlight);

  // The next add, or absent when there are no more. It may wait for input
  // (a pipe, a listing): it runs on a thread of its own, at the same time as
  // the sink and the tick, and is asked no more once the run stops, so it
  // should come back soon once `ctx` ends or Stopped() says so.
  using Source = std::function<std::optional<BulkAdd>()>;
  // The outcome of the add taken `index`-th (from 0), as Client::Add would
  // give it, in the order outcomes arrive; every add taken gets one.
  // Options that fail end the add before anything is sent, and an add that
  // the run's end or stop kept from going fails with an error that
  // Is(openapi::ErrNotSent()).
  using Sink = std::function<void(std::size_t index, Result<PinStatusView> status)>;
  using Tick = std::function<void(const BulkStats&)>;

  // Runs every add the source gives; `ctx` ends the run early (see
  // openapi::BulkEngine::Run): the adds in flight then end with its error.
  // The sink and the tick run one at a time, on the caller's thread or on
  // one of the engine's loops.
  BulkStats Run(const Context& ctx, const Source& next, const Sink& done, const Tick& tick = {});

  // What the caller makes of an outcome before its sink sees it (a line of
  // output, say): called on the engine's loops, on several at once, outside
  // the lock that the other callbacks share, so that the loops make it at
  // the same time rather than in turn.
  using Shape = std::function<std::string(const Result<PinStatusView>& status)>;
  using ShapedSink =
      std::function<void(std::size_t index, Result<PinStatusView> status, std::string shaped)>;
  // As Run, with each outcome's shape beside it (empty without `shape`).
  BulkStats Run(const Context& ctx, const Source& next, const Shape& shape, const ShapedSink& done,
                const Tick& tick = {});

  // Why the current run stopped early, once it has: an outcome that the
  // sink sees then came after the one that stopped it.
  [[nodiscard]] std::optional<Error> Stopped() const;

 private:
  Client client_;
  int inFlight_;
  openapi::BulkEngine engine_;
};

class BulkRemover {
 public:
  // As for BulkAdder.
  BulkRemover(const Client& client, int inFlight);

  // The request id of the next removal, or absent when there are no more.
  using Source = std::function<std::optional<std::string>()>;
  // The outcome of the removal taken `index`-th (from 0), with its request
  // id, as Client::DeleteByID would give it (ErrAlreadyRemoved's error
  // included), in the order outcomes arrive. An id that CheckRequestID
  // refuses ends before anything is sent.
  using Sink = std::function<void(std::size_t index, const std::string& id, Result<void> outcome)>;
  using Tick = BulkAdder::Tick;

  // As BulkAdder::Run.
  BulkStats Run(const Context& ctx, const Source& next, const Sink& done, const Tick& tick = {});
  [[nodiscard]] std::optional<Error> Stopped() const;

 private:
  Client client_;
  int inFlight_;
  openapi::BulkEngine engine_;
};

}  // namespace varnolt
