// The client against real HTTP on loopback: varnolt-sim for listings and
// pins, scripted servers for the replies a healthy service never gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pages.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/client.hpp"
#include "varnolt/wait.hpp"

namespace varnolt::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCid = kCidV1;

cid::Cid TheCid() { return *cid::Parse(kCid); }

// A distinct version-0 CID for each n.
cid::Cid CidNumber(int n) { return *cid::Parse(NthCidV0(n)); }

// A PinStatus reply body with the given id and creation time.
std::string StatusJson(std::string_view id, std::string_view created,
                       std::string_view status = "pinned") {
  return PinStatusJson({.id = std::string(id),
                        .status = std::string(status),
                        .created = std::string(created),
                        .name = "n",
                        .delegates = std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"}});
}

void Reply(httplib::Response& res, int status, std::string content_type, std::string body) {
  res.status = status;
  res.set_content(std::move(body), std::move(content_type));
}

std::set<std::string> Ids(const std::vector<PinStatusView>& pins) {
  std::set<std::string> ids;
  for (const auto& p : pins) ids.insert(p->GetRequestId());
  return ids;
}

// --- wording of failures -------------------------------------------------------

struct WordingCase {
  std::string label;
  int status;
  std::string content_type;
  std::string body;
  std::string add_and_status;  // the error text of Add and GetStatusByID
  std::string del;             // the error text of DeleteByID; empty: success
};

class Wording : public ::testing::TestWithParam<WordingCase> {};

TEST_P(Wording, OfAddStatusAndDelete) {
  const auto& c = GetParam();
  HttpServer server(
      [&](const Seen&, httplib::Response& res) { Reply(res, c.status, c.content_type, c.body); });
  Client client = NewClient(server.URL(), "key");

  auto added = client.Add(Background(), TheCid(), {PinOpts.WithName("p2p")});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), c.add_and_status);

  auto status = client.GetStatusByID(Background(), "rid");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), c.add_and_status);

  auto deleted = client.DeleteByID(Background(), "rid");
  if (c.del.empty()) {
    EXPECT_TRUE(deleted.has_value()) << deleted.error().Text();
  } else {
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().Text(), c.del);
  }

  // The wrapped transport error stays attached as the cause.
  ASSERT_NE(added.error().Cause(), nullptr);
}

const char* const kJson = "application/json";

INSTANTIATE_TEST_SUITE_P(
    Replies, Wording,
    ::testing::Values(
        WordingCase{"FailureWithoutDetails", 404, kJson, R"({"error":{"reason":"NOT_FOUND"}})",
                    R"(reason: "NOT_FOUND", details: "": 404 Not Found)",
                    R"(reason: "NOT_FOUND", details: "": 404 Not Found)"},
        WordingCase{"FailureWithDetailsQuoted", 400, kJson,
                    R"({"error":{"reason":"BAD \"REQUEST\"","details":"no\ncid ✓"}})",
                    R"(reason: "BAD \"REQUEST\"", details: "no\ncid ✓": 400 Bad Request)",
                    R"(reason: "BAD \"REQUEST\"", details: "no\ncid ✓": 400 Bad Request)"},
        WordingCase{"EmptyBodyIsAnEmptyFailure", 404, kJson, "",
                    R"(reason: "", details: "": 404 Not Found)",
                    R"(reason: "", details: "": 404 Not Found)"},
        WordingCase{"Html500", 500, "text/html", "<html><body>oops</body></html>",
                    "remote pinning service returned http error 500: undefined response type",
                    "remote pinning service returned http error 500: undefined response type"},
        WordingCase{"SuccessThatIsNoPinStatus", 200, kJson, R"({"requestid":"r","status":"done"})",
                    "remote pinning service returned http error 200: done is not a valid Status",
                    ""}),
    [](const auto& info) { return info.param.label; });

TEST(Wording, NoServiceMeansAnEmptyResponse) {
  Client client = NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), "key");
  const std::string prefix = "empty response from remote pinning service: ";
  auto added = client.Add(Background(), TheCid());
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().Text().starts_with(prefix)) << added.error().Text();
  auto status = client.GetStatusByID(Background(), "rid");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Text().starts_with(prefix)) << status.error().Text();
  auto deleted = client.DeleteByID(Background(), "rid");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().Text().starts_with(prefix)) << deleted.error().Text();
  auto listed = client.LsSync(Background());
  ASSERT_TRUE(listed.err.has_value());
  EXPECT_TRUE(listed.err->Text().starts_with(prefix)) << listed.err->Text();
  EXPECT_TRUE(listed.pins.empty());
}

