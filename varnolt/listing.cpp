// The listing: its page request, the pager that walks the pages and hands
// on each pin request once, and the ways a caller takes the pins (streamed
// one by one or a page at a time, collected, as a range); Count asks for
// the count alone.
#include "varnolt/listing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/channel.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/id_set.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/client.hpp"
#include "varnolt/internal/client.hpp"
#include "varnolt/internal/model.hpp"
#include "varnolt/internal/read_ahead.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/internal/pipeline.hpp"

namespace varnolt {

namespace {

// The list request for one page.
openapi::apiPinsGetRequest pageRequest(const openapi::APIClient& client, const Context& ctx,
                                       const lsSettings& settings) {
  auto req = client.PinsApi->PinsGet(ctx);
  if (!settings.cids.empty()) req = std::move(req).Cid(settings.cids);
  if (!settings.status.empty()) {
    std::vector<openapi::Status> status;
    status.reserve(settings.status.size());
    for (const auto& s : settings.status) status.emplace_back(s.Text());
    req = std::move(req).Status(std::move(status));
  }
  req = std::move(req).Limit(settings.limit.value_or(defaultLimit));
  if (!settings.name.empty()) req = std::move(req).Name(settings.name);
  if (settings.before) req = std::move(req).Before(*settings.before);
  if (settings.after) req = std::move(req).After(*settings.after);
  if (settings.meta) req = std::move(req).Meta(*settings.meta);
  if (!settings.match.empty()) req = std::move(req).Match(settings.match);
  return req;
}

openapi::HttpResult sendPage(const openapi::APIClient& client, const Context& ctx,
                             const lsSettings& settings) {
  auto req = pageRequest(client, ctx, settings).Prepare();
  if (!req) return {std::nullopt, req.error()};
  return openapi::callAPI(client, *req);
}

// The page of a reply, or the error a failed page request gives.
Result<openapi::PinResults> pageOf(const openapi::APIClient& client, openapi::HttpResult sent) {
  auto res = openapi::apiPinsGetRequest::Decode(client, std::move(sent));
  if (res.error) return Fail(httperr(responseOf(res.response), *res.error));
  return std::move(res.value);
}

}  // namespace

Result<openapi::PinResults> lsInternal(const openapi::APIClient& client, const Context& ctx,
                                       const lsSettings& settings) {
  return pageOf(client, sendPage(client, ctx, settings));
}

// A page of one, of which only the count is read.
Result<std::int32_t> Client::Count(const Context& ctx, std::vector<LsOption> opts) const {
  auto settings = applyOptions<lsSettings>(opts);
  if (!settings) return Fail(settings.error());
  settings->limit = 1;
  auto page = lsInternal(*client, ctx, *settings);
  if (!page) return Fail(page.error());
  return page->GetCount();
}

namespace {

// --- the filters, as the pins show them ---------------------------------------

std::string timeText(const Time& t) { return t.UTC().FormatRFC3339Nano(); }

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether the result's name can match `want` compared as `match` asks.
// Only names and filters in ASCII are judged: beyond it services fold
// letter case and normalise text by rules of their own, and a name that
// another service's rules would match is not a broken rule.
bool nameMayMatch(const openapi::Pin& pin, std::string_view want, std::string_view match) {
  if (!pin.HasName() || pin.GetName().empty()) return false;
  std::string_view name = pin.GetName();
  if (!isAscii(name) || !isAscii(want)) return true;
  const bool partial = match == "partial" || match == "ipartial";
  std::string folded_name, folded_want;
  if (match == "iexact" || match == "ipartial") {
    folded_name = ascii::ToLower(name);
    folded_want = ascii::ToLower(want);
    name = folded_name;
    want = folded_want;
  }
  return partial ? name.find(want) != std::string_view::npos : name == want;
}

// What the name filter asked for, in words.
std::string nameAsked(std::string_view want, std::string_view match) {
  const bool any_case = match == "iexact" || match == "ipartial";
  const bool partial = match == "partial" || match == "ipartial";
  return Sprintf(partial ? "names holding %q%s were asked" : "the name %q%s was asked", want,
                 any_case ? " in any letter case" : "");
}

// The filters a listing sends, checked against each result the service
// lists: a result outside them shows a filter the service does not apply,
// and the listing fails before it hands on anything of that page, since a
// service that applies a filter in a way of its own may as well leave out
// pins that match it. The times are the pager's to judge.
class filterCheck {
 public:
  explicit filterCheck(const lsSettings& s)
      : cidTexts_(s.cids), name_(s.name), match_(s.match), meta_(s.meta) {
    // All four statuses let every status through.
    std::vector<Status> asked = s.status;
    std::sort(asked.begin(), asked.end(),
              [](const Status& a, const Status& b) { return a.Text() < b.Text(); });
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    if (asked.size() < openapi::AllowedStatusEnumValues.size()) statuses_ = s.status;
    for (const auto& text : s.cids) {
      if (auto c = cid::Parse(text)) cids_.push_back(*c);
    }
    if (meta_ && meta_->empty()) meta_.reset();
    active_ = !statuses_.empty() || !cidTexts_.empty() || !name_.empty() || meta_;
  }

