// The listing's read-ahead alone: the cursor it guesses from a page's text,
// and the request it sends ahead, taken, dropped or cancelled with it.
#include "varnolt/internal/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace varnolt {
namespace {

using namespace std::chrono_literals;

// For valid times only: the parse result is dereferenced unchecked.
Time At(std::string_view text) { return *Time::ParseRFC3339(text); }

// One page text with the state of the listing around it, and the cursor expected from them.
struct GuessCase {
  std::string label;
  std::string body;
  std::int64_t grain;  // of the times seen before
  std::optional<std::string> callerBefore;
  std::optional<std::string> cursor;  // none: no guess
};

class Guess : public ::testing::TestWithParam<GuessCase> {};

TEST_P(Guess, IsOneGrainPastTheLastTimeWhereMoreRemain) {
  const auto& c = GetParam();
  std::optional<Time> before;
  if (c.callerBefore) before = At(*c.callerBefore);
  // The limit equals the two results of kTwo, so a count of 9 says that more remain and a count of
  // 2 that none do.
  auto got = LikelyCursor(c.body, /*limit=*/2, c.grain, before);
  if (!c.cursor) {
    // The streamed text is evaluated only when the check fails, which is when there is a value to
    // dereference.
    EXPECT_FALSE(got.has_value()) << got->UTC().FormatRFC3339Nano();
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, At(*c.cursor)) << got->UTC().FormatRFC3339Nano();
  }
}

// The tail of a page, without its opening brace, so that a case can put a count before it or none.
// Its last result has the earlier time and the finer one, .123, which makes the step a
// millisecond.
constexpr std::string_view kTwo =
    R"("results":[{"created":"2026-01-02T03:04:50Z"},{"created":"2026-01-02T03:04:41.123Z"}]})";