// --- what goes on the wire ------------------------------------------------------

TEST(Requests, CarryTheKeyTheUserAgentAndThePin) {
  HttpServer server([&](const Seen& req, httplib::Response& res) {
    if (req.method == "DELETE") return Reply(res, 202, kJson, "");
    // Each answer names what was asked for: the request id of a status,
    // the CID of an add.
    if (req.method == "GET") {
      return Reply(res, 200, kJson, StatusJson(req.path.substr(6), "2026-01-02T03:04:05Z"));
    }
    const std::size_t at = req.body.find(R"("cid":")") + 7;
    std::string body = StatusJson("rid", "2026-01-02T03:04:05Z", "queued");
    body.replace(body.find(kCid), kCid.size(), req.body.substr(at, req.body.find('"', at) - at));
    Reply(res, 202, kJson, body);
  });
  Client client = NewClient(server.URL(), "");

  ASSERT_TRUE(
      client.Add(Background(), TheCid(), {PinOpts.WithName("first"), PinOpts.WithName("p2p")}));
  auto v0 = CidNumber(1);
  ASSERT_TRUE(
      client.Add(Background(), v0, {PinOpts.WithName(""), PinOpts.WithMeta({{"app", "1"}})}));
  ASSERT_TRUE(client.GetStatusByID(Background(), "a/b c"));
  ASSERT_TRUE(client.DeleteByID(Background(), "rid"));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    // The header goes out as "Bearer " with its blank; the server trims it.
    EXPECT_EQ(r.Header("Authorization"), "Bearer");
    EXPECT_EQ(r.Header("User-Agent"), "varnolt");
  }
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/pins");
  EXPECT_EQ(seen[0].body, Sprintf(R"({"cid":"%s","name":"p2p"})"
                                  "\n",
                                  kCid));
  // A version-0 CID keeps its base58btc text; an empty name is left out.
  EXPECT_EQ(seen[1].body, Sprintf(R"({"cid":"%s","meta":{"app":"1"}})"
                                  "\n",
                                  v0.String()));
  EXPECT_TRUE(v0.String().starts_with("Qm"));
  EXPECT_EQ(seen[2].target, "/pins/a%2Fb%20c");
  EXPECT_EQ(seen[3].method, "DELETE");
}

TEST(Requests, FailingOptionsSendNothing) {
  HttpServer server([&](const Seen&, httplib::Response& res) { Reply(res, 500, kJson, ""); });
  Client client = NewClient(server.URL(), "key");

  auto added = client.Add(Background(), TheCid(),
                          {PinOpts.WithName(std::string(256, 'x')), PinOpts.WithName("ok")});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), "name cannot be longer than 255");
  // 128 two-byte characters are 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "é";
  added = client.Add(Background(), TheCid(), {PinOpts.WithName(wide)});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), "name cannot be longer than 255");

  auto listed = client.LsSync(Background(), {LsOpts.Limit(5), LsOpts.Limit(0)});
  ASSERT_TRUE(listed.err.has_value());
  EXPECT_EQ(listed.err->Text(), "limit must be from 1 to 1000, not 0");
  EXPECT_TRUE(listed.pins.empty());

  auto stream = client.Ls(Background(), {LsOpts.FilterStatus({Status("done")})});
  EXPECT_EQ(stream.Results().Receive(), std::nullopt);
  auto err = stream.Errors().Receive();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), R"(invalid status "done")");
  EXPECT_EQ(stream.Errors().Receive(), std::nullopt);

  EXPECT_TRUE(server.Requests().empty());
}

// --- paging against scripted services -------------------------------------------

struct CursorCase {
  std::string label;
  std::string fraction;  // of every creation time on the first page
  std::string before;    // the cursor of the second request
};

class Cursor : public ::testing::TestWithParam<CursorCase> {};

