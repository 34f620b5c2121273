/*
 * Tests the Time class through its public functions. One table parses a text, checks the stored
 * instant, offset and zone kind, and writes the time back in two forms; a second table holds texts
 * the parser must refuse. The single tests cover what the tables do not: the zero time, the year
 * limits of the JSON form, carrying of out-of-range values, arithmetic, and conversion to and from
 * the system clock.
 */
#include "varnolt/base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace varnolt {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  std::string name;
  std::string text;
  // The instant in UTC, after the offset has been taken off: 03:04:05+02:00 is 7200 less than the
  // same reading with "Z".
  std::int64_t unix_seconds;
  std::int32_t nanos;
  std::int32_t offset;
  // Kept apart from `offset`, as "Z" and "+00:00" both have offset 0 but print differently in the
  // default form.
  bool utc;
  std::string rfc3339_nano;  // written back
  std::string default_form;
};

class TimeParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(TimeParseTest, ParsesAndWritesBack) {
  const ParseCase& c = GetParam();
  auto t = Time::ParseRFC3339(c.text);
  // Stops the test on a parse error, since the lines below read the value.
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
  EXPECT_EQ(t->Nanosecond(), c.nanos);
  EXPECT_EQ(t->Offset(), c.offset);
  EXPECT_EQ(t->IsUTC(), c.utc);
  EXPECT_EQ(t->FormatRFC3339Nano(), c.rfc3339_nano);
  EXPECT_EQ(t->String(), c.default_form);
}

// ZeroOffset shows what a round trip loses: "+00:00" comes back as "Z" in RFC 3339, and only the
// default form still tells the two apart. ZeroFraction likewise loses its ".000". YearZero and
// LastInstant stand at the ends of the years that four digits can write.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeParseTest,
    testing::Values(
        ParseCase{"FractionInUtc", "2026-01-02T03:04:05.5Z", 1767323045, 500000000, 0, true,
                  "2026-01-02T03:04:05.5Z", "2026-01-02 03:04:05.5 +0000 UTC"},
        ParseCase{"WholeSecondInUtc", "2026-01-02T03:04:05Z", 1767323045, 0, 0, true,
                  "2026-01-02T03:04:05Z", "2026-01-02 03:04:05 +0000 UTC"},
        // A numeric offset gives a zone without a name: the offset twice.
        ParseCase{"PositiveOffset", "2026-01-02T03:04:05+02:00", 1767315845, 0, 7200, false,
                  "2026-01-02T03:04:05+02:00", "2026-01-02 03:04:05 +0200 +0200"},
        ParseCase{"ZeroOffset", "2026-01-02T03:04:05+00:00", 1767323045, 0, 0, false,
                  "2026-01-02T03:04:05Z", "2026-01-02 03:04:05 +0000 +0000"},
        // Digits past the ninth are dropped, not rounded.
        ParseCase{"DigitsPastTheNinthAreDropped", "2026-01-02T03:04:05.1234567899-05:30",
                  1767342845, 123456789, -19800, false, "2026-01-02T03:04:05.123456789-05:30",
                  "2026-01-02 03:04:05.123456789 -0530 -0530"},
        ParseCase{"ZeroFraction", "2026-01-02T03:04:05.000Z", 1767323045, 0, 0, true,
                  "2026-01-02T03:04:05Z", "2026-01-02 03:04:05 +0000 UTC"},
        ParseCase{"LeapDayNanosecond", "2024-02-29T23:59:59.000000001Z", 1709251199, 1, 0, true,
                  "2024-02-29T23:59:59.000000001Z", "2024-02-29 23:59:59.000000001 +0000 UTC"},
        ParseCase{"YearZero", "0000-01-01T00:00:00Z", -62167219200, 0, 0, true,
                  "0000-01-01T00:00:00Z", "0000-01-01 00:00:00 +0000 UTC"},
        ParseCase{"LastInstant", "9999-12-31T23:59:59.999999999+23:59", 253402214459, 999999999,
                  86340, false, "9999-12-31T23:59:59.999999999+23:59",
                  "9999-12-31 23:59:59.999999999 +2359 +2359"}),
    [](const auto& info) { return info.param.name; });

