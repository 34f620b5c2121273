// Rate limits: what the fields of a reply say, the pace learned from them
// and from refusals, and the request layer that sends a refused request
// again, a POST included.
#include "varnolt/openapi/pace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.hpp"
#include "varnolt/openapi/retry.hpp"

namespace varnolt::openapi {
namespace {

using std::chrono::milliseconds;
using testing::HttpServer;
using testing::Seen;

// The fields go in through Header.Add, not straight into the map, because RateLimitOf matches only
// the canonical spelling of a name: the case below that gives x-ratelimit-limit in lower case
// passes only if Add brings it to that form.
HttpResponse Reply(int code, std::vector<std::pair<std::string, std::string>> fields) {
  HttpResponse r;
  r.StatusCode = code;
  for (auto& [name, value] : fields) r.Header.Add(name, value);
  return r;
}

// One reply and what must be read from it. An expected member left as nullopt or {} means the
// field must be absent, which is not the same as zero: "RateLimit-Remaining: 0" has to give 0.
struct FieldsCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<double> limit, window, remaining, reset;
};

class RateLimitFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

// Comparing optionals checks presence as well as value, so a member that is filled without cause
// fails too. The numbers are small whole ones, which a double holds exactly.
TEST_P(RateLimitFieldsTest, EachFormSaysTheSame) {
  const FieldsCase& c = GetParam();
  const RateLimitFields f = RateLimitOf(Reply(200, c.fields).Header);
  EXPECT_EQ(f.Limit, c.limit);
  EXPECT_EQ(f.Window, c.window);
  EXPECT_EQ(f.Remaining, c.remaining);
  EXPECT_EQ(f.Reset, c.reset);
}

// In DraftWithNames the leading "default" is no number, so the limit comes from q. In
// SeparateFields the value "100, 100;w=10" gives its limit from the first item alone, the second
// bare 100 is passed over, and w=10 still gives the window. In Garbage neither "many" nor "soon"
// parses, so the policy yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Forms, RateLimitFieldsTest,
    ::testing::Values(FieldsCase{"DraftWithNames",
                                 {{"RateLimit-Policy", "\"default\";q=50;w=1"},
                                  {"RateLimit", "\"default\";r=7;t=2"}},
                                 50,
                                 1,
                                 7,
                                 2},
                      FieldsCase{"DraftWithNumbers",
                                 {{"RateLimit-Policy", "10;w=60"},
                                  {"RateLimit", "limit=10, remaining=3, reset=5"}},
                                 10,
                                 60,
                                 3,
                                 5},
                      FieldsCase{"SeparateFields",
                                 {{"RateLimit-Limit", "100, 100;w=10"},
                                  {"RateLimit-Remaining", "0"},
                                  {"RateLimit-Reset", "4"}},
                                 100,
                                 10,
                                 0,
                                 4},
                      FieldsCase{"XFields",
                                 {{"x-ratelimit-limit", "60"},
                                  {"X-RateLimit-Remaining", "59"},
                                  {"X-RateLimit-Reset", "30"}},
                                 60,
                                 std::nullopt,
                                 59,
                                 30},
                      FieldsCase{"None", {{"Content-Type", "application/json"}}, {}, {}, {}, {}},
                      FieldsCase{"Garbage", {{"RateLimit-Policy", "many;w=soon"}}, {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimitFieldsTest, AResetGivenAsAMomentIsTheSecondsToIt) {
  // Today's count of seconds is above 1e9, the bound from which secondsUntil takes a reset for a
  // moment and subtracts the present. Both readings are whole seconds and the clock may tick
  // between them, hence the tolerance below.
  const auto in = static_cast<long long>(std::time(nullptr)) + 30;
  const RateLimitFields f =
      RateLimitOf(Reply(200, {{"X-RateLimit-Reset", std::to_string(in)}}).Header);
  ASSERT_TRUE(f.Reset);
  EXPECT_NEAR(*f.Reset, 30, 2);
}

TEST(RefusedByLimitTest, A429OrA503ThatSaysWhenToComeBack) {
  EXPECT_TRUE(RefusedByLimit(Reply(429, {})));
  EXPECT_TRUE(RefusedByLimit(Reply(503, {{"Retry-After", "2"}})));
  EXPECT_FALSE(RefusedByLimit(Reply(503, {})));
  // Retry-After makes a refusal of a 503 only; a 500 that carries it may still have been acted on.
  EXPECT_FALSE(RefusedByLimit(Reply(500, {{"Retry-After", "2"}})));
}

// Wraps a reply as a finished request without an error. Learn returns at once for a result that
// has no reply, so the pacer tests need one here.
HttpResult Answered(HttpResponse r) { return HttpResult{std::move(r), std::nullopt, true}; }

TEST(PacerTest, LetsEveryRequestGoUntilTheServiceShowsALimit) {
  Pacer p;
  const auto now = Pacer::Clock::now();
  for (int i = 0; i < 100; ++i) {
    p.Learn(Answered(Reply(200, {})), now);
    const Pacer::Slot slot = p.Reserve();
    // While the pacer is open, Reserve gives the clock's least value and never takes the lock, so
    // the place is due whatever the time.
    EXPECT_LE(slot.At, Pacer::Clock::now());
  }
  EXPECT_EQ(p.Rate(), 0);
}

TEST(PacerTest, ARefusalCutsTheRateAndEachAnswerTakenRaisesIt) {
  Pacer p;
  const auto sent = Pacer::Clock::now();
  // What the service took before it refused: 20 at once.
  for (int i = 0; i < 20; ++i) p.Learn(Answered(Reply(202, {})), sent);
  // Taken while the pacer is still open, so its epoch is the one from before the cut; the cut
  // bumps the epoch, and Keeps compares nothing else.
  const Pacer::Slot before = p.Reserve();
  p.Learn(Answered(Reply(429, {{"Retry-After", "1"}})), sent);
  EXPECT_FALSE(p.Keeps(before)) << "a place given before the cut is void";
  EXPECT_EQ(p.Refusals(), 1u);
  EXPECT_NEAR(p.Rate(), 18, 0.5) << "0.9 of what the service took in the second before";
  // The service takes requests: no hold, one interval each from one on.
  std::vector<Pacer::Slot> next;
  for (int i = 0; i < 10; ++i) next.push_back(p.Reserve());
  // The burst is 20 and the schedule restarts with no credit, so tat is 20 intervals ahead and the
  // first place comes 19 intervals before that: one interval of 1/18 s, about 56 ms.
  EXPECT_LE(next[0].At, Pacer::Clock::now() + milliseconds(60));
  EXPECT_NEAR(std::chrono::duration<double>(next[9].At - next[0].At).count(), 9.0 / 18, 0.02);
  // The refusals of the requests sent before the cut do not cut again.
  p.Learn(Answered(Reply(429, {{"Retry-After", "1"}})), sent);
  // Learn still counts this refusal, but returns before Cut because the request was sent before
  // cut_at.
  EXPECT_NEAR(p.Rate(), 18, 0.5);
  // Found out soon: 5% for each answer taken until the second cut, 0.4%
  // after it.
  for (int i = 0; i < 14; ++i) p.Learn(Answered(Reply(202, {})), Pacer::Clock::now());
  // 1.05 to the 14th power is about 1.98, so the rate goes from 18 to some 35.6.
  EXPECT_NEAR(p.Rate(), 18 * 1.98, 0.5);
  // This has to be read after the first cut: a refusal with an older send time would be ignored
  // and the probe would go on.
  const auto later = Pacer::Clock::now();
  p.Learn(Answered(Reply(429, {{"Retry-After", "1"}})), later);
  // Read, not computed: what was taken depends on where the answers fall across a second's
  // boundary. The rate before this cut, about 35.6, is past the 18 the first cut left, so the
  // probe ends and 100 answers at 0.4% give a factor of about 1.49.
  const double cut = p.Rate();
  for (int i = 0; i < 100; ++i) p.Learn(Answered(Reply(202, {})), Pacer::Clock::now());
  EXPECT_NEAR(p.Rate(), cut * 1.49, 0.5);
}

TEST(PacerTest, AServiceThatTakesNothingHoldsEveryRequestAsItAsked) {
  Pacer p;
  const auto sent = Pacer::Clock::now();
  // No answer was counted before this refusal, so Taken is 0 and the rate stays 0. Only the hold
  // limits the requests, and it ends one second after Learn reads the clock.
  p.Learn(Answered(Reply(429, {{"Retry-After", "1"}})), sent);
  const Pacer::Slot held = p.Reserve();
  EXPECT_GE(held.At, sent + milliseconds(990));
}

TEST(PacerTest, ThePolicyFieldsSetTheRateThatThePaceNeverPasses) {
  Pacer p;
  p.Learn(Answered(Reply(200, {{"RateLimit-Policy", "\"default\";q=10;w=2"}})),
          Pacer::Clock::now());
  // Ten requests over two seconds make 5 a second. This same answer also raises the rate by its
  // share, but the ceiling brings it back to exactly 5.
  EXPECT_DOUBLE_EQ(p.Rate(), 5);
  // A burst of ten, then one every 200 ms.
  std::vector<Pacer::Slot> slots;
  for (int i = 0; i < 12; ++i) slots.push_back(p.Reserve());
  // Places may lie up to nine intervals (1.8 s) ahead of the schedule, so ten are due at once and
  // the next two follow at 0.2 s and 0.4 s. The slack is there because each Reserve reads the
  // clock itself.
  EXPECT_LE(slots[9].At - slots[0].At, milliseconds(5));
  EXPECT_NEAR(std::chrono::duration<double>(slots[11].At - slots[9].At).count(), 0.4, 0.02);
}

// --- the request layer ------------------------------------------------------------

struct RetryCase {
  const char* name;
  const char* method;
  int first_status;
  const char* retry_after;  // empty: none
  // Counts what the server sees, the refused request included.
  int want_requests;
  int want_status;
};

class RefusalRetry : public ::testing::TestWithParam<RetryCase> {};

// The first attempt is refused, the second answered.
TEST_P(RefusalRetry, ARequestTheServiceDidNotActOnIsSentAgain) {
  const RetryCase& c = GetParam();
  std::atomic<int> calls{0};
  HttpServer srv([&](const Seen&, httplib::Response& res) {
    if (++calls == 1) {
      res.status = c.first_status;
      if (*c.retry_after != '\0') res.set_header("Retry-After", c.retry_after);
      return;
    }
    res.status = 202;
    res.set_content("{}", "application/json");
  });
  auto pacer = std::make_shared<Pacer>();
  // With a backoff of 1 ms the fixed half rounds down to 0 and the jitter has no range, so the
  // first retry comes without a pause unless Retry-After asks for one.
  auto http = NewRetryingHttpClient(DefaultHttpClient(),
                                    RetryOptions{.Retries = 2, .Backoff = milliseconds(1)}, pacer);
  HttpRequest req;
  req.Method = c.method;
  req.URL = srv.URL() + "/pins";
  if (req.Method == "POST") req.Body = R"({"cid":"x"})";
  const HttpResult r = http->Do(req);
  ASSERT_TRUE(r.response) << r.error->Text();
  EXPECT_EQ(r.response->StatusCode, c.want_status);
  EXPECT_EQ(calls.load(), c.want_requests);
}

// A POST is repeated only where RefusedByLimit holds. A bare 503 leaves open whether the service
// acted, so the POST ends with it after one request, while a GET is idempotent and goes again.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalRetry,
    ::testing::Values(RetryCase{"PostAfter429", "POST", 429, "0", 2, 202},
                      RetryCase{"PostAfter429WithoutRetryAfter", "POST", 429, "", 2, 202},
                      RetryCase{"PostAfter503WithRetryAfter", "POST", 503, "0", 2, 202},
                      RetryCase{"PostAfterA503AloneIsNot", "POST", 503, "", 1, 503},
                      RetryCase{"GetAfter503", "GET", 503, "", 2, 202}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefusalRetry, RetryAfterLongerThanTheClientWaitsEndsTheRetries) {
  std::atomic<int> calls{0};
  HttpServer srv([&](const Seen&, httplib::Response& res) {
    ++calls;
    res.status = 429;
    res.set_header("Retry-After", "120");
  });
  // The default MaxRetryAfter has to be below 120 s for this test. That check comes before retries
  // are counted, so none of the three is used and the 429 itself is the outcome.
  auto http = NewRetryingHttpClient(DefaultHttpClient(), RetryOptions{.Retries = 3});
  HttpRequest req;
  req.URL = srv.URL() + "/pins";
  const HttpResult r = http->Do(req);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 429);
  EXPECT_EQ(calls.load(), 1);
}

// A back end that answers on threads of its own, as an event loop does:
// a 503 first, then a 200. With `waits_there`, the pauses it is asked for
// end there too, so that the retry starts away from the caller's thread.
class AnswersElsewhere final : public HttpClient {
 public:
  explicit AnswersElsewhere(bool waits_there) : waits_there_(waits_there) {}
  // Destroying a std::thread that is still joinable ends the process, so each one is joined first.
  ~AnswersElsewhere() override {
    std::lock_guard guard(mu_);
    for (auto& t : threads_) t.join();
  }

  void Start(const HttpRequest&, Completion done) override {
    // The number is taken before the thread starts, so the replies follow the order of the calls
    // to Start, not the order in which the threads run.
    const int n = ++calls;
    Spawn([n, done = std::move(done)] {
      HttpResult r;
      r.response = HttpResponse{};
      r.response->StatusCode = n == 1 ? 503 : 200;
      r.Sent = true;
      done(std::move(r));
    });
  }

  // The delay is ignored, so the test does not depend on time. Run in place, the task starts the
  // retry on the thread that handled the first reply.
  void After(const Context&, std::chrono::nanoseconds, Task task) override {
    if (!waits_there_) {
      task();
      return;
    }
    Spawn(std::move(task));
  }

  std::atomic<int> calls{0};

 private:
  void Spawn(std::function<void()> f) {
    // With waits_there set, a spawned thread calls Start and so adds to the vector itself; the
    // lock keeps that apart from the caller's own emplace_back.
    std::lock_guard guard(mu_);
    threads_.emplace_back(std::move(f));
  }

  const bool waits_there_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Do waits for the outcome wherever the back end hands it over: on its own
// thread, and after a retry that started there.
TEST(RequestLayer, DoWaitsForABackEndThatAnswersOnAnotherThread) {
  for (const bool waits_there : {false, true}) {
    SCOPED_TRACE(waits_there ? "the pause ends there too" : "the pause ends here");
    auto inner = std::make_shared<AnswersElsewhere>(waits_there);
    auto http = NewRetryingHttpClient(
        inner,
        RetryOptions{.Retries = 1, .Backoff = milliseconds(1), .MaxBackoff = milliseconds(1)},
        std::make_shared<Pacer>());
    HttpRequest req;
    // The address is never contacted, since the back end above does not look at the request.
    req.URL = "http://127.0.0.1:1/pins/r";
    const HttpResult r = http->Do(req);
    ASSERT_TRUE(r.response) << (r.error ? r.error->Text() : "");
    EXPECT_EQ(r.response->StatusCode, 200);
    EXPECT_FALSE(r.error);
    // The 503 and the one retry allowed: a bare 503 is no refusal by a limit, so it counts against
    // Retries and leaves the pacer open.
    EXPECT_EQ(inner->calls.load(), 2);
  }
}

}  // namespace
}  // namespace varnolt::openapi
