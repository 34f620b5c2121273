// Listings against services that bend the rules of listing the way real
// ones do: pins oldest first or in no order, pages capped below the limit
// asked, counts that count the page or are too high or too low, filters
// ignored, pages cut short mid-listing. Each listing gives every pin it
// asked for once, or fails saying what the service did: it never ends
// without error having left a pin out. A scripted service on loopback
// plays each deviation over one set of pins. Then the varnolt program:
// what it tells of such a service, and of one that sends nothing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pages.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/client.hpp"

namespace varnolt::testing {
namespace {

using namespace std::chrono_literals;

// --- the pins ---------------------------------------------------------------------

struct FakePin {
  std::string id;
  Time created;
  std::string status;
  std::string name;
  std::string cid;
  bool blog = false;  // meta {"app": "blog"}
};

const Time kNewest = Time::Date(2026, 1, 2, 3, 4, 5);

// `n` pins, newest first: every 7th queued, every 11th failed, the rest
// pinned; names "pin-<i>", every 5th in capitals; one of three CIDs each;
// every 4th with the meta {"app": "blog"}.
// `perSecond` pins share each reported second; with 1 each pin has a time
// of its own, to the millisecond.
std::vector<FakePin> MakePins(int n, int perSecond = 1) {
  std::vector<FakePin> pins;
  for (int i = 0; i < n; ++i) {
    FakePin p;
    p.id = Sprintf("%032x", static_cast<unsigned>(i * 2654435761u));
    p.created = perSecond == 1 ? kNewest - std::chrono::milliseconds(i * 1007)
                               : kNewest - std::chrono::seconds(i / perSecond);
    p.status = i % 7 == 3 ? "queued" : i % 11 == 5 ? "failed" : "pinned";
    p.name = Sprintf(i % 5 == 0 ? "PIN-%d" : "pin-%d", i);
    p.cid = NthCidV0(i % 3);
    p.blog = i % 4 == 1;
    pins.push_back(std::move(p));
  }
  return pins;
}

// --- the query, as a service reads it ----------------------------------------------

struct Query {
  std::vector<std::string> status = {"pinned"};
  std::vector<std::string> cids;
  std::string name, match = "exact";
  std::optional<Time> before, after;
  bool blog = false;  // only pins with the meta {"app": "blog"}
  int limit = 10;
};

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

Query QueryOf(const HostileRequest& req) {
  Query q;
  if (req.HasParam("status")) q.status = SplitCommas(req.Param("status"));
  if (req.HasParam("cid")) q.cids = SplitCommas(req.Param("cid"));
  q.name = req.Param("name");
  if (req.HasParam("match")) q.match = req.Param("match");
  if (req.HasParam("before")) q.before = *Time::ParseRFC3339(req.Param("before"));
  if (req.HasParam("after")) q.after = *Time::ParseRFC3339(req.Param("after"));
  if (req.HasParam("limit")) q.limit = std::stoi(req.Param("limit"));
  q.blog = req.Param("meta") == R"({"app":"blog"})";
  return q;
}

// Whether `p` matches `q`, the filters named in `ignored` left out.
bool Matches(const FakePin& p, const Query& q, const std::set<std::string>& ignored = {}) {
  auto heeds = [&](const char* filter) { return !ignored.contains(filter); };
  if (heeds("status") && std::ranges::find(q.status, p.status) == q.status.end()) return false;
  if (heeds("cid") && !q.cids.empty() && std::ranges::find(q.cids, p.cid) == q.cids.end()) {
    return false;
  }
  if (heeds("name") && !q.name.empty()) {
    // A service that ignores the match mode takes every name filter as
    // partial.
    const std::string match = heeds("match") ? q.match : "partial";
    const bool fold = match == "iexact" || match == "ipartial";
    const std::string name = fold ? ascii::ToLower(p.name) : p.name;
    const std::string want = fold ? ascii::ToLower(q.name) : q.name;
    const bool partial = match == "partial" || match == "ipartial";
    if (partial ? name.find(want) == std::string::npos : name != want) return false;
  }
  if (heeds("meta") && q.blog && !p.blog) return false;
  if (heeds("before") && q.before && !(p.created < *q.before)) return false;
  if (heeds("after") && q.after && !(*q.after < p.created)) return false;
  return true;
}

// --- a service that bends the rules -------------------------------------------------

enum class Order { kNewest, kOldest, kRandom };
enum class Counting { kTrue, kPage, kHigh, kZero, kLow };

struct Deviation {
  Order order = Order::kNewest;
  int cap = 0;  // the most pins a page holds, whatever the limit; 0: the limit
  Counting count = Counting::kTrue;
  // "status", "cid", "name", "match", "meta", "before", "after"
  std::set<std::string> ignores;
  int cut = 0;  // every request whose number (from 1) is a multiple has its page cut to half