TEST_P(Cursor, MovesOneGrainPastTheLastResultAndASecondPageFailureKeepsTheFirst) {
  HttpServer server([&](const Seen& req, httplib::Response& res) {
    if (req.HasParam("before")) {
      return Reply(res, 500, kJson, R"({"error":{"reason":"INTERNAL_SERVER_ERROR"}})");
    }
    std::vector<std::string> results;
    for (int i = 0; i < 10; ++i) {
      results.push_back(StatusJson("id" + std::to_string(i), Sprintf("2026-01-02T03:04:%02d%sZ",
                                                                     50 - i, GetParam().fraction)));
    }
    Reply(res, 200, kJson, PageJson(25, results));
  });
  Client client = NewClient(server.URL(), "key");
  auto listed = client.LsSync(Background());
  ASSERT_TRUE(listed.err.has_value());
  EXPECT_EQ(listed.err->Text(),
            R"(reason: "INTERNAL_SERVER_ERROR", details: "": 500 Internal Server Error)");
  ASSERT_EQ(listed.pins.size(), 10u);
  EXPECT_EQ(listed.pins[0]->GetRequestId(), "id0");
  EXPECT_EQ(listed.pins[9]->GetRequestId(), "id9");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Param("limit"), "10");
  EXPECT_FALSE(seen[0].HasParam("before"));
  EXPECT_EQ(seen[1].Param("before"), GetParam().before);
  EXPECT_EQ(seen[1].Param("limit"), "10");
}

INSTANTIATE_TEST_SUITE_P(
    Grains, Cursor,
    ::testing::Values(CursorCase{"Nanoseconds", ".123456789", "2026-01-02T03:04:41.12345679Z"},
                      CursorCase{"Milliseconds", ".123", "2026-01-02T03:04:41.124Z"},
                      CursorCase{"Seconds", "", "2026-01-02T03:04:42Z"}),
    [](const auto& info) { return info.param.label; });

TEST(Paging, CallersBeforeIsSentFirstAndNeverExceeded) {
  std::atomic<int> calls{0};
  const std::vector<std::pair<std::string, std::string>> pins = {{"a", "2026-01-02T03:04:04.9999Z"},
                                                                 {"b", "2026-01-02T03:04:04.5Z"}};
  HttpServer server([&](const Seen& req, httplib::Response& res) {
    if (calls++ == 0) {
      // The last result lies less than a millisecond below the caller's
      // bound: the cursor must not move past that bound.
      return Reply(res, 200, kJson, PageJson(2, {StatusJson("a", pins[0].second)}));
    }
    // Then every pin below the cursor, more than the page asked for.
    const auto before = Time::ParseRFC3339(req.Param("before"));
    std::vector<std::string> results;
    for (const auto& [id, created] : pins) {
      if (*Time::ParseRFC3339(created) < *before) results.push_back(StatusJson(id, created));
    }
    Reply(res, 200, kJson, PageJson(static_cast<int>(results.size()), results));
  });
  Client client = NewClient(server.URL(), "key");
  auto bound = Time::ParseRFC3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(bound.has_value());
  auto listed = client.LsSync(Background(), {LsOpts.FilterBefore(*bound), LsOpts.Limit(1)});
  ASSERT_FALSE(listed.err.has_value()) << listed.err->Text();
  ASSERT_EQ(listed.pins.size(), 2u);
  EXPECT_EQ(listed.pins[0]->GetRequestId(), "a");
  EXPECT_EQ(listed.pins[1]->GetRequestId(), "b");
  auto seen = server.Requests();
  // A page longer than asked, with a count of its own length, may be all
  // there is or a page of the service's own size: the page after it
  // tells.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Param("before"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(seen[1].Param("before"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(seen[2].Param("before"), "2026-01-02T03:04:04.5001Z");
}

TEST(Paging, AServiceThatIgnoresTheCursorEndsWithAnError) {
  std::vector<std::string> page;
  for (int i = 0; i < 10; ++i) {
    page.push_back(StatusJson("id" + std::to_string(i), "2026-01-02T03:04:05Z"));
  }
  HttpServer server(
      [&](const Seen&, httplib::Response& res) { Reply(res, 200, kJson, PageJson(25, page)); });
  Client client = NewClient(server.URL(), "key");
  auto listed = client.LsSync(Background());
  ASSERT_TRUE(listed.err.has_value());
  // Larger pages, then a page past the time all ten share, then one a
  // second below it: the pins of that time come back each time, so the
  // service ignores the cursor.
  EXPECT_EQ(listed.err->Text(),
            "remote pinning service ignores the before filter: it listed a pin created at "
            "2026-01-02T03:04:05Z when pins created before 2026-01-02T03:04:04Z were asked; its "
            "count of 25 says more remain than the 10 of its one page");
  EXPECT_EQ(Ids(listed.pins).size(), 10u);
  EXPECT_EQ(listed.pins.size(), 10u);
  // Larger pages were asked for before giving up, never beyond 1000.
  auto seen = server.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Param("limit"), "1000");
  EXPECT_LE(seen.size(), 10u);
}

