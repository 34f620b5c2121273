// The doctor's checks of what a listing's pages hold: limit and the cap a
// service puts on a page, the cid filter, count, the order of the pins and
// their ties across a page boundary, and the precision of created times.
#include "cmd/varnolt/cli/doctor_cids.hpp"
#include "cmd/varnolt/cli/doctor_probe.hpp"

namespace varnolt::cli::doctor_detail {

namespace {

// What a listing does about pins that share a created time, beside a cap
// on pages (1000, the most a page is asked for, when none was seen): no
// larger page gets past more pins of one time than the cap.
std::string pastTies(std::int32_t cap) {
  if (cap >= 1000) return "gets past pins that share a time with a larger page";
  return Sprintf(
      "gets past pins that share a time with a larger page, up to the cap of %d; past a page "
      "of one time that fills the cap, it goes on beyond that time, and warns that more may "
      "share it where the count says more remain",
      cap);
}

}  // namespace

void doctor::checkLimit() {
  auto a = batchA();
  if (a.size() < 2) return;
  const auto n = static_cast<std::int32_t>(a.size());
  std::vector<std::pair<std::int32_t, page>> pages;
  for (std::int32_t limit : {1, 3, n}) {
    query q;
    q.cids = cidsOf(a);
    q.limit = limit;
    pages.emplace_back(limit, list(q));
    if (stopped()) return;
  }
  {
    // The page of a thousand is the batch's first page.
    page p;
    if (!batch_pages_.empty()) {
      p = batch_pages_.front();
    } else {
      query q;
      q.cids = cidsOf(a);
      p = list(q);
    }
    pages.emplace_back(1000, std::move(p));
  }
  std::string asked, got;
  bool refused = false, over = false, capped = false;
  std::int32_t most = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> counts;  // page length, count
  for (const auto& [limit, p] : pages) {
    asked.append(asked.empty() ? "" : ", ").append(std::to_string(limit));
    if (p.err) {
      refused = true;
      got.append(got.empty() ? "" : ", ").append(pageOutcome(p));
      continue;
    }
    const auto len = static_cast<std::int32_t>(p.results.size());
    got.append(got.empty() ? "" : ", ").append(std::to_string(len));
    most = std::max(most, len);
    if (len > limit) over = true;
    if (len < std::min(limit, n)) capped = true;
    counts.emplace_back(len, p.count);
  }
  if (capped && !over && most > 0) cap_ = most;
  const std::string seen = Sprintf("limit %s gave %s of %d matching pins", asked, got, n);
  if (refused) {
    emit("limit", verdict::fail, seen, "fails the listing, saying what the service answered");
  } else if (over) {
    emit("limit", verdict::fail, seen + ": more than asked",
         "takes what comes, and hands on each pin once");
  } else if (capped) {
    emit("limit", verdict::warn, Sprintf("%s: pages capped at %d", seen, cap_),
         "pages on until a page brings nothing new, so that no pin is left out");
  } else {
    emit("limit", verdict::pass, seen + ", min(limit, matches) each");
  }

  counts_ = std::move(counts);
}

// Whether count is the total: each page of the limit check should count the
// whole batch, whatever its own length.
void doctor::checkCount() {
  if (counts_.empty()) return;
  const auto n = static_cast<std::int32_t>(batchA().size());
  if (!cid_filter_works_) {
    emit("count", verdict::warn, "not checked: the cid filter does not work",
         "goes by the pages, not the count");
    return;
  }
  bool page_length = false, wrong = false;
  std::string shown;
  for (const auto& [len, count] : counts_) {
    shown.append(shown.empty() ? "" : ", ").append(Sprintf("%d for a page of %d", count, len));
    if (count == n) continue;
    if (count == len) {
      page_length = true;
    } else {
      wrong = true;
    }
  }
  if (page_length && !wrong) {
    emit("count", verdict::fail, Sprintf("count %s of %d matches: the page's length", shown, n),
         "pages until an empty page (count is the page length), so that no pin is left "
         "out; stat shows what the service counts");
  } else if (page_length || wrong) {
    emit("count", verdict::fail, Sprintf("count %s of %d matches", shown, n),
         "goes by the pages, not the count: a count too high ends in a warning once every "
         "pin came; stat shows what the service counts");
  } else {
    emit("count", verdict::pass, Sprintf("count %d, the number of matches, on every page", n));
  }
}

void doctor::checkCidFilter() {
  auto a = batchA();
  auto b = batchB();
  if (a.empty()) return;
  bool bad = false;
  std::string seen;
  auto one = [&](const std::vector<ourPin*>& batch, const page* have) {
    query q;
    q.cids = cidsOf(batch);
    const page p = have != nullptr ? *have : list(q);
    std::set<int> expected;
    for (auto* o : batch) expected.insert(o->index);
    std::set<int> asked = expected;
    const std::string text = judge(
        p, expected,
        [&](const PinStatus& ps) {
          auto index = indexOf(ps);
          return index && asked.contains(*index);
        },
        q.limit, bad);
    seen.append(seen.empty() ? "" : "; ")
        .append(Sprintf("%s: %s", plural(batch.size(), "CID", "CIDs"), text));
  };
  one(a, batch_pages_.empty() ? nullptr : &batch_pages_[0]);
  if (!b.empty()) one(b, batch_pages_.size() > 1 ? &batch_pages_[1] : nullptr);
  one({a.front()}, nullptr);
  if (stopped()) return;
  cid_filter_works_ = !bad;
  if (bad) {
    emit("filter-cid", verdict::fail, seen,
         "fails a listing loudly on a pin outside the cid filter (\"ignores the cid filter\")");
  } else {
    emit("filter-cid", verdict::pass, seen);
  }
}
void doctor::checkOrderAndTies() {
  auto a = batchA();
  if (a.size() < 2 || batch_pages_.empty() || batch_pages_[0].err) return;
  const page& whole = batch_pages_[0];
  std::vector<std::pair<Time, int>> listed;  // created, index
  for (const auto& ps : whole.results) {
    if (auto index = indexOf(ps)) listed.emplace_back(ps.GetCreated(), *index);
  }
  if (listed.size() < 2) return;
  bool down = true, up = true, distinct = false;
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (listed[i].first > listed[i - 1].first) down = false;
    if (listed[i].first < listed[i - 1].first) up = false;
    if (listed[i].first != listed[i - 1].first) distinct = true;
  }
  // Where every time is the same, the order of adding is all there is.
  bool added_down = true, added_up = true;
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (listed[i].second > listed[i - 1].second) added_down = false;
    if (listed[i].second < listed[i - 1].second) added_up = false;
  }
  const std::string n = plural(listed.size(), "pin", "pins");
  if (distinct && down) {
    emit("order", verdict::pass, Sprintf("%s newest first", n));
  } else if (distinct && up) {
    emit("order", verdict::fail, Sprintf("%s oldest first", n),
         "pages the other way (with after) once a listing notices");
  } else if (distinct) {
    emit("order", verdict::fail, Sprintf("%s in no order of their created times", n),
         "walks the time by windows once a listing notices");
  } else if (added_down) {
    emit("order", verdict::pass, Sprintf("%s sharing one created time, the last added first", n));
  } else {
    emit("order", verdict::warn,
         Sprintf("%s sharing one created time, %s", n,
                 added_up ? "the first added first" : "in no order of adding"),
         pastTies(cap_));
  }

  // Ties across a page boundary: a page that ends inside a run of pins
  // sharing one created time leaves the rest of the run to a next page that
  // "before" that time cannot reach.
  std::size_t tie = listed.size();
  for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
    if (listed[i].first == listed[i + 1].first) {
      tie = i;
      break;
    }
  }
  if (tie == listed.size()) {
    emit("ties", verdict::pass,
         Sprintf("no two of %s share a created time: no page boundary can fall in a tie", n));
    return;
  }
  const Time t = listed[tie].first;
  const auto sharing = static_cast<std::size_t>(
      std::count_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == t; }));
  query q;
  q.cids = cidsOf(a);
  q.limit = static_cast<std::int32_t>(tie + 1);
  const page first = list(q);
  query next;
  next.cids = cidsOf(a);
  next.before = t;
  const page rest = list(next);
  if (stopped()) return;
  if (first.err || rest.err) {
    emit("ties", verdict::warn,
         Sprintf("%d pins share %s; the pages across it: %s, %s", sharing, t.FormatRFC3339Nano(),
                 pageOutcome(first), pageOutcome(rest)),
         pastTies(cap_));
    return;
  }
  const auto reached = static_cast<std::size_t>(
      std::count_if(rest.results.begin(), rest.results.end(),
                    [&](const PinStatus& ps) { return ps.GetCreated() == t; }));
  bool same_start = first.results.size() == tie + 1;
  for (std::size_t i = 0; same_start && i <= tie; ++i) {
    same_start = indexOf(first.results[i]) == listed[i].second;
  }
  const std::string seen = Sprintf(
      "%d pins share the created time %s; a page of %d ended inside them, and the "
      "next page (before that time) reached %d of the %d others%s",
      sharing, t.FormatRFC3339Nano(), tie + 1, reached, sharing - 1,
      same_start ? "" : "; pins sharing a time came in another order the second time");
  // A page the cap fills with pins of one time may leave more of them
  // than any page can show: those no listing reaches.
  if (cap_ < 1000 && sharing >= static_cast<std::size_t>(cap_)) {
    emit("ties", verdict::fail,
         Sprintf("%s; pages are capped at %d, so more pins of one time than that cannot all be "
                 "listed",
                 seen, cap_),
         pastTies(cap_));
    return;
  }
  emit("ties", verdict::warn, seen,
       cap_ < 1000 ? pastTies(cap_)
                   : "gets past a tie with a larger page, so that no pin is skipped");
}