  Deviation Listing(Order o) && {
    order = o;
    return std::move(*this);
  }
  Deviation Capped(int n) && {
    cap = n;
    return std::move(*this);
  }
  Deviation CountingAs(enum Counting c) && {
    count = c;
    return std::move(*this);
  }
  Deviation Ignoring(std::set<std::string> filters) && {
    ignores = std::move(filters);
    return std::move(*this);
  }
  Deviation Cutting(int request) && {
    cut = request;
    return std::move(*this);
  }
};

std::string PageOf(const std::vector<const FakePin*>& page, std::int64_t count) {
  std::vector<std::string> statuses;
  for (const FakePin* p : page) {
    StatusFields f{.id = p->id,
                   .status = p->status,
                   .created = p->created.FormatRFC3339Nano(),
                   .cid = p->cid,
                   .name = p->name,
                   .delegates = std::vector<std::string>{}};
    if (p->blog) f.meta = {{{"app", "blog"}}};
    statuses.push_back(PinStatusJson(f));
  }
  return PageJson(count, statuses);
}

class RuleBender {
 public:
  RuleBender(std::vector<FakePin> pins, Deviation d)
      : pins_(std::move(pins)),
        d_(std::move(d)),
        server_([this](const HostileRequest& req) { return Answer(req); }) {}

  std::string URL() const { return server_.URL(); }
  std::size_t Requests() const { return server_.Requests().size(); }
  const std::vector<FakePin>& Pins() const { return pins_; }

 private:
  Reply Answer(const HostileRequest& req) {
    const Query q = QueryOf(req);
    int n = 0;
    {
      std::lock_guard guard(mu_);
      n = ++answered_;
    }
    std::vector<const FakePin*> matches;
    for (const auto& p : pins_) {
      if (Matches(p, q, d_.ignores)) matches.push_back(&p);
    }
    auto newer = [](const FakePin* a, const FakePin* b) {
      return b->created < a->created || (a->created == b->created && a->id < b->id);
    };
    switch (d_.order) {
      case Order::kNewest:
        std::sort(matches.begin(), matches.end(), newer);
        break;
      case Order::kOldest:
        std::sort(matches.begin(), matches.end(), [&](auto* a, auto* b) { return newer(b, a); });
        break;
      case Order::kRandom:
        std::shuffle(matches.begin(), matches.end(), std::mt19937(static_cast<unsigned>(n)));
        break;
    }
    std::size_t size = std::min<std::size_t>(matches.size(), static_cast<std::size_t>(q.limit));
    if (d_.cap > 0) size = std::min<std::size_t>(size, static_cast<std::size_t>(d_.cap));
    if (d_.cut > 0 && n % d_.cut == 0) size = (size + 1) / 2;
    const std::vector<const FakePin*> page(matches.begin(),
                                           matches.begin() + static_cast<std::ptrdiff_t>(size));
    const auto total = static_cast<std::int64_t>(matches.size());
    std::int64_t count = total;
    switch (d_.count) {
      case Counting::kTrue:
        break;
      case Counting::kPage:
        count = static_cast<std::int64_t>(page.size());
        break;
      case Counting::kHigh:
        count = total + 7;
        break;
      case Counting::kZero:
        count = 0;
        break;
      case Counting::kLow:
        count = std::max<std::int64_t>(0, total - 6);
        break;
    }
    return Reply::Json(200, PageOf(page, count));
  }