TEST(Paging, AnEmptyPageWithACountEndsTheListingWithAWarning) {
  HttpServer server(
      [&](const Seen&, httplib::Response& res) { Reply(res, 200, kJson, PageJson(3, {})); });
  Client client = NewClient(server.URL(), "key");
  auto listed = client.LsSync(Background());
  EXPECT_FALSE(listed.err.has_value()) << listed.err->Text();
  EXPECT_TRUE(listed.pins.empty());
  EXPECT_EQ(server.Requests().size(), 1u);
  const std::vector<std::string> warning = {
      "remote pinning service's count of 3 is more than the 0 pins it had left to list: every "
      "pin was listed, the count is too high"};
  EXPECT_EQ(listed.report.warnings, warning);
  EXPECT_FALSE(listed.report.nothingSent);

  // The range ends the same way, its report kept for after the loop.
  auto listing = client.List(Background());
  int n = 0;
  for (const auto& pin : listing) n += pin != nullptr;
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(listing.Err().has_value());
  EXPECT_EQ(listing.Report().warnings, warning);
}

// --- listings from varnolt-sim ---------------------------------------------------

// Adds `n` pins named "pin-<i>" and returns their request ids.
std::vector<std::string> AddPins(const Client& client, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    auto added =
        client.Add(Background(), CidNumber(i), {PinOpts.WithName("pin-" + std::to_string(i))});
    EXPECT_TRUE(added.has_value()) << added.error().Text();
    if (added) ids.push_back((*added)->GetRequestId());
  }
  return ids;
}

void ExpectNewestFirstOnce(const std::vector<PinStatusView>& pins) {
  EXPECT_EQ(Ids(pins).size(), pins.size()) << "a pin was listed twice";
  for (std::size_t i = 1; i < pins.size(); ++i) {
    EXPECT_GE(pins[i - 1]->GetCreated(), pins[i]->GetCreated()) << "at " << i;
  }
}

class SimListing : public ::testing::TestWithParam<int> {};

