// WaitPinned: the looks of a wait, the listings and requests each one
// sends, and the pauses between them.
#include "varnolt/wait.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varnolt/base/format.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/internal/client.hpp"
#include "varnolt/internal/model.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/model_pin_results.hpp"

namespace varnolt {

bool PinWait::Ended() const {
  if (Err) return true;
  if (!Last) return false;
  const Status s = Last->GetStatus();
  return s == StatusPinned || s == StatusFailed;
}

const Error& ErrPinRequestGone() {
  static const Error err("the pin request is gone from the service");
  return err;
}

namespace {

using Clock = Context::Clock;

// One page of a listing as the service sends it: no paging, and none of a
// listing's checks. A look needs neither: whatever a page leaves out is
// looked for again another way, down to a request for its id, so a page
// that is not the whole listing costs requests, never a wrong end; and a
// listing that pages on to confirm that a short page was its last would
// double the cost of every look at fewer pins than a page holds.
Result<openapi::PinResults> fetchPage(const Client& client, const Context& ctx,
                                      const std::vector<LsOption>& opts) {
  auto settings = applyOptions<lsSettings>(opts);
  if (!settings) return Fail(settings.error());
  return lsInternal(ClientAccess::API(client), ctx, *settings);
}

// How far before the oldest creation time a listing starts: room for a
// service that compares times more coarsely than it reports them.
constexpr std::chrono::seconds kAfterMargin{1};

// The follower of one wait: every request once (an id asked twice is
// followed once and told in both places), what is known of it, and the
// state of the wait between looks.
class waiter {
 public:
  waiter(const Client& client, const Context& ctx, const WaitOptions& options,
         const WaitProgressFunc& progress)
      : client_(client), ctx_(ctx), options_(options), progress_(progress) {}

  // Adds a request at the next place, with what an add or a replace
  // answered for it, if that is known.
  void Follow(const std::string& id, const PinStatusView& known) {
    const std::size_t place = pins_.size();
    pins_.push_back(PinWait{.RequestId = id, .Last = nullptr, .Err = std::nullopt});
    auto [it, fresh] = index_.try_emplace(id, followed_.size());
    if (!fresh) {
      followed& f = followed_[it->second];
      f.places.push_back(place);
      pins_[place] = pins_[f.places.front()];
      return;
    }
    followed_.emplace_back().places.push_back(place);
    const std::size_t k = it->second;
    if (auto ok = CheckRequestID(id); !ok) {
      endWith(k, ok.error());
    } else if (known) {
      see(k, known);
    }
  }

  WaitResult Run(bool lookFirst) {
    tell();
    auto pause = std::chrono::duration_cast<Clock::duration>(options_.FirstPause);
    const auto maxPause = std::chrono::duration_cast<Clock::duration>(options_.MaxPause);
    const std::optional<Clock::time_point> deadline = ctx_.Deadline();
    Clock::duration lookTakes{0};
    bool lastLook = false;
    bool look = lookFirst;
    while (!stop_ && anyPending()) {
      if (look) {
        const auto start = Clock::now();
        this->look();
        lookTakes = Clock::now() - start;
        tell();
        if (stop_ || !anyPending()) break;
      }
      look = true;
      const auto now = Clock::now();
      auto wake = now + pause;
      if (deadline && wake + lookTakes * 3 / 2 >= *deadline) {
        // One more look, timed to end by the deadline if it takes no more
        // than half as long again as the last one; after it nothing more
        // can be learnt in time.
        if (lastLook) {
          sleepUntil(*deadline);
          break;
        }
        lastLook = true;
        wake = std::max(now, *deadline - lookTakes * 3 / 2);
      }
      if (!sleepUntil(wake)) break;
      pause =
          std::min(maxPause, std::chrono::duration_cast<Clock::duration>(pause * options_.Growth));
    }
    const bool pending = anyPending();
    WaitResult out{.Pins = std::move(pins_), .Err = std::move(stop_)};
    if (!out.Err && pending) out.Err = ctx_.IsDone() ? Error(ctx_.Err()) : ErrDeadlineExceeded();
    // Time that a service's limit took says so.
    if (pending && lastLimit_ && out.Err->Is(ErrDeadlineExceeded())) {
      out.Err = Error::WithCause(
          Sprintf("%s; the service's last answer: %s", out.Err->Text(), lastLimit_->Text()),
          *out.Err);
    }
    return out;
  }

