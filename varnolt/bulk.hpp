// Many adds (BulkAdder) or removals (BulkRemover) at once over one
// service: the bulk engine (openapi/bulk.hpp) sends them on shared
// connections from its event loops, and each answer goes through the same
// checks as Client::Add or Client::DeleteByID (an add's answer must name
// its CID). Their replies are a few KB: each takes at most 1 MiB, or the
// client's MaxBodySize where that is lower, so that memory stays bounded
// with many in flight.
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

  // The next add, or absent when there are no more.
  using Source = std::function<std::optional<BulkAdd>()>;
  // The outcome of the add taken `index`-th (from 0), as Client::Add would
  // give it, in the order outcomes arrive. Options that fail end the add
  // before anything is sent.
  using Sink = std::function<void(std::size_t index, Result<PinStatusView> status)>;
  using Tick = std::function<void(const BulkStats&)>;

  // Runs every add the source gives; `ctx` ends the run early (see
  // openapi::BulkEngine::Run): the adds in flight then end with its error.
  // The callbacks run one at a time, on the caller's thread or on one of
  // the engine's loops.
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

 private:
  Client client_;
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

 private:
  Client client_;
  openapi::BulkEngine engine_;
};

}  // namespace varnolt