TEST_P(SimListing, ListsEveryPinOnce) {
  Sim sim({"--pin-delay", "0"});
  Client client = NewClient(sim.Url(), sim.Token());
  auto ids = AddPins(client, GetParam());

  auto listed = client.LsSync(Background());
  ASSERT_FALSE(listed.err.has_value()) << listed.err->Text();
  ASSERT_EQ(listed.pins.size(), ids.size());
  EXPECT_EQ(Ids(listed.pins), std::set<std::string>(ids.begin(), ids.end()));
  ExpectNewestFirstOnce(listed.pins);
  // Newest first: the last one added comes first.
  if (!ids.empty()) {
    EXPECT_EQ(listed.pins.front()->GetRequestId(), ids.back());
  }

  // The range gives the same, in the same order.
  auto listing = client.List(Background());
  std::vector<std::string> ranged;
  for (const auto& pin : listing) ranged.push_back(pin->GetRequestId());
  EXPECT_FALSE(listing.Err().has_value());
  ASSERT_EQ(ranged.size(), listed.pins.size());
  for (std::size_t i = 0; i < ranged.size(); ++i) {
    EXPECT_EQ(ranged[i], listed.pins[i]->GetRequestId());
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, SimListing, ::testing::Values(0, 10, 25),
                         [](const auto& info) { return std::to_string(info.param) + "Pins"; });

struct DenseCase {
  int pins;
  std::string precision;
  int limit;
};

class DenseTimes : public ::testing::TestWithParam<DenseCase> {};

TEST_P(DenseTimes, PinsSharingATimeAreAllListedOnce) {
  // Preloaded pins are created 1 us apart: kept to the millisecond (or the
  // second), 25 of them share one or two creation times; kept to the
  // nanosecond, a page of 1000 spans one millisecond.
  Sim sim({"--preload", std::to_string(GetParam().pins), "--time-precision", GetParam().precision});
  Client client = NewClient(sim.Url(), sim.Token());
  auto listed = client.LsSync(Background(), {LsOpts.Limit(GetParam().limit)});
  ASSERT_FALSE(listed.err.has_value()) << listed.err->Text();
  EXPECT_EQ(listed.pins.size(), static_cast<std::size_t>(GetParam().pins));
  ExpectNewestFirstOnce(listed.pins);
}

INSTANTIATE_TEST_SUITE_P(Precisions, DenseTimes,
                         ::testing::Values(DenseCase{25, "ms", 10}, DenseCase{25, "ms", 7},
                                           DenseCase{25, "s", 10}, DenseCase{25, "ms", 1000},
                                           DenseCase{2500, "ns", 1000}),
                         [](const auto& info) {
                           return std::to_string(info.param.pins) + "_" + info.param.precision +
                                  "_limit" + std::to_string(info.param.limit);
                         });

TEST(SimFilters, ReachTheService) {
  Sim sim({"--pin-delay", "0"});
  Client client = NewClient(sim.Url(), sim.Token());
  auto ids = AddPins(client, 12);

  auto named = client.LsSync(Background(), {LsOpts.FilterName("pin-3")});
  ASSERT_FALSE(named.err.has_value()) << named.err->Text();
  ASSERT_EQ(named.pins.size(), 1u);
  EXPECT_EQ(named.pins[0]->GetRequestId(), ids[3]);
  EXPECT_EQ(named.pins[0]->GetPin()->GetName(), "pin-3");
  EXPECT_TRUE(named.pins[0]->GetPin()->GetCid().Equals(CidNumber(3)));

  auto by_cid = client.LsSync(Background(), {LsOpts.FilterCids({CidNumber(1), CidNumber(2)})});
  ASSERT_FALSE(by_cid.err.has_value()) << by_cid.err->Text();
  EXPECT_EQ(by_cid.pins.size(), 2u);

  auto queued = client.LsSync(Background(), {LsOpts.FilterStatus({Status("queued")})});
  ASSERT_FALSE(queued.err.has_value()) << queued.err->Text();
  EXPECT_TRUE(queued.pins.empty());

  auto pinned = client.LsSync(
      Background(), {LsOpts.FilterStatus({Status("pinned"), Status("queued")}), LsOpts.Limit(5)});
  ASSERT_FALSE(pinned.err.has_value()) << pinned.err->Text();
  EXPECT_EQ(pinned.pins.size(), 12u);

  auto after = client.LsSync(Background(), {LsOpts.FilterAfter(pinned.pins[3]->GetCreated())});
  ASSERT_FALSE(after.err.has_value()) << after.err->Text();
  EXPECT_EQ(after.pins.size(), 3u);

  // The status, then the delete, of one pin.
  auto status = client.GetStatusByID(Background(), ids[0]);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ((*status)->GetStatus(), StatusPinned);
  ASSERT_TRUE(client.DeleteByID(Background(), ids[0]));
  auto gone = client.GetStatusByID(Background(), ids[0]);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Text().starts_with(R"(reason: "NOT_FOUND", details: )"))
      << gone.error().Text();
  EXPECT_TRUE(gone.error().Text().ends_with(": 404 Not Found")) << gone.error().Text();
}

// --- waiting -------------------------------------------------------------------

// A client that counts the exchanges it makes, and the 429 answers among
// them: what the service saw.
struct Counted {
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> limited = std::make_shared<std::atomic<int>>(0);
  Client client;
  Counted(const std::string& url, const std::string& key) : client(make(url, key, *this)) {}

 private:
  static Client make(const std::string& url, const std::string& key, const Counted& c) {
    ClientOptions options;
    options.Trace = [sent = c.sent, limited = c.limited](const HttpTrace& t) {
      ++*sent;
      if (t.StatusCode == 429) ++*limited;
    };
    return NewClientWithOptions(url, key, std::move(options));
  }
};

// --- the listing's read-ahead ---------------------------------------------------

// The page request sent ahead is the one the listing turns out to need, so
// a listing costs no request beyond its pages, even where a pin's meta has
// a "created" of its own after the pin's.
TEST(ReadAhead, AsksFromTheLastResultsOwnCreationTime) {
  Sim sim({"--pin-delay", "0"});
  {
    Client adder = NewClient(sim.Url(), sim.Token());
    for (int i = 0; i < 25; ++i) {
      auto added = adder.Add(Background(), CidNumber(i),
                             {PinOpts.WithMeta({{"created", "2020-01-02T03:04:05Z"}})});
      ASSERT_TRUE(added.has_value()) << added.error().Text();
    }
  }
  Counted c(sim.Url(), sim.Token());
  auto listing = c.client.List(Background(), {LsOpts.Limit(10)});
  std::size_t listed = 0;
  for (const auto& pin : listing) listed += pin ? 1 : 0;
  EXPECT_FALSE(listing.Err().has_value()) << listing.Err()->Text();
  EXPECT_EQ(listed, 25u);
  // 10 new pins, 9 (a page asks again for the time its last one was
  // created at), and the last 6, whose count ends the listing.
  EXPECT_EQ(c.sent->load(), 3);
}

