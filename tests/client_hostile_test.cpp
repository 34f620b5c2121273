// The client against services that misbehave the way real ones do: answers
// that are no pin status, request ids that would walk the URL path,
// listings that repeat themselves or undercount, a delete whose answer
// is lost, answers for another CID or request, bulk replies that never
// end, and a proxy that asks for credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/pages.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/client.hpp"
#include "varnolt/multiformats/multibase.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCid = kCidV1;

cid::Cid TheCid() { return *cid::Parse(kCid); }

const Time kNewest = Time::Date(2026, 1, 2, 3, 4, 5);

std::string StatusJson(std::string_view id, const Time& created) {
  return PinStatusJson({.id = std::string(id), .created = created.FormatRFC3339Nano()});
}

// An answer with the standard phrase, which the client's messages quote;
// no Content-Type when `contentType` is empty.
Reply Answer(int code, std::string body, const std::string& contentType = "application/json") {
  Reply r = Reply::Answer(code, {}, std::move(body));
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
  r.reason = std::string(openapi::StatusText(code));
  return r;
}

Reply NotFound() { return Answer(404, FailureJson("NOT_FOUND")); }

// The cursor and page size a listing request asked for.
Time BeforeOf(const HostileRequest& req) {
  if (!req.HasParam("before")) return kNewest + 1h;
  return *Time::ParseRFC3339(req.Param("before"));
}
int LimitOf(const HostileRequest& req) { return std::stoi(req.Param("limit")); }

std::set<std::string> Ids(const std::vector<PinStatusView>& pins) {
  std::set<std::string> ids;
  for (const auto& p : pins) ids.insert(p->GetRequestId());
  return ids;
}

// The request ids in the order given.
std::vector<std::string> IdList(const std::vector<PinStatusView>& pins) {
  std::vector<std::string> ids;
  for (const auto& p : pins) ids.push_back(p->GetRequestId());
  return ids;
}

// That a drained Ls, a drained LsPages (whose pages are never empty) and
// the range give what LsSync gave: the same pins in the same order, the same error.
void ExpectEveryFormAgrees(const Client& client, const Context& ctx,
                           const std::vector<LsOption>& opts, const LsSyncResult& collected) {
  const std::optional<std::string> want =
      collected.err ? std::optional(collected.err->Text()) : std::nullopt;
  auto text = [](const std::optional<Error>& e) {
    return e ? std::optional(e->Text()) : std::nullopt;
  };
  LsStream stream = client.Ls(ctx, opts);
  std::vector<PinStatusView> streamed;
  while (auto v = stream.Results().Receive()) streamed.push_back(*v);
  EXPECT_EQ(IdList(streamed), IdList(collected.pins));
  EXPECT_EQ(text(stream.Errors().Receive()), want);

  LsPageStream pages = client.LsPages(ctx, opts);
  std::vector<PinStatusView> paged;
  while (auto page = pages.Pages().Receive()) {
    EXPECT_FALSE(page->empty());
    paged.insert(paged.end(), page->begin(), page->end());
  }
  EXPECT_EQ(IdList(paged), IdList(collected.pins));
  EXPECT_EQ(text(pages.Errors().Receive()), want);

  auto listing = client.List(ctx, opts);
  std::vector<PinStatusView> ranged;
  for (const auto& pin : listing) ranged.push_back(pin);
  EXPECT_EQ(IdList(ranged), IdList(collected.pins));
  EXPECT_EQ(text(listing.Err()), want);
}

ClientOptions Retrying(int retries) {
  ClientOptions o;
  o.Retries = retries;
  o.Backoff = 1ms;
  o.MaxBackoff = 2ms;
  return o;
}

// --- answers that are no pin status ---------------------------------------------

struct IncompleteCase {
  std::string label;
  int code;
  std::string content_type;
  std::string body;
  std::string missing;
};

class IncompleteStatus : public ::testing::TestWithParam<IncompleteCase> {};

TEST_P(IncompleteStatus, FailsAddReplaceAndStatus) {
  const auto& c = GetParam();
  HostileServer server(
      [&](const HostileRequest&) { return Answer(c.code, c.body, c.content_type); });
  Client client = NewClient(server.URL(), "key");
  const std::string want = "remote pinning service returned an incomplete pin status: " + c.missing;

  auto added = client.Add(Background(), TheCid());
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), want);
  auto replaced = client.Replace(Background(), "r1", TheCid());
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().Text(), want);
  auto status = client.GetStatusByID(Background(), "r1");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), want);
  EXPECT_EQ(server.Requests().size(), 3u);
}