  std::optional<Error> Check(const std::vector<openapi::PinStatus>& results) const {
    if (!active_) return std::nullopt;
    for (const auto& r : results) {
      if (auto bad = check(r)) return bad;
    }
    return std::nullopt;
  }

 private:
  std::optional<Error> check(const openapi::PinStatus& r) const {
    const std::string& status = r.GetStatus().Text();
    if (!statuses_.empty() && std::ranges::find(statuses_, Status(status)) == statuses_.end()) {
      std::string asked;
      for (const auto& s : statuses_) asked.append(asked.empty() ? "" : " or ").append(s.Text());
      return Errorf(
          "remote pinning service ignores the status filter: it listed a %s pin when %s was asked",
          status.empty() ? std::string("statusless") : status, asked);
    }
    const openapi::Pin& pin = r.GetPin();
    if (!cidTexts_.empty() && !cidAsked(pin.GetCid())) {
      std::string asked;
      for (const auto& c : cidTexts_) asked.append(asked.empty() ? "" : ", ").append(c);
      return Errorf(
          "remote pinning service ignores the cid filter: it listed a pin of %q when pins of %s "
          "were asked",
          pin.GetCid(), asked);
    }
    if (!name_.empty() && !nameMayMatch(pin, name_, match_)) {
      const std::string listed = pin.GetName().empty() ? std::string("a pin with no name")
                                                       : Sprintf("a pin named %q", pin.GetName());
      return Errorf("remote pinning service ignores the name filter: it listed %s when %s", listed,
                    nameAsked(name_, match_));
    }
    if (meta_) {
      const auto& meta = pin.GetMeta();
      for (const auto& [key, value] : *meta_) {
        if (meta) {
          auto it = meta->find(key);
          if (it != meta->end() && it->second == value) continue;
        }
        return Errorf(
            "remote pinning service ignores the meta filter: it listed a pin without %q: %q in its "
            "meta",
            key, value);
      }
    }
    return std::nullopt;
  }

  bool cidAsked(const std::string& text) const {
    if (std::ranges::find(cidTexts_, text) != cidTexts_.end()) return true;
    // The same content in another form (version 0 and its version 1 form,
    // another base) is the pin asked for.
    auto c = cid::Parse(text);
    if (!c) return false;
    return std::ranges::any_of(cids_, [&](const cid::Cid& want) { return c->SameContent(want); });
  }

  std::vector<Status> statuses_;
  std::vector<std::string> cidTexts_;
  std::vector<cid::Cid> cids_;
  std::string name_, match_;
  std::optional<StringMap> meta_;
  bool active_ = false;
};

// --- the pager ---------------------------------------------------------------------

// Pages through one listing. A page's results are handed on as views that
// share the page (no copy of the wire records).
//
// The listing relies on rules of the API that services are known to bend,
// and checks each page against them: the results newest first, inside the
// filters asked (filterCheck; the time range here), and a page shorter than
// asked the last one. Where a rule is broken it goes another way when one
// is sound, and otherwise fails with what the service did; it never ends
// without error having left out a pin that some request could have shown.
//
// The ways, each taken on what the pages show:
//  - down (newest first): the cursor `before` moves to one step of the
//    service's time grain past the last result's creation time (one
//    millisecond at a millisecond service), so that pins sharing that
//    reported time are asked for again instead of lost; results already
//    delivered are dropped. A finer step than the grain could lose pins
//    whose finer times the service does not show; a coarser one stalls the
//    listing when a page's worth of pins falls within one step.
//  - up (oldest first): the same with `after`, from the oldest pin.
//  - windows (no order): each page is asked for a window of time; a window
//    whose page may not hold all of it is split in two (or three, around a
//    time that a page has to itself) until each one's page does.
//  - one page: a service that ignores the filter the way moves is asked for
//    one page of the record limit, which must hold the whole listing.
// A page that breaks the order of the way the listing is going starts it
// again in the next way over the whole time range; a pin delivered before
// is never delivered again.
//
// Every id delivered is remembered (IdSet) for the whole listing: a service
// may bring old ids again at any time, older ones included, and only a page
// that brings an id not seen before is progress. A page without progress
// doubles the page size (how a listing gets past more pins sharing one time
// than a page holds), or, where the service cut it short of the limit,
// asks past the time it holds; once the largest page brings none either
// the listing fails. So at most log2(recordLimit / limit) + 4 pages of a
// whole listing bring nothing new.
//
// The service's count is not trusted while pages come back full: some
// services count the page they send. Nor does a page shorter than asked end
// the listing by itself, since some services cap pages below the limit, or
// cut one short now and then: it ends it when its count says nothing
// remains and some count before has been more than its page. Otherwise the
// next page tells: one that brings nothing new and is shorter than the
// longest the service has sent is the end, unless its count says more
// remain or the service has been seen cutting a page short, when the page
// past the last time listed tells again. A count that said more remain
// than there were is reported, not failed.
//
// Every way of taking a listing takes it from Next, page by page.
struct pager {
  using record = std::shared_ptr<const openapi::PinStatus>;