 private:
  struct followed {
    std::vector<std::size_t> places;  // in pins_; the first holds the state
    cid::Cid cid;
    std::optional<Time> created;
    bool ended = false;
    bool told = false;
    unsigned mark = 0;  // the listing that looks for it
  };

  // The listings of a look, each of which fits one page or not.
  enum kind { kOpen, kDone, kByCid, kKinds };

  // What a listing came to.
  struct scanned {
    enum { kListed, kCut, kHalted } how = kListed;
    std::vector<std::size_t> missing;  // looked for and not listed
  };

  const PinWait& state(std::size_t k) const { return pins_[followed_[k].places.front()]; }

  void see(std::size_t k, const PinStatusView& v) {
    followed& f = followed_[k];
    for (std::size_t p : f.places) pins_[p].Last = v;
    if (!f.created) {
      if (const Time t = v->GetCreated(); !t.IsZero()) f.created = t;
    }
    if (!f.cid.Defined()) {
      if (auto pin = v->GetPin()) f.cid = pin->GetCid();
    }
    f.ended = state(k).Ended();
  }

  void endWith(std::size_t k, const Error& e) {
    followed& f = followed_[k];
    for (std::size_t p : f.places) pins_[p].Err = e;
    f.ended = true;
  }

  bool anyPending() const {
    return std::any_of(followed_.begin(), followed_.end(),
                       [](const followed& f) { return !f.ended; });
  }

  std::vector<std::size_t> pending() const {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < followed_.size(); ++k) {
      if (!followed_[k].ended) out.push_back(k);
    }
    return out;
  }

  // Tells the progress callback what ended since it was last told.
  void tell() {
    std::vector<std::size_t> ended;
    for (followed& f : followed_) {
      if (!f.ended || f.told) continue;
      f.told = true;
      ended.insert(ended.end(), f.places.begin(), f.places.end());
    }
    std::sort(ended.begin(), ended.end());
    if (progress_) progress_(WaitProgress{.Pins = pins_, .Ended = ended});
  }

  // Sleeps until `when`, calling the progress callback as the options
  // say; false when the context ended first.
  bool sleepUntil(Clock::time_point when) {
    const auto every = std::chrono::duration_cast<Clock::duration>(options_.ProgressEvery);
    for (auto now = Clock::now(); now < when; now = Clock::now()) {
      const auto next = every > Clock::duration::zero() ? std::min(when, now + every) : when;
      if (ctx_.WaitUntil(next)) return false;
      if (next < when && progress_) progress_(WaitProgress{.Pins = pins_, .Ended = {}});
    }
    return !ctx_.IsDone();
  }

  // What a failed listing or status request means for the wait.
  enum class failure { kStop, kLater, kUnsupported, kGone, kOne };
  failure classify(const Error& e, bool listing) {
    if (ctx_.IsDone()) {
      stop_ = Error(ctx_.Err());
      return failure::kStop;
    }
    const auto f = FailureOf(e);
    const int status = f ? f->Status : 0;
    if (status == 401 || status == 403) {
      stop_ = e;
      return failure::kStop;
    }
    // The service did not act on the request, and asks for fewer: the
    // look ends here, the wait goes on.
    if (status == 429) {
      limited_ = lastLimit_ = e;
      return failure::kLater;
    }
    // A listing that fails otherwise (filters refused, checks of its own
    // failed, no answer) leaves the requests to be asked for by id, each
    // of which tells for itself.
    if (listing) return failure::kUnsupported;
    return status == 404 ? failure::kGone : failure::kOne;
  }

  bool halted() const { return stop_ || limited_; }

  // One look, and what the last one that the service answered made of its
  // limit.
  void look() {
    limited_.reset();
    const bool listing = listings_;
    ask();
    // A listing that failed leaves this look's requests to be asked by id.
    if (listing && !listings_ && !halted()) byIds(pending());
    if (!stop_ && !limited_) lastLimit_.reset();
  }

  // What a look asks: see the top of wait.hpp.
  void ask() {
    std::vector<std::size_t> open = pending();
    if (open.empty()) return;
    if (!listings_ || open.size() == 1) return byIds(open);

    scanned s =
        scan(kOpen, {LsOpts.FilterStatus({Status(StatusQueued), Status(StatusPinning)})}, open);
    if (s.how == scanned::kHalted) return;
    std::vector<std::size_t> rest = std::move(s.missing);
    if (rest.empty()) return;
    if (s.how == scanned::kListed) {
      // Those that left the listing of what is not done.
      if (rest.size() == 1) return byIds(rest);
      scanned d =
          scan(kDone, {LsOpts.FilterStatus({Status(StatusPinned), Status(StatusFailed)})}, rest);
      if (d.how == scanned::kHalted) return;
      rest = std::move(d.missing);
      if (rest.empty()) return;
      // In no listing of any status.
      if (d.how == scanned::kListed) return byIds(rest);
    }
    byCids(rest);
  }