const char* const kJson = "application/json";

INSTANTIATE_TEST_SUITE_P(
    Answers, IncompleteStatus,
    ::testing::Values(IncompleteCase{"EmptyBody", 200, kJson, "", "empty body"},
                      IncompleteCase{"EmptyBodyWithoutType", 202, "", "", "empty body"},
                      IncompleteCase{"NoContent", 204, "", "", "empty body"},
                      IncompleteCase{"OnlyWhiteSpace", 200, kJson, " \r\n", "empty body"},
                      IncompleteCase{"EmptyObject", 200, kJson, "{}", "no requestid, no status"},
                      IncompleteCase{"Array", 200, kJson, "[" + StatusJson("r1", kNewest) + "]",
                                     "not a JSON object"},
                      IncompleteCase{"Null", 202, kJson, "null", "not a JSON object"},
                      IncompleteCase{"NoRequestid", 202, kJson,
                                     R"({"status":"queued","pin":{"cid":"x"}})", "no requestid"},
                      IncompleteCase{"EmptyRequestid", 200, kJson,
                                     R"({"requestid":"","status":"pinned"})", "no requestid"},
                      IncompleteCase{"RequestidThatWalksThePath", 200, kJson,
                                     R"({"requestid":"..","status":"pinned"})",
                                     R"(invalid request id "..")"},
                      IncompleteCase{"NoStatus", 200, kJson, R"({"requestid":"r1"})", "no status"}),
    [](const auto& info) { return info.param.label; });

// --- request ids ------------------------------------------------------------------

TEST(RequestIds, ThoseThatWalkThePathAreRefusedBeforeAnythingIsSent) {
  HostileServer server([](const HostileRequest&) { return NotFound(); });
  Client client = NewClient(server.URL(), "key");
  for (std::string id : {"", ".", ".."}) {
    const std::string want = Sprintf("invalid request id %q", id);
    auto check = CheckRequestID(id);
    ASSERT_FALSE(check.has_value()) << id;
    EXPECT_EQ(check.error().Text(), want);
    auto status = client.GetStatusByID(Background(), id);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Text(), want);
    auto deleted = client.DeleteByID(Background(), id);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().Text(), want);
    auto replaced = client.Replace(Background(), id, TheCid());
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().Text(), want);
  }
  EXPECT_TRUE(server.Requests().empty());

  // Any other text is one escaped path element, dots included.
  for (std::string id : {"...", ".a", "a/..", "%2e%2e"}) {
    EXPECT_TRUE(CheckRequestID(id).has_value()) << id;
    EXPECT_FALSE(client.DeleteByID(Background(), id).has_value());
  }
  std::vector<std::string> targets;
  for (const auto& r : server.Requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/pins/...", "/pins/.a", "/pins/a%2F..",
                                               "/pins/%252e%252e"}));
}

TEST(RequestIds, AListedPinWhoseIdWalksThePathIsLeftOutAndFailsTheListing) {
  HostileServer server([](const HostileRequest& req) {
    const std::vector<std::pair<std::string, Time>> pins = {{"a", kNewest},
                                                            {"..", kNewest - 1s},
                                                            {"", kNewest - 2s},
                                                            {".", kNewest - 3s},
                                                            {"b", kNewest - 4s}};
    std::vector<std::string> results;
    for (const auto& [id, created] : pins) {
      if (created < BeforeOf(req)) results.push_back(StatusJson(id, created));
    }
    return Answer(200, PageJson(static_cast<int>(results.size()), results));
  });
  Client client = NewClient(server.URL(), "key");
  auto listed = client.LsSync(Background());
  ASSERT_TRUE(listed.err.has_value());
  EXPECT_EQ(listed.err->Text(),
            R"(remote pinning service listed an unusable pin request: invalid request id "..")");
  EXPECT_EQ(Ids(listed.pins), (std::set<std::string>{"a", "b"}));
  // A page short of the limit, and the one after it that shows it was the
  // last.
  EXPECT_EQ(server.Requests().size(), 2u);
  ExpectEveryFormAgrees(client, Background(), {}, listed);
}