  // With `readAhead`, a page whose count says that more remain than a page
  // holds has the request for the page after it sent on a thread of the
  // pager's while the page is read, with the cursor that its last result
  // most likely gives.
  // When reading the page gives that cursor the reply sent ahead is taken;
  // otherwise it is cancelled and the right request sent. So the service
  // makes a page while the listing reads the one before, and a service that
  // moves or lies costs at most one request more for each page.
  pager(std::shared_ptr<const openapi::APIClient> api, lsSettings settings, bool readAhead = false)
      : api(std::move(api)),
        settings(std::move(settings)),
        callerBefore(this->settings.before),
        callerAfter(this->settings.after),
        limit(this->settings.limit.value_or(defaultLimit)),
        filters(this->settings),
        readAhead(readAhead),
        ahead([api = this->api](const openapi::HttpRequest& req) {
          return openapi::callAPI(*api, req);
        }) {}
  pager(pager&&) = default;

  // The records of the next page that brings new pins, never empty (they
  // share the page); an empty list once the listing is over, and then `err`
  // is its error, if any. Each way of taking the listing makes the views
  // as it hands them on.
  std::vector<record> Next(const Context& ctx) {
    std::vector<record> fresh;
    while (!over && fresh.empty()) step(ctx, fresh);
    return fresh;
  }

  std::optional<Error> err;
  // What the listing noticed so far.
  ListingReport report;

 private:
  enum class way { down, up, windows, onePage };
  // A span of creation times, each end left out; an absent end is open.
  struct window {
    std::optional<Time> after, before;
  };

  // What a page showed, for the decision of where to go next.
  struct facts {
    const std::vector<openapi::PinStatus>* results = nullptr;
    std::size_t n = 0;  // results, whatever became of them
    std::int64_t count = 0;
    std::size_t fresh = 0;  // results handed on
    window asked;           // the window the page was asked for
    std::int32_t limit = 0;
    bool whole = false;  // asked for the caller's whole time range
    // Where a result is older (falls) or newer (rises) than the one before
    // it: the first such place.
    std::optional<std::size_t> rise, fall;
    // The first result beyond an end of the window asked.
    std::optional<std::size_t> pastBefore, pastAfter;
  };

  // One page: asked for, checked, its new pins put in `fresh`, and the next
  // request chosen (or the listing ended).
  void step(const Context& ctx, std::vector<record>& fresh) {
    facts f;
    f.asked = {settings.after, settings.before};
    f.limit = limit;
    f.whole = settings.before == callerBefore && settings.after == callerAfter;
    bool nothing = false;
    auto page = fetch(ctx, nothing);
    if (!page) {
      end(page.error());
      return;
    }
    ++pages;
    auto owned = std::make_shared<const openapi::PinResults>(std::move(*page));
    keep(owned);
    static const std::vector<openapi::PinStatus> none;
    const auto& results = owned->GetResults() ? *owned->GetResults() : none;
    f.results = &results;
    f.n = results.size();
    f.count = owned->GetCount();

    if (nothing) {
      // No body is no pins, and so the end.
      if (pages == 1) {
        report.nothingSent = true;
      } else {
        report.mayMiss = true;
        warn(
            "remote pinning service answered a page with an empty body; the listing took it for "
            "the end");
      }
      end(finish());
      return;
    }
    if (auto bad = filters.Check(results)) {
      end(std::move(*bad));
      return;
    }
    scan(f);
    deliver(owned, results, fresh);
    f.fresh = fresh.size();
    idle = f.fresh == 0 ? idle + 1 : 0;
    decide(f);
    largest = std::max(largest, f.n);
    if (!over && idle >= (way_ == way::windows ? kIdleWindows : kIdlePages)) {
      end(
          Errorf("remote pinning service's listing makes no progress: %d pages in a row brought no "
                 "pin not listed before",
                 idle));
    }
  }

  void scan(facts& f) const {
    const auto& results = *f.results;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Time& t = results[i].GetCreated();
      if (i > 0) {
        const Time& prev = results[i - 1].GetCreated();
        if (!f.rise && prev < t) f.rise = i;
        if (!f.fall && t < prev) f.fall = i;
      }
      if (!f.pastBefore && f.asked.before && *f.asked.before < t) f.pastBefore = i;
      if (!f.pastAfter && f.asked.after && t < *f.asked.after) f.pastAfter = i;
    }
  }