  // Those of `rest` by the listings of their CIDs, the others by id.
  void byCids(const std::vector<std::size_t>& rest) {
    std::vector<std::size_t> unknown;
    std::vector<std::pair<cid::Cid, std::vector<std::size_t>>> groups;
    std::unordered_map<std::string, std::size_t> group;
    for (std::size_t k : rest) {
      const cid::Cid& c = followed_[k].cid;
      if (!c.Defined()) {
        unknown.push_back(k);
        continue;
      }
      auto [it, fresh] = group.try_emplace(c.KeyString(), groups.size());
      if (fresh) groups.emplace_back(c, std::vector<std::size_t>{});
      groups[it->second].second.push_back(k);
    }
    for (std::size_t start = 0; start < groups.size(); start += maxCidFilter) {
      std::vector<cid::Cid> cids;
      std::vector<std::size_t> ids;
      for (std::size_t g = start; g < std::min(groups.size(), start + maxCidFilter); ++g) {
        cids.push_back(groups[g].first);
        ids.insert(ids.end(), groups[g].second.begin(), groups[g].second.end());
      }
      if (ids.size() == 1) {
        byIds(ids);
      } else {
        scanned s = scan(kByCid,
                         {LsOpts.FilterCids(std::move(cids)),
                          LsOpts.FilterStatus({Status(StatusQueued), Status(StatusPinning),
                                               Status(StatusPinned), Status(StatusFailed)})},
                         ids);
        if (s.how == scanned::kHalted) return;
        byIds(s.missing);
      }
      if (halted()) return;
    }
    byIds(unknown);
  }

  // Looks for the requests `want` in the listing `opts` of this `kind`
  // (recordLimit a page, from just before the oldest creation time among
  // them when every one is known): one page while the listings of the
  // kind fit one, else page by page until each is found or the pages reach
  // half their number, past which asking for each costs less.
  scanned scan(kind what, std::vector<LsOption> opts, const std::vector<std::size_t>& want) {
    scanned out;
    ++generation_;
    std::optional<Time> oldest;
    bool allKnown = true;
    for (std::size_t k : want) {
      followed_[k].mark = generation_;
      const auto& t = followed_[k].created;
      if (!t) {
        allKnown = false;
      } else if (!oldest || *t < *oldest) {
        oldest = t;
      }
    }
    // A time the option refuses (beyond its years) leaves the listing
    // unbounded rather than failing it.
    if (allKnown && oldest) {
      LsOption after = LsOpts.FilterAfter(*oldest - kAfterMargin);
      if (CheckLsOptions({after})) opts.push_back(std::move(after));
    }
    opts.push_back(LsOpts.Limit(recordLimit));
    if (onePage_[what]) {
      auto page = fetchPage(client_, ctx_, opts);
      if (!page) return halt(page.error());
      static const std::vector<openapi::PinStatus> none;
      const auto& results = page->GetResults() ? *page->GetResults() : none;
      if (results.size() < static_cast<std::size_t>(recordLimit)) {
        for (const auto& r : results) {
          auto it = index_.find(r.GetRequestid());
          if (it == index_.end() || followed_[it->second].mark != generation_) continue;
          followed_[it->second].mark = 0;
          see(it->second, std::make_shared<const pinStatusObject>(r));
        }
        return missed(want);
      }
      // More may follow a full page: the listing pages on, from the first.
      onePage_[what] = false;
    }
    const std::size_t budget = std::max<std::size_t>(1, want.size() / 2);

    std::size_t missing = want.size();
    std::size_t pages = 0;
    auto [ctx, cancel] = WithCancel(ctx_);
    std::optional<Error> err;
    {
      LsPageStream stream = client_.LsPages(ctx, std::move(opts));
      // A short page is most likely the last: the end of the listing that
      // follows it costs no request.
      bool lastShort = false;
      while (missing > 0) {
        if (pages >= budget && !lastShort) {
          // Ending the listing early drops the page it may have asked for
          // ahead.
          out.how = scanned::kCut;
          break;
        }
        auto page = stream.Pages().Receive();
        if (!page) {
          if (auto e = stream.Errors().Receive()) err = std::move(*e);
          break;
        }
        ++pages;
        lastShort = page->size() < static_cast<std::size_t>(recordLimit);
        for (const auto& v : *page) {
          auto it = index_.find(v->GetRequestId());
          if (it == index_.end() || followed_[it->second].mark != generation_) continue;
          followed_[it->second].mark = 0;
          see(it->second, v);
          --missing;
        }
      }
      cancel();
    }
    if (err) return halt(*err);
    // A listing of one short page: the next of its kind asks for one page.
    onePage_[what] = pages <= 1 && out.how == scanned::kListed;
    scanned found = missed(want);
    found.how = out.how;
    return found;
  }

