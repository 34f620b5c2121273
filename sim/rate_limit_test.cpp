/*
 * Checks the bucket's arithmetic, its header fields and the rounding of delays. No test sleeps:
 * each passes its own time points to the constructor and to Take, all reckoned from one t0, so the
 * results do not hang on how fast the machine is.
 */
#include "sim/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnolt::sim {
namespace {

using std::chrono::milliseconds;

// Gives the first value under exactly this name, case included. An absent field reads as "(none)",
// so the tables below can expect absence like a value.
std::string HeaderOf(const HeaderList& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "(none)";
}

TEST(RateLimiterTest, ABurstPassesThenOneTokenEveryOneOverRate) {
  const auto t0 = RateLimiter::Clock::now();
  RateLimiter limit({.rate = 2, .burst = 3}, t0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Take(t0).allowed) << i;
  RateLimiter::Outcome refused = limit.Take(t0);
  EXPECT_FALSE(refused.allowed);
  // The bucket is empty at 2 tokens a second: one token takes 1 / 2 s, all three 3 / 2 s.
  EXPECT_DOUBLE_EQ(refused.to_next, 0.5);
  EXPECT_DOUBLE_EQ(refused.to_full, 1.5);
  // A refusal takes nothing: half a second later one token is there.
  EXPECT_FALSE(limit.Take(t0 + milliseconds(499)).allowed);
  // The refused call at 499 ms moved the bucket's time on but left its 0.998 tokens, so the last
  // millisecond adds the missing 0.002.
  EXPECT_TRUE(limit.Take(t0 + milliseconds(500)).allowed);
  EXPECT_FALSE(limit.Take(t0 + milliseconds(500)).allowed);
  // Never more than the burst, however long it was quiet.
  const auto later = t0 + std::chrono::hours(1);
  // An hour would earn 7200 tokens; the cap leaves 3.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Take(later).allowed) << i;
  EXPECT_FALSE(limit.Take(later).allowed);
}

TEST(RateLimiterTest, HeaderFieldsInEachForm) {
  struct Case {
    RateHeaders kinds;
    int takes;  // at one instant, from full
    std::string retry_after, policy, state, x_limit, x_remaining, x_reset;
  } cases[] = {
      {RateHeaders::kNone, 1, "(none)", "(none)", "(none)", "(none)", "(none)", "(none)"},
      {RateHeaders::kIetf, 1, "(none)", "\"default\";q=3;w=6", "\"default\";r=2;t=2", "(none)",
       "(none)", "(none)"},
      {RateHeaders::kX, 1, "(none)", "(none)", "(none)", "3", "2", "2"},
      {RateHeaders::kBoth, 3, "(none)", "\"default\";q=3;w=6", "\"default\";r=0;t=6", "3", "0",
       "6"},
      // Refused: Retry-After whatever the form, here the 2 s to a token.
      {RateHeaders::kNone, 4, "2", "(none)", "(none)", "(none)", "(none)", "(none)"},
      {RateHeaders::kBoth, 4, "2", "\"default\";q=3;w=6", "\"default\";r=0;t=6", "3", "0", "6"},
  };
  for (const Case& c : cases) {
    // Names the failing row by form and takes: kBoth with 4 takes shows as 34.
    SCOPED_TRACE(static_cast<int>(c.kinds) * 10 + c.takes);
    const auto t0 = RateLimiter::Clock::now();
    // At half a token a second, 3 tokens fill in 6 s, hence w=6. One take leaves 2 tokens and 1 /
    // 0.5 = 2 s until full.
    RateLimiter limit({.rate = 0.5, .burst = 3, .headers = c.kinds}, t0);
    RateLimiter::Outcome last;
    // Only the last outcome is turned into headers; with 4 takes that is the refusal.
    for (int i = 0; i < c.takes; ++i) last = limit.Take(t0);
    HeaderList headers;
    limit.AddHeaders(last, headers);
    EXPECT_EQ(HeaderOf(headers, "Retry-After"), c.retry_after);
    EXPECT_EQ(HeaderOf(headers, "RateLimit-Policy"), c.policy);
    EXPECT_EQ(HeaderOf(headers, "RateLimit"), c.state);
    EXPECT_EQ(HeaderOf(headers, "X-RateLimit-Limit"), c.x_limit);
    EXPECT_EQ(HeaderOf(headers, "X-RateLimit-Remaining"), c.x_remaining);
    EXPECT_EQ(HeaderOf(headers, "X-RateLimit-Reset"), c.x_reset);
  }
}

TEST(RateLimiterTest, DelaysAreWholeSecondsRoundedUpAtLeastOne) {
  struct Case {
    double seconds;
    std::int64_t whole;
  } cases[] = {{0, 1}, {0.001, 1}, {0.5, 1}, {1, 1}, {1.0000000001, 1}, {1.2, 2}, {59.9, 60}};
  for (const Case& c : cases) EXPECT_EQ(WholeSecondsAtLeastOne(c.seconds), c.whole) << c.seconds;
}

}  // namespace
}  // namespace varnolt::sim