  // Hands on the results within the caller's time range that were not
  // delivered before.
  void deliver(const std::shared_ptr<const openapi::PinResults>& owned,
               const std::vector<openapi::PinStatus>& results, std::vector<record>& fresh) {
    keys.clear();
    for (const auto& r : results) keys.emplace_back(r.GetRequestid());
    delivered.Reserve(keys.size());
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < kAhead && i < keys.size(); ++i) delivered.Prefetch(keys[i].Hash());
    fresh.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i + kAhead < keys.size()) delivered.Prefetch(keys[i + kAhead].Hash());
      const auto& r = results[i];
      const Time& t = r.GetCreated();
      // A time that is a whole multiple of the grain so far leaves it.
      grain = GrainWith(grain, t);
      if ((callerBefore && !(t < *callerBefore)) || (callerAfter && !(*callerAfter < t))) continue;
      if (auto ok = CheckRequestID(r.GetRequestid()); !ok) {
        if (!unusable) unusable = ok.error();
        continue;
      }
      if (!delivered.Insert(keys[i])) continue;
      fresh.emplace_back(owned, &r);
    }
  }

  void decide(const facts& f) {
    switch (way_) {
      case way::down:
        if (f.pastBefore) {
          // A service that ignores `before` may still page oldest first.
          if (f.rise && !f.fall) return turn(way::up, f);
          return toOnePage(f, ignored("before", f, *f.pastBefore));
        }
        if (f.rise) return turn(f.fall ? way::windows : way::up, f);
        if (f.pastAfter) {
          // Newest first, every pin after the caller's bound came before it.
          warn(ignored("after", f, *f.pastAfter) +
               "; pins came newest first, so the listing ended there");
          return end(finish());
        }
        return pageOn(f);
      case way::up:
        if (f.pastAfter) return toOnePage(f, ignored("after", f, *f.pastAfter));
        if (f.fall) return turn(way::windows, f);
        if (f.pastBefore) {
          warn(ignored("before", f, *f.pastBefore) +
               "; pins came oldest first, so the listing ended there");
          return end(finish());
        }
        return pageOn(f);
      case way::windows:
        if (f.pastBefore) return toOnePage(f, ignored("before", f, *f.pastBefore));
        if (f.pastAfter) return toOnePage(f, ignored("after", f, *f.pastAfter));
        return split(f);
      case way::onePage:
        return onlyPage(f);
    }
  }

  // "the service ignores the before filter: it listed ..." for the result
  // at `i`, beyond the end `which` of the window asked.
  std::string ignored(std::string_view which, const facts& f, std::size_t i) const {
    const Time& bound = which == "before" ? *f.asked.before : *f.asked.after;
    return Sprintf(
        "remote pinning service ignores the %s filter: it listed a pin created at %s when pins "
        "created %s %s were asked",
        which, timeText((*f.results)[i].GetCreated()), which, timeText(bound));
  }

  // Starts the listing again over the caller's whole range in `w`, which
  // the page `f` showed the service's order to need. A page asked for over
  // that range is the first of the new way.
  void turn(way w, const facts& f) {
    const auto& results = *f.results;
    const std::size_t at = w == way::windows && way_ == way::up ? *f.fall : *f.rise;
    const std::string example =
        Sprintf("one created at %s came before one created at %s",
                timeText(results[at - 1].GetCreated()), timeText(results[at].GetCreated()));
    if (w == way::up) {
      warn(
          Sprintf("remote pinning service lists pins oldest first (%s); the listing paged from "
                  "the oldest with after",
                  example));
    } else {
      warn(
          Sprintf("remote pinning service lists pins in no order of creation (%s); the listing "
                  "walked windows of time",
                  example));
    }
    way_ = w;
    settings.before = callerBefore;
    settings.after = callerAfter;
    shortPage.reset();
    stepped.reset();
    if (w == way::windows) windows.assign(1, window{callerAfter, callerBefore});
    if (f.whole) decide(f);
  }

  // The next page down (newest first) or up (oldest first) from the
  // page's last result, or the end.
  void pageOn(const facts& f) {
    const bool down = way_ == way::down;
    // A page shorter than one the service has sent shows it had no more.
    const bool room = f.n < largest;
    const std::optional<stepFrom> from = std::exchange(stepped, std::nullopt);
    if (f.n == 0) {
      // Past a page of one time nothing is left: the pins of that time
      // beyond the page may be what its count counts more, not a count
      // too high.
      if (from && from->ties && from->count > static_cast<std::int64_t>(from->n)) {
        noteTies(from->n, from->time);
      } else if (from) {
        countTooHigh(from->count, from->n);
      }
      countTooHigh(f.count, 0);
      return end(finish());
    }
    const Time& last = f.results->back().GetCreated();
    if (from && f.fresh == 0 && !f.rise && !f.fall && last == from->time && !inclusive) {
      // It listed again the time it was asked to leave out: it takes its
      // ends as part of the range, and one step of the grain past that
      // time leaves it out.
      inclusive = true;
      stepped = from;
      const std::chrono::nanoseconds g(grain);
      if (down) {
        settings.before = from->time - g;
      } else {
        settings.after = from->time + g;
      }
      return;
    }
    if (f.fresh > 0) {
      if (from && from->ties) noteTies(from->n, from->time);
      if (shortPage) noteShort(f);
      const bool short_page = f.n < static_cast<std::size_t>(f.limit);
      const bool more = f.count > static_cast<std::int64_t>(f.n);
      // A short page ends the listing on the count's word only once the
      // count has been seen to count more than its page: some services
      // count the page they send, and some cut pages short of the limit.
      if (short_page && !more && countCounts) return end(finish());
      countCounts = countCounts || more;
      // Otherwise only the next page can tell whether it was the last.
      if (short_page) shortPage = shortFrom{f.n, more, f.n < largest};
      // A short page of one time: asking for that time again would bring
      // the same pins, and the page beyond it tells.
      if (short_page && !f.rise && !f.fall) return stepPast(f, /*ties=*/true);
      if (down) {
        settings.before = cursorAfter(last, grain);
      } else {
        settings.after = cursorBelow(last, grain);
      }
      return;
    }
    if (room) {
      // The service had room for more and sent none: the end, unless its
      // count says more remain, or it has cut pages short of what it had
      // before, and a page beyond the last time listed holds more.
      if (f.count <= static_cast<std::int64_t>(f.n) && !cuts) return end(finish());
      return stepPast(f, /*ties=*/false);
    }
    // More results than asked for are taken, and do not make a full
    // page: the service did not stop at the limit.
    const bool full = f.n == static_cast<std::size_t>(f.limit);
    // Pins of one time, all listed before, fill a page the service cut
    // short of the limit: no larger page gets past them, a page beyond
    // their time does (pins of that time beyond the service's page no
    // request can show).
    if (!full && !f.rise && !f.fall) return stepPast(f, /*ties=*/true);
    if (f.count <= static_cast<std::int64_t>(f.n) && (!full || limit >= recordLimit)) {
      return end(finish());
    }
    // More pins share the last reported time than a page holds, or the
    // service repeats itself: only a larger page can tell.
    if (limit < recordLimit) return grow();
    end(Errorf(
        "remote pinning service returned only pins listed before, %d of them, while its count of "
        "%d says more remain",
        f.n, f.count));
  }

  // Asks for the pins beyond the page's last time, that time left out.
  void stepPast(const facts& f, bool ties) {
    const Time& last = f.results->back().GetCreated();
    stepped = stepFrom{f.n, f.count, last, ties};
    if (way_ == way::down) {
      settings.before = last;
    } else {
      settings.after = last;
    }
  }

  // The windows that remain once the page of the window at the top has
  // been read.
  void split(const facts& f) {
    const window w = windows.back();
    windows.pop_back();
    // A page shorter than one the service has sent holds its whole window.
    if (f.n > 0 && f.n >= largest) {
      std::vector<Time> times;
      times.reserve(f.n);
      for (const auto& r : *f.results) times.push_back(r.GetCreated());
      std::sort(times.begin(), times.end());
      times.erase(std::unique(times.begin(), times.end()), times.end());
      const std::chrono::nanoseconds g(grain);
      // A time to split at whose older side leaves out the oldest times of
      // the page, so that both sides hold fewer pins than the window.
      std::optional<Time> at;
      for (std::size_t i = times.size() / 2; i < times.size() && !at; ++i) {
        if (i > 0 && (!w.after || *w.after < times[i] - g)) at = times[i];
      }
      if (at) {
        windows.push_back(window{w.after, *at});
        windows.push_back(window{later(w.after, *at - g), w.before});
      } else {
        // Around one time: the pins older than it, those of it (one step
        // of the grain about it, as fine as the service tells times), the
        // newer ones.
        const Time m = times.front();
        const bool older = !w.after || *w.after < m - g;
        const bool newer = !w.before || m + g < *w.before;
        if (!older && !newer) {
          // The window is that one step: a larger page is all that helps.
          if (f.n >= static_cast<std::size_t>(f.limit)) {
            if (limit >= recordLimit) {
              return end(Errorf(
                  "remote pinning service lists pins in no order and holds more than %d created "
                  "at %s, more than one page holds",
                  f.n, timeText(m)));
            }
            grow();
            windows.push_back(w);
          }
        } else {
          if (older) windows.push_back(window{w.after, m});
          windows.push_back(window{later(w.after, m - g), earlier(w.before, m + g)});
          if (newer) windows.push_back(window{m, w.before});
        }
      }
    }
    if (windows.empty()) return end(finish());
    settings.after = windows.back().after;
    settings.before = windows.back().before;
  }

  // The listing in one page of the record limit, for a service that
  // ignores the filter the listing would move.
  void toOnePage(const facts& f, std::string why) {
    way_ = way::onePage;
    ignoredFilter = std::move(why);
    stepped.reset();
    if (f.whole && f.limit >= recordLimit) return onlyPage(f);
    settings.before = callerBefore;
    settings.after = callerAfter;
    limit = recordLimit;
    settings.limit = limit;
  }

  void onlyPage(const facts& f) {
    if (f.n == static_cast<std::size_t>(f.limit)) {
      return end(
          Errorf("%s; one page of %d cannot tell whether more remain", ignoredFilter, f.limit));
    }
    if (f.count > static_cast<std::int64_t>(f.n)) {
      return end(Errorf("%s; its count of %d says more remain than the %d of its one page",
                        ignoredFilter, f.count, f.n));
    }
    warn(Sprintf("%s; every pin came in one page", ignoredFilter));
    end(finish());
  }

  // A page short of the limit was followed by one with new pins: the
  // service cuts its pages, always (a cap) or this once, where the count
  // did not say more remain.
  void noteShort(const facts& f) {
    const shortFrom s = *std::exchange(shortPage, std::nullopt);
    const std::size_t most = std::max(largest, f.n);
    if (most < static_cast<std::size_t>(f.limit) && !s.belowLargest) {
      if (capNoted) return;
      capNoted = true;
      warn(
          Sprintf("remote pinning service sends pages of at most %d pins though %d were asked; "
                  "the listing went on until a page brought no pin not listed before",
                  most, f.limit));
      return;
    }
    // A page shorter than others, and not the last: a page that brings no
    // more can no longer be taken for the end by its length.
    cuts = true;
    if (!s.countSaidMore && !cutNoted) {
      cutNoted = true;
      warn(
          Sprintf("remote pinning service sent a page of %d pins where %d were asked and more "
                  "followed, with a count that said none did; the listing went on until a page "
                  "brought no pin not listed before",
                  s.n, f.limit));
    }
  }

  void grow() {
    limit = std::clamp(limit * 2, 1, recordLimit);
    settings.limit = limit;
  }

  void noteTies(std::size_t n, const Time& time) {
    if (tiesNoted) return;
    tiesNoted = true;
    report.mayMiss = true;
    warn(
        Sprintf("remote pinning service sends pages of at most %d pins, and as many were "
                "created at %s: more may share that time than its pages show",
                n, timeText(time)));
  }

  void countTooHigh(std::int64_t count, std::size_t n) {
    if (count <= static_cast<std::int64_t>(n) || countNoted) return;
    countNoted = true;
    warn(
        Sprintf("remote pinning service's count of %d is more than the %d pins it had left to "
                "list: every pin was listed, the count is too high",
                count, n));
  }

  void warn(std::string text) { report.warnings.push_back(std::move(text)); }

  void end(std::optional<Error> e) {
    over = true;
    err = std::move(e);
    ahead.Drop();
  }

  // The page for the settings at hand: the reply sent ahead for them, or
  // else one asked for now. `nothing` is set when it came without a body.
  Result<openapi::PinResults> fetch(const Context& ctx, bool& nothing) {
    auto taken = ahead.Take({settings.before, settings.after, settings.limit});
    openapi::HttpResult sent = taken ? std::move(taken->result) : sendPage(*api, ctx, settings);
    if (sent.response && !sent.error && sent.response->StatusCode < 300) {
      nothing = sent.response->Body.empty();
      if (readAhead && way_ == way::down && !stepped) {
        // A page sent ahead comes with its end read.
        sendAhead(ctx, taken ? taken->end : ReadPageEnd(sent.response->Body));
      }
    }
    return pageOf(*api, std::move(sent));
  }

  // One grain past `last`, the caller's own cursor at most.
  Time cursorAfter(const Time& last, std::int64_t g) const {
    Time next = last + std::chrono::nanoseconds(g);
    if (callerBefore && *callerBefore < next) next = *callerBefore;
    return next;
  }
  // One grain below `last`, the caller's own `after` at least.
  Time cursorBelow(const Time& last, std::int64_t g) const {
    return later(callerAfter, last - std::chrono::nanoseconds(g));
  }
  static Time later(const std::optional<Time>& a, const Time& b) { return a && b < *a ? *a : b; }
  static Time earlier(const std::optional<Time>& a, const Time& b) { return a && *a < b ? *a : b; }

  // Sends the request for the page after the one that ends with `end`,
  // with the cursor reading it will most likely leave.
  void sendAhead(const Context& ctx, const PageEnd& end) {
    auto before = LikelyCursor(end, limit, grain, callerBefore);
    if (!before) return;
    auto [child, cancel] = WithCancel(ctx);
    lsSettings guess = settings;
    guess.before = before;
    auto req = pageRequest(*api, child, guess).Prepare();
    if (!req) {
      cancel();
      return;
    }
    ahead.Send({before, settings.after, settings.limit}, std::move(*req), std::move(cancel));
  }

  // Holds on to the last pages made, so that one whose views every taker
  // has dropped is freed here, where it was made: a page is some thousand
  // allocations, which the thread that made them frees at a fraction of
  // the cost to another (and then reuses). A page still held past the last
  // few is let go, and freed by its last holder.
  void keep(std::shared_ptr<const openapi::PinResults> page) {
    constexpr std::size_t kKept = 4;
    std::erase_if(made, [](const auto& p) { return p.use_count() == 1; });
    if (made.size() == kKept) made.erase(made.begin());
    made.push_back(std::move(page));
  }

  // How a listing that got every page ends: with the first result whose
  // request id could not be used, which the listing went on without.
  std::optional<Error> finish() const {
    if (!unusable) return std::nullopt;
    return Error::Wrap("remote pinning service listed an unusable pin request", *unusable);
  }

  // Pages in a row that bring nothing new, past which the listing gives
  // up: beyond the larger pages and the steps past a time that a
  // consistent service's listing takes (a walk of windows may re-read
  // many), they only stop a service that keeps moving old pins.
  static constexpr int kIdlePages = 32;
  static constexpr int kIdleWindows = 1000;

  // A page short of the limit whose end the next page is to show.
  struct shortFrom {
    std::size_t n;
    bool countSaidMore;
    bool belowLargest;  // shorter than a page the service had sent before
  };

  // The page whose time was stepped past, while the page beyond it is read.
  struct stepFrom {
    std::size_t n;
    std::int64_t count;
    Time time;
    bool ties;  // its pins all of that time, filling the page
  };

  std::shared_ptr<const openapi::APIClient> api;
  lsSettings settings;
  const std::optional<Time> callerBefore, callerAfter;
  std::int32_t limit;
  filterCheck filters;
  IdSet delivered;
  std::vector<IdSet::Key> keys;                                  // of the page at hand
  std::vector<std::shared_ptr<const openapi::PinResults>> made;  // see keep
  std::int64_t grain = 1'000'000'000;
  // The first result whose request id could not be used; the listing goes
  // on without it and fails at its end.
  std::optional<Error> unusable;
  way way_ = way::down;
  std::vector<window> windows;  // way::windows: those still to list, the next last
  std::string ignoredFilter;    // way::onePage: why
  std::optional<stepFrom> stepped;
  std::optional<shortFrom> shortPage;
  std::size_t largest = 0;  // the most results a page has held
  std::size_t pages = 0;
  int idle = 0;              // pages in a row that brought nothing new
  bool countCounts = false;  // a page's count has been more than the page
  bool cuts = false;         // a page shorter than others was not the last
  bool inclusive = false;    // the service lists pins on the ends of the range asked
  bool capNoted = false, cutNoted = false, countNoted = false, tiesNoted = false;
  bool over = false;
  const bool readAhead;
  ReadAhead ahead;  // the page request sent ahead, if any
};

}  // namespace