  std::vector<FakePin> pins_;
  Deviation d_;
  std::mutex mu_;
  int answered_ = 0;
  HostileServer server_;
};

// --- the cases --------------------------------------------------------------------

struct RuleCase {
  std::string label;
  Deviation deviation;
  // The filters of the listing, as the pins' own values.
  Query query;
  bool statusGiven = false;  // else the listing sends no status (the service's default)
  std::string error;         // a part of the listing's error; empty: every pin, no error
  std::string warning;       // a part of a warning it must give; empty: none asked
  int pins = 95;
  int perSecond = 1;

  RuleCase Fails(std::string text) && {
    error = std::move(text);
    return std::move(*this);
  }
  RuleCase Warns(std::string text) && {
    warning = std::move(text);
    return std::move(*this);
  }
  RuleCase Of(int n, int sharing = 1) && {
    pins = n;
    perSecond = sharing;
    return std::move(*this);
  }
};

RuleCase Case(std::string label, Deviation d, Query q, bool statusGiven = false) {
  RuleCase c;
  c.label = std::move(label);
  c.deviation = std::move(d);
  c.query = std::move(q);
  c.statusGiven = statusGiven;
  return c;
}

std::vector<LsOption> OptionsOf(const RuleCase& c) {
  std::vector<LsOption> opts = {LsOpts.Limit(c.query.limit)};
  if (c.statusGiven) {
    std::vector<Status> statuses;
    for (const auto& s : c.query.status) statuses.emplace_back(std::string_view(s));
    opts.push_back(LsOpts.FilterStatus(statuses));
  }
  if (!c.query.cids.empty()) {
    std::vector<cid::Cid> cids;
    for (const auto& text : c.query.cids) cids.push_back(*cid::Parse(text));
    opts.push_back(LsOpts.FilterCids(cids));
  }
  if (!c.query.name.empty()) opts.push_back(LsOpts.FilterName(c.query.name));
  if (c.query.match != "exact") opts.push_back(LsOpts.FilterMatch(c.query.match));
  if (c.query.before) opts.push_back(LsOpts.FilterBefore(*c.query.before));
  if (c.query.after) opts.push_back(LsOpts.FilterAfter(*c.query.after));
  if (c.query.blog) opts.push_back(LsOpts.FilterMeta({{"app", "blog"}}));
  return opts;
}

std::set<std::string> Expected(const RuleCase& c, const std::vector<FakePin>& pins) {
  std::set<std::string> ids;
  for (const auto& p : pins) {
    if (Matches(p, c.query)) ids.insert(p.id);
  }
  return ids;
}

// That `got` lists each pin once, all of `want` when the listing had no
// error and none outside it in any case.
void ExpectListed(const std::vector<PinStatusView>& got, const std::optional<Error>& err,
                  const ListingReport& report, const RuleCase& c, const std::set<std::string>& want,
                  const char* form) {
  SCOPED_TRACE(form);
  std::multiset<std::string> ids;
  for (const auto& p : got) ids.insert(p->GetRequestId());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size())
      << "a pin listed twice";
  for (const auto& id : ids) EXPECT_TRUE(want.contains(id)) << id << " is outside the filters";
  if (c.error.empty()) {
    EXPECT_FALSE(err.has_value()) << err->Text();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want)
        << got.size() << " of " << want.size() << " pins";
  } else {
    ASSERT_TRUE(err.has_value()) << "ended without error with " << got.size() << " of "
                                 << want.size() << " pins";
    EXPECT_NE(err->Text().find(c.error), std::string::npos) << err->Text();
  }
  std::string warnings;
  for (const auto& w : report.warnings) warnings += w + "\n";
  if (!c.warning.empty()) {
    EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
  } else if (c.error.empty()) {
    EXPECT_EQ(warnings, "");
  }
}

class ListingRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ListingRules, EveryPinOnceOrALoudFailure) {
  const RuleCase& c = GetParam();
  RuleBender service(MakePins(c.pins, c.perSecond), c.deviation);
  const auto want = Expected(c, service.Pins());
  ASSERT_FALSE(want.empty());
  Client client = NewClient(service.URL(), "key");
  // A guard only: every listing ends by itself, long before.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);

  auto listed = client.LsSync(ctx, OptionsOf(c));
  ExpectListed(listed.pins, listed.err, listed.report, c, want, "LsSync");
  // Bounded: a few times the pages the pins need, whatever the service does.
  EXPECT_LE(service.Requests(), 8 * want.size() / 5 + 40);

  // The streamed forms, the one that asks ahead included, hold to the same.
  LsPageStream pages = client.LsPages(ctx, OptionsOf(c));
  std::vector<PinStatusView> paged;
  while (auto page = pages.Pages().Receive()) paged.insert(paged.end(), page->begin(), page->end());
  const auto paged_err = pages.Errors().Receive();
  ExpectListed(paged, paged_err, pages.Report(), c, want, "LsPages");

  LsStream stream = client.Ls(ctx, OptionsOf(c));
  std::vector<PinStatusView> streamed;
  while (auto v = stream.Results().Receive()) streamed.push_back(*v);
  const auto streamed_err = stream.Errors().Receive();
  ExpectListed(streamed, streamed_err, stream.Report(), c, want, "Ls");
  cancel();
}

Query Limit(int limit) {
  Query q;
  q.limit = limit;
  return q;
}

Query Statuses(std::vector<std::string> status) {
  Query q;
  q.status = std::move(status);
  return q;
}

Query Named(std::string name, std::string match = "exact") {
  Query q;
  q.name = std::move(name);
  q.match = std::move(match);
  return q;
}

Query Blog() {
  Query q;
  q.blog = true;
  return q;
}

Query OfCid(int n) {
  Query q;
  q.cids = {NthCidV0(n)};
  return q;
}

// Pins created before the i-th pin and after the j-th (none: no bound).
Query Between(std::optional<int> before, std::optional<int> after, int perSecond = 1) {
  const auto pins = MakePins(100, perSecond);
  Query q;
  if (before) q.before = pins[static_cast<std::size_t>(*before)].created;
  if (after) q.after = pins[static_cast<std::size_t>(*after)].created;
  return q;
}

Deviation Service() { return Deviation{}; }

constexpr const char* kOldestFirst = "lists pins oldest first";
constexpr const char* kNoOrder = "lists pins in no order";
const std::optional<int> kNone;