// The statuses of a wait's requests, in order; an error as "error".
std::vector<std::string> Outcomes(const WaitResult& r) {
  std::vector<std::string> out;
  for (const auto& w : r.Pins) {
    out.push_back(w.Err ? "error" : w.Last ? w.Last->GetStatus().Text() : "unknown");
  }
  return out;
}

// A context that ends `after` from now.
struct Within {
  explicit Within(std::chrono::milliseconds after)
      : until(std::chrono::steady_clock::now() + after) {
    std::tie(ctx, cancel) = WithDeadline(Background(), until);
  }
  ~Within() { cancel(); }
  std::chrono::steady_clock::time_point until;
  Context ctx;
  CancelFunc cancel;
};

// Services where a request an id costs: slow ones, and ones that allow
// few requests.
class WaitThrough : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(WaitThrough, ManyPinsTakeFewerRequestsThanPins) {
  // Each pin takes 600 ms.
  std::vector<std::string> args = {"--pin-delay", "300"};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  Sim sim(args);
  const auto ids = AddPins(NewClient(sim.Url(), sim.Token()), 40);
  Counted c(sim.Url(), sim.Token());
  int looks = -1;  // the first call tells what ended before any look
  Within limit(30s);
  WaitResult r = WaitPinned(c.client, limit.ctx, ids, {}, [&](const WaitProgress&) { ++looks; });
  EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(Outcomes(r), std::vector<std::string>(ids.size(), "pinned"));
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(r.Pins[i].RequestId, ids[i]);
  // A request an id would be 40 a look; a look here is a listing of what
  // is not done and one of what is.
  EXPECT_LT(c.sent->load(), 40);
  EXPECT_LE(c.sent->load(), 2 * looks) << looks << " looks";
  EXPECT_EQ(c.limited->load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Services, WaitThrough,
    ::testing::Values(std::vector<std::string>{"--latency", "20"},
                      // The adds take 40 of the burst; then 6 requests a minute.
                      std::vector<std::string>{"--rate-limit", "0.1,60"}),
    [](const auto& info) { return info.index == 0 ? "Slow" : "SixRequestsAMinute"; });

// Services that bend the listing rules, as real ones do: the wait ends
// as a request an id would have it end.
class WaitBent : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(WaitBent, EndsWithEveryRequestsOwnStatus) {
  std::vector<std::string> args = {"--pin-delay", "100", "--fail-cid", CidNumber(1).String()};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  Sim sim(args);
  const auto ids = AddPins(NewClient(sim.Url(), sim.Token()), 12);
  Client client = NewClient(sim.Url(), sim.Token());
  Within limit(30s);
  WaitResult r = WaitPinned(client, limit.ctx, ids);
  EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  std::vector<std::string> want(ids.size(), "pinned");
  want[1] = "failed";
  EXPECT_EQ(Outcomes(r), want);
}

INSTANTIATE_TEST_SUITE_P(
    Services, WaitBent,
    ::testing::Values(std::vector<std::string>{"--ignore-filter", "status"},
                      std::vector<std::string>{"--ignore-filter", "after,cid"},
                      std::vector<std::string>{"--page-cap", "5"},
                      std::vector<std::string>{"--ignore-filter", "before", "--page-cap", "5"},
                      std::vector<std::string>{"--count-page"},
                      std::vector<std::string>{"--order", "oldest", "--page-cap", "5"},
                      std::vector<std::string>{"--order", "random", "--page-cap", "5"},
                      std::vector<std::string>{"--time-precision", "s"}),
    [](const auto& info) {
      std::string name;
      for (const auto& a : info.param) {
        for (char ch : a) {
          if (std::isalnum(static_cast<unsigned char>(ch))) name.push_back(ch);
        }
      }
      return name;
    });

TEST(Wait, ALookAtThousandsOfPinsTakesAPageAThousand) {
  Sim sim({"--pin-delay", "600000"});
  const auto ids = AddPins(NewClient(sim.Url(), sim.Token()), 2500);
  Counted c(sim.Url(), sim.Token());
  int looks = -1;
  Within limit(1500ms);
  WaitResult r = WaitPinned(c.client, limit.ctx, ids, {}, [&](const WaitProgress&) { ++looks; });
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrDeadlineExceeded())) << r.Err->Text();
  EXPECT_EQ(Outcomes(r), std::vector<std::string>(ids.size(), "queued"));
  ASSERT_GE(looks, 2);
  // Three pages a look and at most one more (asked ahead and dropped, or
  // asked to tell the end), and the first look's one page alone, which
  // finds that more remain.
  EXPECT_LE(c.sent->load(), 4 * looks + 1) << looks << " looks";
}