struct lsProducer {
  CancelFunc cancel;
  std::thread thread;

  ~lsProducer() {
    if (cancel) cancel();
    if (thread.joinable()) {
      // The last handle can only be dropped on the producer's own thread if
      // a caller hands it one; it must not wait for itself then.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  void Cancel() const {
    if (cancel) cancel();
  }
};

// The report as the producer last left it, for the handles to read while
// the listing runs.
struct lsReportBox {
  mutable std::mutex mu;
  ListingReport report;

  // What the pager noticed since the last time: the report only grows.
  void Publish(const ListingReport& now) {
    std::lock_guard guard(mu);
    if (now.nothingSent == report.nothingSent && now.warnings.size() == report.warnings.size()) {
      return;
    }
    report = now;
  }
  ListingReport Get() const {
    std::lock_guard guard(mu);
    return report;
  }
};

void LsStream::Cancel() const {
  if (producer_) producer_->Cancel();
}

ListingReport LsStream::Report() const { return report_ ? report_->Get() : ListingReport{}; }

void LsPageStream::Cancel() const {
  if (producer_) producer_->Cancel();
}

ListingReport LsPageStream::Report() const { return report_ ? report_->Get() : ListingReport{}; }

namespace {

// Starts the producer of a streamed listing: it walks the pages with a
// pager and hands each one to `send(ctx, page, out)`, which puts it on the
// channel `out` and may fail (cancellation). A failing option is reported
// at once and starts nothing. `readAhead` is the pager's.
template <class T, class Send>
void startListing(std::shared_ptr<const openapi::APIClient> api, const Context& ctx,
                  std::vector<LsOption> opts, std::shared_ptr<Channel<T>>& out,
                  std::shared_ptr<Channel<Error>>& errors, std::shared_ptr<lsProducer>& producer,
                  std::shared_ptr<lsReportBox>& report, bool readAhead, Send send) {
  out = std::make_shared<Channel<T>>(1);
  errors = std::make_shared<Channel<Error>>(1);
  producer = std::make_shared<lsProducer>();
  report = std::make_shared<lsReportBox>();

  auto settings = applyOptions<lsSettings>(opts);
  if (!settings) {
    out->Close();
    errors->Send(settings.error());
    errors->Close();
    return;
  }

  auto [child, cancel] = WithCancel(ctx);
  producer->cancel = cancel;
  producer->thread = std::thread([p = pager{std::move(api), std::move(*settings), readAhead},
                                  ctx = std::move(child), out, errors, report, send]() mutable {
    // Closing in this order on every way out lets a caller that drains
    // the results and then reads the errors see the error, if any.
    struct Closer {
      Channel<T>& out;
      Channel<Error>& errors;
      ~Closer() {
        out.Close();
        errors.Close();
      }
    } closer{*out, *errors};
    std::optional<Error> err;
    while (!err) {
      auto page = p.Next(ctx);
      report->Publish(p.report);
      if (page.empty()) {
        err = std::move(p.err);
        break;
      }
      err = send(ctx, std::move(page), *out);
    }
    // The only error ever put, so this never waits.
    if (err) errors->Send(std::move(*err));
  });
}

}  // namespace

LsStream Client::Ls(const Context& ctx, std::vector<LsOption> opts) const {
  LsStream stream;
  // The next page only once every result of this one is handed over.
  startListing(client, ctx, std::move(opts), stream.results_, stream.errors_, stream.producer_,
               stream.report_, /*readAhead=*/false,
               [](const Context& ctx, std::vector<pager::record> page,
                  Channel<PinStatusView>& results) -> std::optional<Error> {
                 for (auto& r : page) {
                   auto sent =
                       results.Send(ctx, std::make_shared<const pinStatusObject>(std::move(r)));
                   if (!sent) return sent.error();
                 }
                 return std::nullopt;
               });
  return stream;
}

LsPageStream Client::LsPages(const Context& ctx, std::vector<LsOption> opts) const {
  LsPageStream stream;
  startListing(client, ctx, std::move(opts), stream.pages_, stream.errors_, stream.producer_,
               stream.report_, /*readAhead=*/true,
               [](const Context& ctx, std::vector<pager::record> page,
                  Channel<PinPage>& pages) -> std::optional<Error> {
                 PinPage views;
                 views.reserve(page.size());
                 for (auto& r : page)
                   views.push_back(std::make_shared<const pinStatusObject>(std::move(r)));
                 if (auto sent = pages.Send(ctx, std::move(views)); !sent) return sent.error();
                 return std::nullopt;
               });
  return stream;
}

LsSyncResult Client::LsSync(const Context& ctx, std::vector<LsOption> opts) const {
  // The same paging as Ls, run on the caller's thread: collecting needs no
  // hand-over between threads, and the outcome is the one a drained Ls
  // gives.
  LsSyncResult out;
  auto settings = applyOptions<lsSettings>(opts);
  if (!settings) {
    out.err = settings.error();
    return out;
  }
  pager p{client, std::move(*settings)};
  for (auto page = p.Next(ctx); !page.empty(); page = p.Next(ctx)) {
    for (auto& r : page) {
      if (ctx.IsDone()) {
        out.err = Error(ctx.Err());
        out.report = std::move(p.report);
        return out;
      }
      out.pins.push_back(std::make_shared<const pinStatusObject>(std::move(r)));
    }
  }
  out.err = std::move(p.err);
  out.report = std::move(p.report);
  return out;
}

PinListing Client::List(const Context& ctx, std::vector<LsOption> opts) const {
  return PinListing(LsPages(ctx, std::move(opts)));
}

PinListing::iterator PinListing::begin() {
  if (!started_) {
    started_ = true;
    Advance();
  }
  return iterator(this);
}

void PinListing::Advance() {
  if (done_) return;
  // The next pin of this page, or the first of the next (never empty).
  if (++at_ < page_.size()) return;
  auto next = stream_.Pages().Receive();
  at_ = 0;
  if (!next) {
    page_.clear();
    done_ = true;
    if (auto err = stream_.Errors().Receive()) err_ = std::move(*err);
    return;
  }
  page_ = std::move(*next);
}

PinResults Client::ListResults(const Context& ctx, std::vector<LsOption> opts) const {
  return PinResults(LsPages(ctx, std::move(opts)));
}

PinResults::iterator PinResults::begin() {
  if (!started_) {
    started_ = true;
    Advance();
  }
  return iterator(this);
}

void PinResults::Advance() {
  if (next_ < page_.size()) {
    current_.emplace(std::move(page_[next_++]));
    return;
  }
  current_.reset();
  if (ended_) return;
  // The next page (never empty), or the error after the last.
  if (auto next = stream_.Pages().Receive()) {
    page_ = std::move(*next);
    next_ = 1;
    current_.emplace(std::move(page_[0]));
    return;
  }
  page_.clear();
  ended_ = true;
  if (auto err = stream_.Errors().Receive()) current_.emplace(std::unexpected(std::move(*err)));
}

}  // namespace varnolt