INSTANTIATE_TEST_SUITE_P(
    Services, ListingRules,
    ::testing::Values(
        Case("Conforming", Service(), Limit(10)),
        Case("ConformingSharingSeconds", Service(), Limit(10)).Of(95, 4),
        Case("ConformingOnePin", Service(), Limit(10)).Of(1),
        // Newest first is the rule: the listing pages the other way.
        Case("OldestFirst", Service().Listing(Order::kOldest), Limit(10)).Warns(kOldestFirst),
        Case("OldestFirstSharingSeconds", Service().Listing(Order::kOldest), Limit(10))
            .Warns(kOldestFirst)
            .Of(95, 4),
        Case("OldestFirstBetween", Service().Listing(Order::kOldest), Between(12, 80))
            .Warns(kOldestFirst),
        Case("OldestFirstCappedCountingThePage",
             Service().Listing(Order::kOldest).Capped(5).CountingAs(Counting::kPage), Limit(10))
            .Warns(kOldestFirst),
        // No order at all: the listing walks windows of time.
        Case("RandomOrder", Service().Listing(Order::kRandom), Limit(10)).Warns(kNoOrder),
        Case("RandomOrderSharingSeconds", Service().Listing(Order::kRandom), Limit(10))
            .Warns(kNoOrder)
            .Of(95, 4),
        Case("RandomOrderBetween", Service().Listing(Order::kRandom), Between(12, 80))
            .Warns(kNoOrder),
        Case("RandomOrderCappedCountingThePage",
             Service().Listing(Order::kRandom).Capped(5).CountingAs(Counting::kPage), Limit(10))
            .Warns(kNoOrder),
        // Pages capped below the limit asked.
        Case("CapCountingThePage", Service().Capped(5).CountingAs(Counting::kPage), Limit(10))
            .Warns("pages of at most 5 pins though 10 were asked"),
        Case("CapCountingTrue", Service().Capped(5), Limit(10))
            .Warns("pages of at most 5 pins though 10 were asked"),
        Case("CapCountingThePageSharingSeconds", Service().Capped(5).CountingAs(Counting::kPage),
             Limit(10))
            .Warns("pages of at most 5")
            .Of(95, 2),
        Case("CapOfOneCountingThePage", Service().Capped(1).CountingAs(Counting::kPage), Limit(10))
            .Warns("pages of at most 1 pins")
            .Of(30),
        // Counts that are not the number of matches.
        Case("CountTooHigh", Service().CountingAs(Counting::kHigh), Limit(10))
            .Warns("the count is too high"),
        Case("CountTooHighOnePage", Service().CountingAs(Counting::kHigh), Limit(10))
            .Warns("the count is too high")
            .Of(6),
        Case("CountTooHighOnePin", Service().CountingAs(Counting::kHigh), Limit(10))
            .Warns("the count is too high")
            .Of(1),
        Case("CountTooLow", Service().CountingAs(Counting::kLow), Limit(10)),
        Case("CountZero", Service().CountingAs(Counting::kZero), Limit(10)),
        Case("CountsThePage", Service().CountingAs(Counting::kPage), Limit(10)),
        // Pages cut short in the middle of the listing.
        Case("ShortPagesMidListing", Service().Cutting(4), Limit(10)),
        Case("ShortPagesMidListingCountingThePage",
             Service().Cutting(4).CountingAs(Counting::kPage), Limit(10))
            .Warns("sent a page of 5 pins where 10 were asked and more followed"),
        // Filters the service does not apply: those only it can apply fail
        // the listing before a pin outside them is handed on.
        Case("IgnoresStatus", Service().Ignoring({"status"}), Statuses({"pinned"}), true)
            .Fails("ignores the status filter: it listed a queued pin when pinned was asked"),
        Case("IgnoresStatusOfTwo", Service().Ignoring({"status"}), Statuses({"queued", "failed"}),
             true)
            .Fails("ignores the status filter: it listed a pinned pin when queued or failed was "
                   "asked"),
        Case("IgnoresName", Service().Ignoring({"name"}), Named("pin-12"))
            .Fails("ignores the name filter: it listed a pin named \"PIN-0\" when the name "
                   "\"pin-12\" was asked"),
        Case("IgnoresMatchMode", Service().Ignoring({"match"}), Named("pin-1"))
            .Fails("ignores the name filter: it listed a pin named \"pin-11\" when the name "
                   "\"pin-1\" was asked"),
        Case("IgnoresCaseInsensitivity", Service().Ignoring({"name"}), Named("pin-2", "iexact"))
            .Fails("when the name \"pin-2\" in any letter case was asked"),
        Case("IgnoresPartialMatch", Service().Ignoring({"name"}), Named("n-3", "ipartial"))
            .Fails("when names holding \"n-3\" in any letter case were asked"),
        Case("IgnoresCid", Service().Ignoring({"cid"}), OfCid(1))
            .Fails("ignores the cid filter: it listed a pin of"),
        Case("HeedsMeta", Service(), Blog()),
        Case("IgnoresMeta", Service().Ignoring({"meta"}), Blog())
            .Fails("ignores the meta filter: it listed a pin without \"app\": \"blog\" in its "
                   "meta"),
        // Time filters the listing can apply itself, where the order lets
        // it know it has them all.
        Case("IgnoresBefore", Service().Ignoring({"before"}), Between(30, kNone))
            .Warns("ignores the before filter: it listed a pin created at 2026-01-02T03:04:05Z "
                   "when pins created before 2026-01-02T03:03:34.79Z were asked; every pin came "
                   "in one page"),
        Case("IgnoresBeforeOldestFirst", Service().Ignoring({"before"}).Listing(Order::kOldest),
             Between(30, kNone))
            .Warns("ignores the before filter"),
        Case("IgnoresAfter", Service().Ignoring({"after"}), Between(kNone, 40))
            .Warns("ignores the after filter"),
        Case("IgnoresAfterOldestFirst", Service().Ignoring({"after"}).Listing(Order::kOldest),
             Between(kNone, 40))
            .Warns("ignores the after filter"),
        Case("IgnoresBoth", Service().Ignoring({"before", "after"}), Between(20, 70))
            .Warns("every pin came in one page"),
        Case("IgnoresBeforeBeyondOnePage", Service().Ignoring({"before"}), Between(30, kNone))
            .Fails("ignores the before filter")
            .Of(1500)),
    [](const auto& info) { return info.param.label; });