  // What a listing that failed with `err` came to.
  scanned halt(const Error& err) {
    if (classify(err, /*listing=*/true) == failure::kUnsupported) listings_ = false;
    scanned out;
    out.how = scanned::kHalted;
    return out;
  }

  // Those of `want` that the listing looking for them did not show.
  scanned missed(const std::vector<std::size_t>& want) const {
    scanned out;
    for (std::size_t k : want) {
      if (followed_[k].mark == generation_) out.missing.push_back(k);
    }
    return out;
  }

  // Asks for each request by its id.
  void byIds(const std::vector<std::size_t>& which) {
    for (std::size_t k : which) {
      if (halted()) return;
      if (followed_[k].ended) continue;
      if (ctx_.IsDone()) {
        stop_ = Error(ctx_.Err());
        return;
      }
      const std::string& id = state(k).RequestId;
      auto ps = client_.GetStatusByID(ctx_, id);
      // GetStatusByID has checked that the answer is for this id.
      if (ps) {
        see(k, *ps);
        continue;
      }
      switch (classify(ps.error(), /*listing=*/false)) {
        case failure::kGone: {
          // Seen before, it went while the wait went on; never seen, it
          // may never have been there.
          const char* how = state(k).Last ? "removed, or replaced by another, while waited for"
                                          : "or was never there: removed or replaced before the "
                                            "wait, or a mistyped id";
          std::string text =
              Sprintf("%s (%s): %s", ErrPinRequestGone().Text(), how, ps.error().Text());
          // The service's answer stays with it, for callers that show it.
          const auto* answer = ps.error().As<openapi::GenericOpenAPIError>();
          endWith(k, answer != nullptr
                         ? Error::WithPayload(std::move(text), *answer, ErrPinRequestGone(),
                                              ErrorCode::kNotFound)
                         : Error::WithCause(std::move(text), ErrPinRequestGone()));
          break;
        }
        case failure::kOne:
          endWith(k, ps.error());
          break;
        default:
          return;
      }
    }
  }

  const Client& client_;
  const Context& ctx_;
  const WaitOptions& options_;
  const WaitProgressFunc& progress_;
  std::vector<PinWait> pins_;  // in the order asked
  std::vector<followed> followed_;
  std::unordered_map<std::string, std::size_t> index_;  // request id to followed_
  unsigned generation_ = 0;
  // Whether listings still serve: a service that refuses their filters
  // is asked by id.
  bool listings_ = true;
  // Whether the last listing of each kind fitted one page.
  bool onePage_[kKinds] = {true, true, true};
  // The 429 that ended this look, if one did, and the last look's that the
  // service answered.
  std::optional<Error> limited_;
  std::optional<Error> lastLimit_;
  // What stopped the wait before every request ended.
  std::optional<Error> stop_;
};

}  // namespace

WaitResult WaitPinned(const Client& client, const Context& ctx,
                      const std::vector<std::string>& requestIds, const WaitOptions& options,
                      const WaitProgressFunc& progress) {
  waiter w(client, ctx, options, progress);
  for (const auto& id : requestIds) w.Follow(id, nullptr);
  return w.Run(/*lookFirst=*/true);
}

WaitResult WaitPinned(const Client& client, const Context& ctx,
                      const std::vector<PinStatusView>& pins, const WaitOptions& options,
                      const WaitProgressFunc& progress) {
  waiter w(client, ctx, options, progress);
  for (const auto& pin : pins) w.Follow(pin ? pin->GetRequestId() : std::string(), pin);
  return w.Run(/*lookFirst=*/false);
}

}  // namespace varnolt