// --- listings that do not come to an end --------------------------------------------

struct EndlessCase {
  std::string label;
  // The page for a request, from its cursor and page size.
  std::function<std::string(const Time& before, int limit)> page;
  std::optional<std::string> error;  // none: the listing ends without one
};

class EndlessListing : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessListing, EndsWithinABoundedNumberOfPagesListingEachPinOnce) {
  const auto& c = GetParam();
  HostileServer server(
      [&](const HostileRequest& req) { return Answer(200, c.page(BeforeOf(req), LimitOf(req))); });
  Client client = NewClient(server.URL(), "key");
  // A guard only: the listing must end by itself, long before.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto listed = client.LsSync(ctx);
  cancel();
  if (c.error) {
    ASSERT_TRUE(listed.err.has_value());
    EXPECT_EQ(listed.err->Text(), *c.error);
  } else {
    EXPECT_FALSE(listed.err.has_value()) << listed.err->Text();
  }
  EXPECT_EQ(listed.pins.size(), 10u);
  EXPECT_EQ(Ids(listed.pins).size(), 10u);
  // The first page, the one that brought nothing new, and one for each
  // doubling of the page size from 10 to 1000.
  EXPECT_LE(server.Requests().size(), 9u);
  auto [again, stop] = WithTimeout(Background(), 20s);
  ExpectEveryFormAgrees(client, again, {}, listed);
  stop();
}

// The ids "id0" to "id<n-1>", each created one second before the one
// before it, starting one second below `before`.
std::vector<std::string> RepeatedIds(const Time& before, int n) {
  std::vector<std::string> results;
  for (int i = 0; i < n; ++i) {
    results.push_back(
        StatusJson("id" + std::to_string(i % 10), before - std::chrono::seconds(i + 1)));
  }
  return results;
}

INSTANTIATE_TEST_SUITE_P(
    Services, EndlessListing,
    ::testing::Values(
        // The same ids at ever older times: each page matches its cursor.
        EndlessCase{"SameIdsAtOlderTimes",
                    [](const Time& before, int) { return PageJson(100, RepeatedIds(before, 10)); },
                    "remote pinning service returned only pins listed before, 10 of them, while "
                    "its count of 100 says more remain"},
        // As many results as asked for, the ten ids over and over.
        EndlessCase{"TheSameIdsFillEveryPage",
                    [](const Time& before, int limit) {
                      return PageJson(5000, RepeatedIds(before, limit));
                    },
                    "remote pinning service returned only pins listed before, 1000 of them, "
                    "while its count of 5000 says more remain"},
        // One page, whatever the cursor, that says there are more.
        EndlessCase{"TheSamePageAlways",
                    [](const Time&, int) { return PageJson(25, RepeatedIds(kNewest, 10)); },
                    "remote pinning service ignores the before filter: it listed a pin created "
                    "at 2026-01-02T03:04:04Z when pins created before 2026-01-02T03:03:56Z were "
                    "asked; its count of 25 says more remain than the 10 of its one page"},
        // The same, but with a count of its own length: the count agrees
        // once a larger page comes back short.
        EndlessCase{"TheSamePageAlwaysCountingItself",
                    [](const Time&, int) { return PageJson(10, RepeatedIds(kNewest, 10)); },
                    std::nullopt}),
    [](const auto& info) { return info.param.label; });

// --- listings whose count is not the number of pins -------------------------------------

struct CountCase {
  std::string label;
  int pins;
  int limit;
  // The count a page carries, from its length and the pins left before
  // its cursor.
  std::function<int(int sent, int left)> count;
  bool ignores_limit = false;  // every pin before the cursor on one page
};

class ListingCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ListingCount, EveryPinIsListedOnceNewestFirst) {
  const auto& c = GetParam();
  std::vector<std::pair<std::string, Time>> pins;
  for (int i = 0; i < c.pins; ++i) {
    pins.emplace_back("pin" + std::to_string(i), kNewest - std::chrono::seconds(i));
  }
  HostileServer server([&](const HostileRequest& req) {
    const Time before = BeforeOf(req);
    const int limit = c.ignores_limit ? c.pins : LimitOf(req);
    std::vector<std::string> results;
    int left = 0;
    for (const auto& [id, created] : pins) {
      if (!(created < before)) continue;
      ++left;
      if (static_cast<int>(results.size()) < limit) results.push_back(StatusJson(id, created));
    }
    return Answer(200, PageJson(c.count(static_cast<int>(results.size()), left), results));
  });
  Client client = NewClient(server.URL(), "key");
  auto listed = client.LsSync(Background(), {LsOpts.Limit(c.limit)});
  ASSERT_FALSE(listed.err.has_value()) << listed.err->Text();
  ASSERT_EQ(listed.pins.size(), pins.size());
  for (std::size_t i = 0; i < pins.size(); ++i) {
    EXPECT_EQ(listed.pins[i]->GetRequestId(), pins[i].first);
  }
  // Each page after the first brings one pin again (the cursor re-asks for
  // the last reported time), and the end may cost one more: a page whose
  // count is its length, even longer than asked, may be a page of the
  // service's own size.
  const std::size_t bound = c.ignores_limit ? 2 : c.pins / (c.limit - 1) + 2;
  EXPECT_LE(server.Requests().size(), bound);
  ExpectEveryFormAgrees(client, Background(), {LsOpts.Limit(c.limit)}, listed);
}

int PageLength(int sent, int) { return sent; }
int Zero(int, int) { return 0; }
int PinsLeft(int, int left) { return left; }

INSTANTIATE_TEST_SUITE_P(
    Services, ListingCount,
    ::testing::Values(CountCase{"CountsThePage", 25, 10, PageLength},
                      CountCase{"CountsThePageOfAMultiple", 20, 10, PageLength},
                      CountCase{"CountsThePageOfFive", 25, 5, PageLength},
                      CountCase{"CountsNothing", 25, 10, Zero},
                      CountCase{"CountsTrue", 25, 10, PinsLeft},
                      CountCase{"SendsMoreThanAskedCountingThePage", 25, 10, PageLength, true},
                      CountCase{"SendsMoreThanAskedCountingTrue", 25, 10, PinsLeft, true}),
    [](const auto& info) { return info.param.label; });

TEST(ListingCount, AnEmptyPageWhileTheCountSaysMoreRemainEndsWithAWarning) {
  HostileServer server([&](const HostileRequest& req) {
    // A full first page, then nothing, while the count stays.
    if (!req.HasParam("before")) return Answer(200, PageJson(30, RepeatedIds(BeforeOf(req), 10)));
    return Answer(200, PageJson(30, {}));
  });
  Client client = NewClient(server.URL(), "key");
  auto listed = client.LsSync(Background());
  EXPECT_FALSE(listed.err.has_value()) << listed.err->Text();
  EXPECT_EQ(listed.pins.size(), 10u);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(listed.report.warnings,
            std::vector<std::string>{"remote pinning service's count of 30 is more than the 0 "
                                     "pins it had left to list: every pin was listed, the count "
                                     "is too high"});
  ExpectEveryFormAgrees(client, Background(), {}, listed);
}

// --- a listing whose caller stops ------------------------------------------------------

// A producer blocked on a full channel is cancelled: it asks for no page
// after that. Ls has the first page (one view taken, one in the channel);
// LsPages the first page taken, the second in the channel, the third
// waiting to go in and the fourth asked for ahead.
TEST(CancelledListing, AsksForNoFurtherPage) {
  for (const std::size_t pages_before : {1u, 4u}) {
    // Full pages of new pins, each a second older than the one before.
    HostileServer server([](const HostileRequest& req) {
      std::vector<std::string> results;
      for (int i = 1; i <= 10; ++i) {
        const Time created = BeforeOf(req) - std::chrono::seconds(i);
        results.push_back(StatusJson("id-" + created.FormatRFC3339(), created));
      }
      return Answer(200, PageJson(1000, results));
    });
    Client client = NewClient(server.URL(), "key");
    auto [ctx, cancel] = WithCancel(Background());
    {
      std::optional<LsStream> one;
      std::optional<LsPageStream> paged;
      if (pages_before == 1) {
        one = client.Ls(ctx);
        ASSERT_TRUE(one->Results().Receive().has_value());
      } else {
        paged = client.LsPages(ctx);
        ASSERT_TRUE(paged->Pages().Receive().has_value());
      }
      // Time for the producer to fill the channel and wait.
      std::this_thread::sleep_for(200ms);
      cancel();
    }  // the handle's end joins the producer
    EXPECT_EQ(server.Requests().size(), pages_before);
  }
}