// The cases with a cursor differ in what sets the step: the last time's own grain (.123 to .124),
// a finer grain seen before (.123 to .123000001), or the caller's bound, where .1235 comes before
// .124 and wins. The cases without one lack a usable count, a usable last time or a page that
// parses, or have a count that the page already covers.
INSTANTIATE_TEST_SUITE_P(
    Pages, Guess,
    ::testing::Values(
        GuessCase{"Milliseconds",
                  R"({"count":9,)" + std::string(kTwo),
                  1'000'000'000,
                  {},
                  "2026-01-02T03:04:41.124Z"},
        GuessCase{"FinerGrainSeenBefore",
                  R"({"count":9,)" + std::string(kTwo),
                  1,
                  {},
                  "2026-01-02T03:04:41.123000001Z"},
        // The listing steps by the grain of all the page's times: a
        // coarse last one does not make the step coarse.
        GuessCase{"FinerGrainEarlierInThePage",
                  R"({"count":9,"results":[{"created":"2026-01-02T03:04:50.123456789Z"},)"
                  R"({"created":"2026-01-02T03:04:41.12Z"}]})",
                  1'000'000'000,
                  {},
                  "2026-01-02T03:04:41.120000001Z"},
        GuessCase{"CappedByTheCallersBefore", R"({"count":9,)" + std::string(kTwo), 1'000'000'000,
                  "2026-01-02T03:04:41.1235Z", "2026-01-02T03:04:41.1235Z"},
        GuessCase{
            "CountWithinThePage", R"({"count":2,)" + std::string(kTwo), 1'000'000'000, {}, {}},
        GuessCase{"NoCount", "{" + std::string(kTwo), 1'000'000'000, {}, {}},
        GuessCase{"CountNotANumber", R"({"count":"9",)" + std::string(kTwo), 1'000'000'000, {}, {}},
        GuessCase{"NoCreated", R"({"count":9,"results":[]})", 1'000'000'000, {}, {}},
        GuessCase{"CreatedNotATime",
                  R"({"count":9,"results":[{"created":"soon"}]})",
                  1'000'000'000,
                  {},
                  {}},
        GuessCase{"CountAfterTheResults",
                  "{" + std::string(kTwo).substr(0, kTwo.size() - 1) + R"(,"count":9})",
                  1'000'000'000,
                  {},
                  "2026-01-02T03:04:41.124Z"},
        // Keys of the same names deeper in a result are the result's own.
        GuessCase{"CreatedInTheMetaOfTheLast",
                  R"({"count":9,"results":[{"created":"2026-01-02T03:04:41.123Z",)"
                  R"("pin":{"meta":{"created":"2020-01-01T00:00:00Z"}}}]})",
                  1'000'000'000,
                  {},
                  "2026-01-02T03:04:41.124Z"},
        GuessCase{"CountInAResult",
                  R"({"results":[{"created":"2026-01-02T03:04:41Z","info":{"count":9}}],)"
                  R"("count":2})",
                  1'000'000'000,
                  {},
                  {}},
        GuessCase{"CreatedOfTheLastResultOnly",
                  R"({"count":9,"results":[{"created":"2026-01-02T03:04:41Z"},{}]})",
                  1'000'000'000,
                  {},
                  {}},
        GuessCase{"PageNotJSON",
                  R"({"count":9,)" + std::string(kTwo).substr(0, 50),
                  1'000'000'000,
                  {},
                  {}}),
    [](const auto& info) { return info.param.label; });

// A request whose call waits for its context, as an exchange does, and
// answers with the URL it was sent to.
struct Scripted {
  // Atomic, as the sender's thread counts while the test's thread reads.
  std::atomic<int> calls{0};
  // While true, a call stays out until its context is cancelled, so a test can rely on the request
  // being unfinished.
  std::atomic<bool> hold{false};
  // The function keeps a pointer to this object, which must therefore be declared before the
  // ReadAhead and outlive its thread.
  ReadAhead::Call Call() {
    return [this](const openapi::HttpRequest& req) {
      // Counted before the wait, so a request that is cancelled at once still counts as a call.
      ++calls;
      while (hold && !req.Ctx.IsDone()) std::this_thread::sleep_for(1ms);
      openapi::HttpResult r;
      // Looked at after the wait: a cancelled request ends in an error and has no response, as a
      // broken-off exchange would.
      if (req.Ctx.IsDone()) {
        r.error = Error("cancelled");
      } else {
        r.response.emplace();
        // The URL comes back as the body, so a test can tell which request a reply belongs to.
        r.response->Body = req.URL;
      }
      return r;
    };
  }
};

openapi::HttpRequest Request(const Context& ctx, std::string url) {
  openapi::HttpRequest req;
  req.URL = std::move(url);
  req.Ctx = ctx;
  return req;
}

const PageKey kFirst{At("2026-01-02T03:04:41Z"), std::nullopt, 10};
// Differs from kFirst by one second only, which is enough to make it another key.
const PageKey kOther{At("2026-01-02T03:04:40Z"), std::nullopt, 10};

TEST(ReadAhead, TheReplyForTheSameKeyIsTaken) {
  Scripted s;
  ReadAhead ahead(s.Call());
  // With nothing pending, Take returns at once and does not wait for a reply that would never
  // come.
  EXPECT_FALSE(ahead.Take(kFirst).has_value()) << "nothing was sent";
  auto [ctx, cancel] = WithCancel(Background());
  ahead.Send(kFirst, Request(ctx, "page-2"), cancel);
  EXPECT_TRUE(ahead.Pending());
  // No wait is needed before this: Take itself blocks until the sender's thread has answered.
  auto reply = ahead.Take(kFirst);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->result.response.has_value());
  EXPECT_EQ(reply->result.response->Body, "page-2");
  EXPECT_FALSE(ahead.Pending());
  EXPECT_EQ(s.calls, 1);
}

TEST(ReadAhead, AnotherKeyCancelsTheRequestAndWaitsForItsEnd) {
  Scripted s;
  // Held, the first call can end only by being cancelled; if Take did not cancel it, the test
  // would hang here instead of passing.
  s.hold = true;
  ReadAhead ahead(s.Call());
  auto [ctx, cancel] = WithCancel(Background());
  ahead.Send(kFirst, Request(ctx, "page-2"), cancel);
  EXPECT_FALSE(ahead.Take(kOther).has_value());
  // Shows that the cancel function given to Send was called, and not merely that the reply was
  // thrown away.
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_FALSE(ahead.Pending());
  // The sender is free for the next, whose reply is its own.
  s.hold = false;
  // A context of its own, since the first is already cancelled and would turn this reply into an
  // error.
  auto [ctx2, cancel2] = WithCancel(Background());
  ahead.Send(kOther, Request(ctx2, "page-3"), cancel2);
  auto reply = ahead.Take(kOther);
  ASSERT_TRUE(reply.has_value() && reply->result.response.has_value());
  // "page-3" shows that the cancelled request's reply was drained: left in the channel, it would
  // have been received here first.
  EXPECT_EQ(reply->result.response->Body, "page-3");
  EXPECT_EQ(s.calls, 2);
}

TEST(ReadAhead, DroppedWithARequestOutItCancelsAndJoins) {
  Scripted s;
  s.hold = true;
  // Declared outside the block, so that the context can still be asked after the ReadAhead is
  // gone.
  auto [ctx, cancel] = WithCancel(Background());
  {
    ReadAhead ahead(s.Call());
    ahead.Send(kFirst, Request(ctx, "page-2"), cancel);
    // A move hands the request out over; the moved-from one holds none.
    ReadAhead moved(std::move(ahead));
    // The pending request moves along with the thread that serves it, so the new owner is the one
    // to cancel and join.
    EXPECT_TRUE(moved.Pending());
  }
  EXPECT_TRUE(ctx.IsDone());
  // Neither the move nor the two destructors sent the request again.
  EXPECT_EQ(s.calls, 1);
}

}  // namespace
}  // namespace varnolt
