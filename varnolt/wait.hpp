// Waiting for pin requests to end: WaitPinned follows any number of them
// until each is pinned or failed, asking the service with a few listings
// a round instead of a request for each, less often as the wait goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/client.hpp"
#include "varnolt/model.hpp"

namespace varnolt {

// How often a wait asks. The first look comes at once for request ids
// (for pins, whose status is known, after the first pause); each pause
// after a look is Growth times the one before, up to MaxPause.
struct WaitOptions {
  std::chrono::milliseconds FirstPause{500};
  double Growth = 1.5;
  std::chrono::milliseconds MaxPause{10000};
  // How often the progress callback is called during a pause, so that a
  // caller showing the time waited can move it on; zero for only after
  // each look.
  std::chrono::milliseconds ProgressEvery{0};
};

// One request a wait follows.
struct PinWait {
  std::string RequestId;
  // The latest status seen; null until one is.
  PinStatusView Last;
  // Why the request ended without a final status: its id is unusable, it
  // is gone from the service (ErrPinRequestGone), or asking for it failed
  // in a way that waiting will not mend (the error of GetStatusByID).
  std::optional<Error> Err;

  // Pinned, failed, or ended with Err.
  bool Ended() const;
};

// Where a wait stands, for its progress callback.
struct WaitProgress {
  // Every request, in the order asked.
  std::span<const PinWait> Pins;
  // The places in Pins of those that ended since the last call, in
  // ascending order; each request is told as ended once.
  std::span<const std::size_t> Ended;
};
using WaitProgressFunc = std::function<void(const WaitProgress&)>;

// How a wait ended: every request in the order asked, and, when some had
// not ended, why the wait stopped: the context's error (Is
// ErrDeadlineExceeded once its deadline has come, ErrCanceled once it was
// cancelled; its text then ends with the service's 429 when the last look
// ended in one) or a refused key (401 or 403), which stops every request.
struct WaitResult {
  std::vector<PinWait> Pins;
  std::optional<Error> Err;
};

// Follows the requests until each has ended or `ctx` ends; returns no
// later than its deadline (a look that would not end in time is made
// earlier, and a request in flight at the deadline is cut short).
//
// A look lists what is not yet done (status queued or pinning, pages of
// recordLimit, from one second before the oldest creation time known), then,
// for the requests that left it, what is done, the same way. A listing
// that one page holds is asked for that page alone: what a page leaves out
// is looked for again another way, so the look needs no request more to
// learn that a short page was the last. A longer listing is abandoned for
// the cheaper way when its pages outnumber half the requests it stands
// for, and requests that it does not reach are looked for by CID,
// recordLimit a page and maxCidFilter CIDs a listing.
// A request that no listing of any status shows is asked for by its id, as
// is a lone request: a 404 then ends it with ErrPinRequestGone, as a
// request removed, or replaced by another (which has a new id), while it
// was waited for. A status answered for another id than the one asked
// (GetStatusByID's check), or any other failure of a status request but a
// refused key or a 429, ends that request with its error.
//
// A 429 that outlasts the client's retries costs the look, not the
// requests: the next look comes after the next pause; a refused key (401,
// 403) stops the wait. A listing that fails otherwise (a service that does
// not take its filters or bends the listing rules past what a listing gets
// round, one that does not answer) turns the rest of the wait, this look
// included, to one request an id.
//
// `progress`, when given, is called on the caller's thread after each look
// and as WaitOptions says.
[[nodiscard]] WaitResult WaitPinned(const Client& client, const Context& ctx,
                                    const std::vector<std::string>& requestIds,
                                    const WaitOptions& options = {},
                                    const WaitProgressFunc& progress = {});
// The same for pins an add or a replace answered with: their CIDs and
// creation times bound the listings from the first look on. A pin already
// pinned or failed has ended at once.
[[nodiscard]] WaitResult WaitPinned(const Client& client, const Context& ctx,
                                    const std::vector<PinStatusView>& pins,
                                    const WaitOptions& options = {},
                                    const WaitProgressFunc& progress = {});

// What a request that the service answers 404 for ends with: its text,
// then what most likely happened (removed, or replaced, while waited for
// when the wait had seen it; else before the wait, or a mistyped id), ": "
// and the service's 404 as the client words it; Is holds.
[[nodiscard]] const Error& ErrPinRequestGone();

}  // namespace varnolt