// --- pages asked for ahead ------------------------------------------------------

struct AheadCase {
  std::string label;
  // Whether each result names its creation time twice, after it: as
  // "created" an hour early, then as "Created". The model reads the later
  // one (keys match in any case, a later duplicate wins); the guess, which
  // reads "created" alone, is wrong, and the service never answers it.
  bool misleading;
  // The requests that LsPages sends for the 4 pages beyond LsSync's 4: at
  // most one for each full page; at least the one sent while the producer
  // waits on the slow taker below (any other may be cancelled before it
  // goes out).
  std::size_t least, most;
};

class ReadAhead : public ::testing::TestWithParam<AheadCase> {};

// LsPages asks for the page after a full one while it reads it; a wrong
// guess of the cursor costs a request, which is cancelled (the listing does
// not wait for its answer), and changes nothing else.
TEST_P(ReadAhead, GivesWhatLsSyncGives) {
  const auto& c = GetParam();
  std::vector<std::pair<std::string, Time>> pins;
  for (int i = 0; i < 35; ++i) {
    pins.emplace_back("pin" + std::to_string(i), kNewest - std::chrono::seconds(i));
  }
  HostileServer server([&](const HostileRequest& req) {
    const Time before = BeforeOf(req);
    // Every right cursor is a pin's time; the wrong guesses are an hour off.
    if (before < kNewest - 1min) return Reply::Stall();
    std::vector<std::string> results;
    int left = 0;
    for (const auto& [id, created] : pins) {
      if (!(created < before)) continue;
      ++left;
      if (static_cast<int>(results.size()) == LimitOf(req)) continue;
      std::string r = StatusJson(id, created);
      if (c.misleading) {
        r.insert(r.size() - 1,
                 Sprintf(R"(,"created":"%s","Created":"%s")", (created - 1h).FormatRFC3339Nano(),
                         created.FormatRFC3339Nano()));
      }
      results.push_back(std::move(r));
    }
    return Answer(200, PageJson(left, results));
  });
  Client client = NewClient(server.URL(), "key");
  auto listed = client.LsSync(Background(), {LsOpts.Limit(10)});
  ASSERT_FALSE(listed.err.has_value()) << listed.err->Text();
  ASSERT_EQ(listed.pins.size(), pins.size());
  ASSERT_EQ(server.Requests().size(), 4u);

  const auto start = std::chrono::steady_clock::now();
  LsPageStream stream = client.LsPages(Background(), {LsOpts.Limit(10)});
  std::vector<PinStatusView> paged;
  while (auto page = stream.Pages().Receive()) {
    paged.insert(paged.end(), page->begin(), page->end());
    // A slow taker: the request sent ahead reaches the service meanwhile.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(stream.Errors().Receive().has_value());
  EXPECT_EQ(IdList(paged), IdList(listed.pins));
  // Far below the minute that one stalled request is held.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_GE(server.Requests().size(), 8u + c.least);
  EXPECT_LE(server.Requests().size(), 8u + c.most);
}

INSTANTIATE_TEST_SUITE_P(Guesses, ReadAhead,
                         ::testing::Values(AheadCase{"Right", false, 0, 0},
                                           AheadCase{"Wrong", true, 1, 3}),
                         [](const auto& info) { return info.param.label; });

// --- a delete whose answer is lost -------------------------------------------------

struct LostAnswerCase {
  std::string label;
  // The answer to each attempt in turn (Reply::Close(): the connection is
  // closed once the request is read); the last one stands for any later
  // attempt.
  std::vector<Reply> answers;
  std::string error;  // empty: the delete succeeds
  bool already_removed;
};

class RetriedDelete : public ::testing::TestWithParam<LostAnswerCase> {};

TEST_P(RetriedDelete, A404AfterALostAnswerMeansAlreadyRemoved) {
  const auto& c = GetParam();
  std::atomic<std::size_t> calls{0};
  HostileServer server(
      [&](const HostileRequest&) { return c.answers[std::min(calls++, c.answers.size() - 1)]; });
  Client client = NewClientWithOptions(server.URL(), "key", Retrying(3));
  auto deleted = client.DeleteByID(Background(), "r1");
  EXPECT_EQ(server.Requests().size(), c.answers.size());
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.target, "/pins/r1");
  }
  if (c.error.empty()) {
    EXPECT_TRUE(deleted.has_value()) << deleted.error().Text();
    return;
  }
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().Text(), c.error);
  EXPECT_EQ(deleted.error().Is(ErrAlreadyRemoved()), c.already_removed);
}