void doctor::checkPrecision() {
  std::vector<std::int32_t> fractions;
  for (const auto& p : pins_) {
    if (!p.created.IsZero()) fractions.push_back(p.created.Nanosecond());
  }
  if (fractions.size() < 3) return;
  auto all = [&](std::int32_t unit) {
    return std::all_of(fractions.begin(), fractions.end(),
                       [unit](std::int32_t f) { return f % unit == 0; });
  };
  const std::string n = plural(fractions.size(), "created time", "created times");
  if (all(1'000'000'000)) {
    emit("precision", verdict::warn, n + " in whole seconds",
         cap_ < 1000 ? Sprintf("handles ties across pages (created in whole seconds): a page "
                               "that ends in a tie is followed by a larger one, up to the cap "
                               "of %d; more pins created in one second than that cannot all "
                               "be listed, and a listing warns of them where the count "
                               "says more remain",
                               cap_)
                     : std::string("handles ties across pages (created in whole seconds): a "
                                   "page that ends in a tie is followed by a larger one"));
  } else if (all(1'000'000)) {
    emit("precision", verdict::pass, n + " in milliseconds");
  } else if (all(1'000)) {
    emit("precision", verdict::pass, n + " in microseconds");
  } else {
    emit("precision", verdict::pass, n + " in nanoseconds");
  }
}
}  // namespace varnolt::cli::doctor_detail