TEST(Wait, EndsByTheDeadlineWithTheLastStatusSeen) {
  Sim sim({"--pin-delay", "60000", "--latency", "150"});
  const auto ids = AddPins(NewClient(sim.Url(), sim.Token()), 3);
  Client client = NewClient(sim.Url(), sim.Token());
  Within limit(1300ms);
  WaitResult r = WaitPinned(client, limit.ctx, ids);
  const auto late = std::chrono::steady_clock::now() - limit.until;
  // Scheduling aside, never past it.
  EXPECT_LT(late, 200ms) << std::chrono::duration<double>(late).count() << " s late";
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrDeadlineExceeded())) << r.Err->Text();
  EXPECT_EQ(Outcomes(r), std::vector<std::string>(3, "queued"));
}

TEST(Wait, APinThatFailsEndsFailed) {
  Sim sim({"--pin-delay", "50", "--fail-cid", CidNumber(1).String()});
  const auto ids = AddPins(NewClient(sim.Url(), sim.Token()), 3);
  Client client = NewClient(sim.Url(), sim.Token());
  Within limit(30s);
  WaitResult r = WaitPinned(client, limit.ctx, ids);
  EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(Outcomes(r), (std::vector<std::string>{"pinned", "failed", "pinned"}));
  EXPECT_TRUE(r.Pins[1].Ended());
}

// Requests removed, or replaced, after the first look; the wait is given
// the ids, or the pins the adds answered with.
class WaitGone : public ::testing::TestWithParam<bool> {};