const std::string kNotFoundText = R"(reason: "NOT_FOUND", details: "": 404 Not Found)";
const std::string kRemovedText =
    "the pin request was already gone when the delete was retried: " + kNotFoundText;

INSTANTIATE_TEST_SUITE_P(
    Attempts, RetriedDelete,
    ::testing::Values(
        LostAnswerCase{"LostThenNotFound", {Reply::Close(), NotFound()}, kRemovedText, true},
        LostAnswerCase{"LostThenBusyThenNotFound",
                       {Reply::Close(), Answer(503, ""), NotFound()},
                       kRemovedText,
                       true},
        LostAnswerCase{"NotFoundAtOnce", {NotFound()}, kNotFoundText, false},
        // The service answered the first attempt: it did not remove it then.
        LostAnswerCase{"BusyThenNotFound", {Answer(503, ""), NotFound()}, kNotFoundText, false},
        LostAnswerCase{"LostThenRemoved", {Reply::Close(), Answer(202, "")}, "", false}),
    [](const auto& info) { return info.param.label; });

TEST(RetriedDelete, OnlyADeleteReadsA404AsAlreadyRemoved) {
  std::atomic<int> calls{0};
  HostileServer server([&](const HostileRequest&) {
    if (calls++ == 0) return Reply::Close();
    return NotFound();
  });
  Client client = NewClientWithOptions(server.URL(), "key", Retrying(3));
  auto status = client.GetStatusByID(Background(), "r1");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), kNotFoundText);
  EXPECT_FALSE(status.error().Is(ErrAlreadyRemoved()));
  EXPECT_EQ(server.Requests().size(), 2u);
}

// --- options that reach the transport ------------------------------------------------

TEST(TransportOptions, TheBodyLimitReachesTheTransport) {
  // A pin status of about 256 KiB, through its info.
  const std::string padded = Sprintf(
      R"({"requestid":"r1","status":"pinned","created":"%s","pin":{"cid":"%s"},"info":{"pad":"%s"}})",
      kNewest.FormatRFC3339Nano(), kCid, std::string(256 << 10, 'x'));
  HostileServer server([&](const HostileRequest&) { return Answer(200, padded); });
  ClientOptions limited;
  limited.MaxBodySize = 64 << 10;
  auto refused =
      NewClientWithOptions(server.URL(), "key", limited).GetStatusByID(Background(), "r1");
  EXPECT_FALSE(refused.has_value());
  auto taken = NewClientWithOptions(server.URL(), "key", {}).GetStatusByID(Background(), "r1");
  EXPECT_TRUE(taken.has_value()) << taken.error().Text();
}

// --- answers for another CID or request ------------------------------------------

// The CID of the answer, as JSON text (its escapes as the service sends
// them), and what the failure says it answered; empty for the same content.
struct AnswerCase {
  std::string label;
  std::function<std::string()> answered;
  std::string shown;
};