struct BadTimeCase {
  std::string name;
  std::string text;
};

class TimeParseErrorTest : public testing::TestWithParam<BadTimeCase> {};

TEST_P(TimeParseErrorTest, Fails) {
  const std::string text = GetParam().text;
  auto t = Time::ParseRFC3339(text);
  ASSERT_FALSE(t) << text;
  // Checks only the common start of the message; the test for month 13 below compares a whole one.
  EXPECT_TRUE(t.error().Text().starts_with("parsing time \"")) << t.error().Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeParseErrorTest,
    testing::Values(BadTimeCase{"Empty", ""}, BadTimeCase{"DateOnly", "2026-01-02"},
                    BadTimeCase{"LowerCaseT", "2026-01-02t03:04:05Z"},
                    BadTimeCase{"LowerCaseZ", "2026-01-02T03:04:05z"},
                    BadTimeCase{"SpaceForT", "2026-01-02 03:04:05Z"},
                    BadTimeCase{"OneDigitMonth", "2026-1-02T03:04:05Z"},
                    BadTimeCase{"Month13", "2026-13-02T03:04:05Z"},
                    BadTimeCase{"Month0", "2026-00-02T03:04:05Z"},
                    BadTimeCase{"February29OfACommonYear", "2025-02-29T03:04:05Z"},
                    BadTimeCase{"April31", "2026-04-31T03:04:05Z"},
                    BadTimeCase{"Hour24", "2026-01-02T24:00:00Z"},
                    BadTimeCase{"Minute60", "2026-01-02T03:60:05Z"},
                    BadTimeCase{"Second60", "2026-01-02T03:04:60Z"},
                    BadTimeCase{"OneDigitHour", "2026-01-02T3:04:05Z"},
                    BadTimeCase{"DotWithoutDigits", "2026-01-02T03:04:05.Z"},
                    BadTimeCase{"CommaFraction", "2026-01-02T03:04:05,5Z"},
                    BadTimeCase{"NoZone", "2026-01-02T03:04:05"},
                    BadTimeCase{"OffsetWithoutColon", "2026-01-02T03:04:05+0100"},
                    BadTimeCase{"OffsetHour24", "2026-01-02T03:04:05+24:00"},
                    BadTimeCase{"OffsetMinute60", "2026-01-02T03:04:05+01:60"},
                    BadTimeCase{"TwoZones", "2026-01-02T03:04:05ZZ"},
                    BadTimeCase{"TrailingSpace", "2026-01-02T03:04:05+01:00 "},
                    BadTimeCase{"SignedYear", "+026-01-02T03:04:05Z"}),
    [](const auto& info) { return info.param.name; });

TEST(TimeTest, ParseErrorQuotesTheTextAndSaysWhy) {
  auto t = Time::ParseRFC3339("2026-13-02T03:04:05Z");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(),
            "parsing time \"2026-13-02T03:04:05Z\" as RFC 3339: month out of range");
}

// A default Time is not the Unix epoch: it lies 62135596800 seconds before it, so Unix(0) must not
// count as zero.
TEST(TimeTest, ZeroTimeIsYearOneInUTC) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(TimeTest, JSONFormRequiresYearsZeroTo9999InTheTimesOwnZone) {
  std::string out;
  ASSERT_TRUE(Time::Date(0, 1, 1).AppendJSON(out));
  EXPECT_EQ(out, "\"0000-01-01T00:00:00Z\"");

  // 23:00 UTC on the last day that fits; a zone two hours east moves its local date into year
  // 10000.
  const Time late = Time::Date(9999, 12, 31, 23);
  out.clear();
  ASSERT_TRUE(late.AppendJSON(out));
  // The same instant as above, which was accepted in UTC, so the refusal depends on the zone
  // alone.
  auto r = late.In(2 * 3600).AppendJSON(out);  // 10000-01-01 01:00 in its zone
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Time.MarshalJSON: year outside of range [0,9999]");
  // The day just before 0000-01-01.
  EXPECT_FALSE(Time::Date(-1, 12, 31).AppendJSON(out));
  EXPECT_FALSE(Time::Date(10000, 1, 1).AppendJSON(out));
  // The other forms write any year.
  EXPECT_EQ(Time::Date(10000, 1, 1).FormatRFC3339(), "10000-01-01T00:00:00Z");
  // The sign comes before the four padded digits and does not count towards them.
  EXPECT_EQ(Time::Date(-1, 1, 1).FormatRFC3339(), "-0001-01-01T00:00:00Z");
}