TEST_P(WaitGone, ARequestRemovedOrReplacedWhileWaitedForEndsSayingSo) {
  Sim sim({"--pin-delay", "400"});
  Client client = NewClient(sim.Url(), sim.Token());
  std::vector<PinStatusView> pins;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto added = client.Add(Background(), CidNumber(i));
    ASSERT_TRUE(added.has_value()) << added.error().Text();
    pins.push_back(*added);
    ids.push_back((*added)->GetRequestId());
  }
  int calls = 0;
  auto progress = [&](const WaitProgress&) {
    if (++calls != 2) return;
    ASSERT_TRUE(client.DeleteByID(Background(), ids[0]));
    ASSERT_TRUE(client.Replace(Background(), ids[1], CidNumber(9)).has_value());
  };
  Within limit(30s);
  WaitResult r = GetParam() ? WaitPinned(client, limit.ctx, pins, {}, progress)
                            : WaitPinned(client, limit.ctx, ids, {}, progress);
  EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(Outcomes(r), (std::vector<std::string>{"error", "error", "pinned", "pinned"}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r.Pins[i].Err.has_value());
    EXPECT_TRUE(r.Pins[i].Err->Is(ErrPinRequestGone())) << r.Pins[i].Err->Text();
    EXPECT_TRUE(r.Pins[i].Err->Text().starts_with(
        "the pin request is gone from the service (removed, or replaced by another, while "
        "waited for): "))
        << r.Pins[i].Err->Text();
    // The last status seen stays.
    ASSERT_NE(r.Pins[i].Last, nullptr);
    EXPECT_EQ(r.Pins[i].Last->GetRequestId(), ids[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Given, WaitGone, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pins" : "Ids"; });

TEST(Wait, ARefusedKeyStopsTheWaitAtItsFirstAnswer) {
  Sim sim;
  const auto ids = AddPins(NewClient(sim.Url(), sim.Token()), 5);
  Counted c(sim.Url(), "wrong");
  WaitResult r = WaitPinned(c.client, Background(), ids);
  ASSERT_TRUE(r.Err.has_value());
  ASSERT_TRUE(FailureOf(*r.Err).has_value()) << r.Err->Text();
  EXPECT_EQ(FailureOf(*r.Err)->Status, 401);
  EXPECT_EQ(c.sent->load(), 1);
  EXPECT_EQ(Outcomes(r), std::vector<std::string>(5, "unknown"));
}

TEST(Wait, AServiceThatKeepsLimitingCostsALookEachTimeAndIsNamedAtTheEnd) {
  std::atomic<int> n{0};
  HttpServer server([&](const Seen&, httplib::Response& res) {
    ++n;
    res.set_header("Retry-After", "0");
    Reply(res, 429, "application/json", R"({"error":{"reason":"RATE_LIMITED"}})");
  });
  Client client = NewClient(server.URL(), "key");
  int looks = -1;
  Within limit(1200ms);
  WaitResult r = WaitPinned(client, limit.ctx, std::vector<std::string>{"a", "b", "c"}, {},
                            [&](const WaitProgress&) { ++looks; });
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrDeadlineExceeded())) << r.Err->Text();
  EXPECT_NE(r.Err->Text().find("RATE_LIMITED"), std::string::npos) << r.Err->Text();
  EXPECT_EQ(Outcomes(r), std::vector<std::string>(3, "unknown"));
  // One refused request a look; the deadline may end the last look after
  // its request went out, or before it did.
  EXPECT_LE(std::abs(n.load() - looks), 1) << n.load() << " requests in " << looks << " looks";
  EXPECT_LE(looks, 4);
}

// Services that answer a wait in ways a healthy one does not.
struct ScriptedWaitCase {
  std::string label;
  std::vector<std::string> ids;
  // The reply to the n-th request (from 0).
  std::function<void(int n, const Seen&, httplib::Response&)> reply;
  std::vector<std::string> outcomes;
  std::string error;  // in the first request's error, when it has one
  int requests;
};

class ScriptedWait : public ::testing::TestWithParam<ScriptedWaitCase> {};

TEST_P(ScriptedWait, EndsAsTheAnswersSay) {
  const auto& c = GetParam();
  std::atomic<int> n{0};
  HttpServer server([&](const Seen& req, httplib::Response& res) { c.reply(n++, req, res); });
  Client client = NewClient(server.URL(), "key");
  WaitOptions fast;
  fast.FirstPause = 10ms;
  Within limit(20s);
  WaitResult r = WaitPinned(client, limit.ctx, c.ids, fast);
  EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(Outcomes(r), c.outcomes);
  if (!c.error.empty()) {
    ASSERT_TRUE(r.Pins[0].Err.has_value());
    EXPECT_NE(r.Pins[0].Err->Text().find(c.error), std::string::npos) << r.Pins[0].Err->Text();
  }
  EXPECT_EQ(n.load(), c.requests);
}

void Pinned(const Seen& req, httplib::Response& res) {
  const std::string id = req.path.substr(std::string("/pins/").size());
  Reply(res, 200, "application/json", StatusJson(id, "2024-05-01T10:00:00Z"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedWait,
    ::testing::Values(
        ScriptedWaitCase{
            "AnotherRequestsStatus",
            {"abc"},
            [](int, const Seen&, httplib::Response& res) {
              Reply(res, 200, "application/json", StatusJson("xyz", "2024-05-01T10:00:00Z"));
            },
            {"error"},
            R"(the service answered for another pin request: asked "abc", answered "xyz")",
            1},
        // The 429 ends the look, not the request.
        ScriptedWaitCase{"RateLimitedThenPinned",
                         {"abc"},
                         [](int n, const Seen& req, httplib::Response& res) {
                           if (n == 0) {
                             res.set_header("Retry-After", "0");
                             return Reply(res, 429, "application/json",
                                          R"({"error":{"reason":"RATE_LIMITED"}})");
                           }
                           Pinned(req, res);
                         },
                         {"pinned"},
                         "",
                         2},
        // A listing refused for its filters: by id from then on.
        ScriptedWaitCase{"FiltersRefused",
                         {"a", "b"},
                         [](int, const Seen& req, httplib::Response& res) {
                           if (req.path == "/pins") {
                             return Reply(res, 400, "application/json",
                                          R"({"error":{"reason":"BAD_REQUEST"}})");
                           }
                           Pinned(req, res);
                         },
                         {"pinned", "pinned"},
                         "",
                         3}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace varnolt::testing