// A pin status for request "r2" naming the CID whose JSON text is given.
std::string StatusNaming(const std::string& cid_json) {
  return Sprintf(R"({"requestid":"r2","status":"queued","created":"%s","pin":{"cid":%s}})",
                 kNewest.FormatRFC3339Nano(), cid_json);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class AnswerFor : public ::testing::TestWithParam<AnswerCase> {};

// Add, replace and the bulk adds of add --from, import and copy count an
// answer only when it names the CID asked for.
TEST_P(AnswerFor, AnAddCountsOnlyWhenTheAnswerNamesTheCidAsked) {
  const auto& c = GetParam();
  const std::string body = StatusNaming(c.answered());
  HostileServer server([&](const HostileRequest&) { return Answer(202, body); });
  Client client = NewClient(server.URL(), "key");
  const std::string want =
      Sprintf("the service answered for another CID: asked %q, answered %s", kCid, c.shown);

  std::vector<Result<PinStatusView>> outcomes;
  outcomes.push_back(client.Add(Background(), TheCid()));
  outcomes.push_back(client.Replace(Background(), "r1", TheCid()));
  BulkAdder adder(client, 2);
  int left = 2;
  adder.Run(
      Background(),
      [&]() -> std::optional<BulkAdd> {
        if (left == 0) return std::nullopt;
        --left;
        return BulkAdd{TheCid(), {}};
      },
      [&](std::size_t, Result<PinStatusView> ps) { outcomes.push_back(std::move(ps)); });
  ASSERT_EQ(outcomes.size(), 4u);
  for (const auto& o : outcomes) {
    if (c.shown.empty()) {
      ASSERT_TRUE(o.has_value()) << o.error().Text();
      EXPECT_EQ((*o)->GetRequestId(), "r2");
    } else {
      ASSERT_FALSE(o.has_value());
      EXPECT_EQ(o.error().Text(), want);
    }
  }
  EXPECT_EQ(server.Requests().size(), 4u);
}

// The CID asked for in other forms, and CIDs that are not it.
std::string V0Form() { return Quoted(cid::Parse(cid::Multihash{TheCid().Hash()})->String()); }
std::string Base58Form() {
  return Quoted(TheCid().Encode(*multiformats::multibase::NewEncoder('z')));
}
// The same multihash under the raw codec: other content.
std::string RawText() { return cid::Cast("\x01\x55" + TheCid().Hash())->String(); }

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerFor,
    ::testing::Values(
        AnswerCase{"TheSameText", [] { return Quoted(std::string(kCid)); }, ""},
        AnswerCase{"VersionZeroOfTheSameHash", V0Form, ""},
        AnswerCase{"AnotherBase", Base58Form, ""},
        AnswerCase{"AnotherCid", [] { return Quoted(kRawCid); }, Quoted(kRawCid)},
        AnswerCase{"TheSameHashAnotherCodec", [] { return Quoted(RawText()); }, Quoted(RawText())},
        AnswerCase{"NoCid", [] { return Quoted(""); }, R"("")"},
        AnswerCase{"TextThatIsNoCid", [] { return Quoted(R"(\u001b]0;owned\u0007 \" x)"); },
                   R"("\x1b]0;owned\a \" x")"},
        AnswerCase{"ALongText", [] { return Quoted(std::string(10000, 'z')); },
                   Quoted(std::string(120, 'z')) + "... (10000 bytes)"}),
    [](const auto& info) { return info.param.label; });

TEST(AnswerFor, AStatusCountsOnlyWhenTheAnswerNamesTheRequestAsked) {
  HostileServer server(
      [&](const HostileRequest&) { return Answer(200, StatusJson("r2", kNewest)); });
  Client client = NewClient(server.URL(), "key");
  auto other = client.GetStatusByID(Background(), "r1");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(),
            R"(the service answered for another pin request: asked "r1", answered "r2")");
  auto same = client.GetStatusByID(Background(), "r2");
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ((*same)->GetRequestId(), "r2");
}

// --- bulk replies ------------------------------------------------------------------

// Replies to adds and deletes are a few KB at most: against a service whose
// replies never end, each of many in flight takes 1 MiB, whatever larger
// limit the client's listings have.
TEST(BulkBounds, RepliesToBulkAddsAndDeletesAreCappedAt1MiB) {
  HostileServer server([](const HostileRequest&) { return Reply::Endless(); });
  ClientOptions o;
  o.MaxBodySize = std::size_t{64} << 20;
  Client client = NewClientWithOptions(server.URL(), "key", o);
  const std::string capped = "reply body exceeds the limit of 1048576 bytes";
  std::vector<std::string> errors;
  int adds = 4;
  BulkAdder(client, 4).Run(
      Background(),
      [&]() -> std::optional<BulkAdd> {
        if (adds == 0) return std::nullopt;
        --adds;
        return BulkAdd{TheCid(), {}};
      },
      [&](std::size_t, Result<PinStatusView> ps) {
        errors.push_back(ps ? std::string("added") : ps.error().Text());
      });
  int deletes = 4;
  BulkRemover(client, 4).Run(
      Background(),
      [&]() -> std::optional<std::string> {
        if (deletes == 0) return std::nullopt;
        return "r" + std::to_string(deletes--);
      },
      [&](std::size_t, const std::string&, Result<void> r) {
        errors.push_back(r ? std::string("removed") : r.error().Text());
      });
  ASSERT_EQ(errors.size(), 8u);
  for (const auto& e : errors) EXPECT_NE(e.find(capped), std::string::npos) << e;
  // What the service wrote before the client stopped reading: a little
  // past 1 MiB each, what the sockets held aside.
  EXPECT_LT(server.EndlessBytes(), std::uint64_t{8} * (16 << 20));
}