// --- what the command line tells --------------------------------------------------

std::vector<EnvEdit> At(const std::string& url) { return {{"PS_URL", url}, {"PS_KEY", "key"}}; }

TEST(ListingWarnings, ReachTheCommandLine) {
  RuleBender service(MakePins(30), Service().Listing(Order::kOldest));
  CliRun ls = Varnolt({"-q", "ls", "--page-size", "10"}, At(service.URL()));
  EXPECT_EQ(ls.status, 0) << ls.err;
  std::set<std::string> listed;
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) listed.insert(line);
  std::set<std::string> pinned;
  for (const auto& p : service.Pins()) {
    if (p.status == "pinned") pinned.insert(p.id);
  }
  EXPECT_EQ(listed, pinned);
  EXPECT_NE(ls.err.find("varnolt: ls: warning: remote pinning service lists pins oldest first"),
            std::string::npos)
      << ls.err;
}

// A listing answered with no body at all reads as no pins, and the
// commands that act on every pin listed say that the service sent nothing.
TEST(ListingWarnings, ASilentListingIsToldByExportCopyAndRemoval) {
  HostileServer empty([](const HostileRequest& req) {
    if (req.method == "GET") return Reply::Json(200, "");
    return Reply::Json(500, "");
  });
  HostileServer target(
      [](const HostileRequest&) { return Reply::Json(200, R"({"count":0,"results":[]})"); });
  TempDir dir;
  const std::string key_file = dir.File("to-key");
  std::ofstream(key_file) << "key\n";
  constexpr std::string_view kSilent =
      "the service answered the listing with an empty body, not even an empty list: nothing to ";
  struct Run {
    std::vector<std::string> args;
    std::string undone;
  };
  for (const Run& run : {Run{{"export"}, "export"},
                         Run{{"copy", "--to-url", target.URL(), "--to-key-file", key_file}, "copy"},
                         Run{{"rm", "--name", "old", "--force"}, "remove"}}) {
    CliRun r = Varnolt(run.args, At(empty.URL()));
    EXPECT_EQ(r.status, 0) << run.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(std::string(kSilent) + run.undone), std::string::npos)
        << run.args[0] << ": " << r.err;
  }
  // A listing that shows nothing says nothing of it.
  CliRun ls = Varnolt({"ls"}, At(empty.URL()));
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.err, "");
}

}  // namespace
}  // namespace varnolt::testing