TEST(TimeTest, FormatRFC3339DropsTheFraction) {
  auto t = Time::ParseRFC3339("2026-01-02T03:04:05.999-07:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->FormatRFC3339(), "2026-01-02T03:04:05-07:00");
  // Seven hours behind UTC, so the UTC reading is seven hours later.
  EXPECT_EQ(t->UTC().FormatRFC3339(), "2026-01-02T10:04:05Z");
}

TEST(TimeTest, UnixNormalisesNanoseconds) {
  // One nanosecond before the epoch borrows a whole second and leaves 999999999 ns.
  EXPECT_EQ(Time::Unix(0, -1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  // 2.5 seconds of nanoseconds carry 2 into the seconds: 1 + 2 = 3, with 500000000 left.
  EXPECT_EQ(Time::Unix(1, 2'500'000'000).FormatRFC3339Nano(), "1970-01-01T00:00:03.5Z");
  EXPECT_EQ(Time::Date(2026, 13, 1).FormatRFC3339(), "2027-01-01T00:00:00Z");
  // Day 0 is the day before March 1, in a year that is not a leap year.
  EXPECT_EQ(Time::Date(2026, 3, 0).FormatRFC3339(), "2026-02-28T00:00:00Z");
}

TEST(TimeTest, ArithmeticAndComparisonWorkOnInstants) {
  const Time a = Time::Unix(100, 900'000'000);
  // 900 ms + 200 ms is 1100 ms, so one second is carried and 100 ms remain. Subtracting the same
  // amount below needs the borrow in the other direction.
  const Time b = a + 200ms;
  EXPECT_EQ(b.UnixSeconds(), 101);
  EXPECT_EQ(b.Nanosecond(), 100'000'000);
  EXPECT_EQ(b - a, 200ms);
  EXPECT_EQ(a - b, -200ms);
  EXPECT_EQ(b - 200ms, a);
  EXPECT_LT(a, b);
  // The zone plays no part in comparisons, but it is kept.
  const Time shifted = a.In(3600);
  EXPECT_EQ(shifted, a);
  // The instant is 00:01:40 UTC, which is 01:01:40 one hour east.
  EXPECT_EQ(shifted.Hour(), 1);
  EXPECT_EQ(shifted.Offset(), 3600);
  Time c = a;
  c += -1s;
  EXPECT_EQ(c.UnixSeconds(), 99);
  // The span of 9998 years does not fit a 64-bit nanosecond count, so the result saturates at the
  // negative end.
  EXPECT_EQ(Time::Date(1, 1, 1) - Time::Date(9999, 1, 1), std::chrono::nanoseconds::min());
}

TEST(TimeTest, ConvertsToAndFromSystemClock) {
  const auto now = std::chrono::system_clock::now();
  const Time t = Time::FromSysTime(now);
  EXPECT_EQ(t.ToSysTime(), now);
  EXPECT_TRUE(t.IsUTC());
  const Time before = Time::Now();
  // Not a strict comparison, because two readings of the clock may be equal.
  EXPECT_LE(before, Time::Now());
  // The nanoseconds count forward even before the epoch: second -1 plus 5 ns is -999999995 ns.
  EXPECT_EQ(Time::Unix(-1, 5).ToSysTime().time_since_epoch(), -1s + 5ns);
}

}  // namespace
}  // namespace varnolt