// The cap holds to the byte: an answer of exactly 1 MiB (a status padded
// with white space, a delete's answer of spaces) is taken, one byte more
// fails with the cap's words, whatever larger limit the client has.
TEST(BulkBounds, AReplyOfTheCapIsTakenAndOneByteMoreIsNot) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  const std::string capped = "reply body of 1048577 bytes exceeds the limit of 1048576 bytes";
  for (const std::size_t size : {kCap, kCap + 1}) {
    SCOPED_TRACE(size);
    HostileServer server([size](const HostileRequest& req) {
      std::string body = req.method == "POST" ? StatusJson("r1", kNewest) : "";
      body.resize(size, ' ');
      return Answer(202, std::move(body));
    });
    ClientOptions o;
    o.MaxBodySize = std::size_t{64} << 20;
    Client client = NewClientWithOptions(server.URL(), "key", o);
    std::vector<std::string> outcomes;
    bool added = false;
    BulkAdder(client, 1).Run(
        Background(),
        [&]() -> std::optional<BulkAdd> {
          if (std::exchange(added, true)) return std::nullopt;
          return BulkAdd{TheCid(), {}};
        },
        [&](std::size_t, Result<PinStatusView> ps) {
          outcomes.push_back(ps ? std::string((*ps)->GetRequestId()) : ps.error().Text());
        });
    bool removed = false;
    BulkRemover(client, 1).Run(
        Background(),
        [&]() -> std::optional<std::string> {
          if (std::exchange(removed, true)) return std::nullopt;
          return "r1";
        },
        [&](std::size_t, const std::string&, Result<void> r) {
          outcomes.push_back(r ? std::string("removed") : r.error().Text());
        });
    ASSERT_EQ(outcomes.size(), 2u);
    if (size == kCap) {
      EXPECT_EQ(outcomes[0], "r1");
      EXPECT_EQ(outcomes[1], "removed");
    } else {
      for (const auto& e : outcomes) EXPECT_THAT(e, ::testing::HasSubstr(capped));
    }
  }
}

// --- proxies -----------------------------------------------------------------------

struct ProxyRefusalCase {
  std::string label;
  std::string url;       // a name the proxy never resolves
  std::string variable;  // the proxy variable for its scheme
  std::string method;    // what the proxy is asked
};

class ProxyRefusal : public ::testing::TestWithParam<ProxyRefusalCase> {};

TEST_P(ProxyRefusal, A407SaysTheProxyRefused) {
  const auto& c = GetParam();
  HostileServer proxy([](const HostileRequest&) {
    Reply r = Reply::Answer(407, {{"Proxy-Authenticate", R"(Basic realm="proxy")"}}, "");
    r.reason = "Proxy Authentication Required";
    return r;
  });
  ProxyEnvironment env(std::map<std::string, std::string>{{c.variable, proxy.URL()}});
  // A client of its own, which reads the environment now.
  ClientOptions o;
  o.ConnectTimeout = 5s;
  Client client = NewClientWithOptions(c.url, "key", o);
  auto status = client.GetStatusByID(Background(), "r1");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Text().starts_with(
      "the proxy refused the request: proxy authentication required: "))
      << status.error().Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, c.method);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, ProxyRefusal,
    ::testing::Values(
        ProxyRefusalCase{"PlainHttp", "http://varnolt-test.invalid:7", "http_proxy", "GET"},
        ProxyRefusalCase{"Tunnel", "https://varnolt-test.invalid:7", "https_proxy", "CONNECT"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace varnolt::testing
