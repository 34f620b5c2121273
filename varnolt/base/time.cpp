/*
 * Converts between calendar text and an instant held as whole Unix seconds plus nanoseconds, with
 * a zone offset used only for display. Parsing and date construction turn calendar fields into a
 * day count and then into seconds; formatting adds the offset, splits the seconds back into fields
 * and writes them through a stack buffer. Both directions rest on floor division, which keeps
 * times before 1970 correct, and on the nanoseconds staying in [0, 1e9), which each way of making
 * a Time restores.
 */
#include "varnolt/base/time.hpp"

#include <cstring>
#include <limits>

#include "varnolt/base/format.hpp"

namespace varnolt {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds towards negative infinity where C++ division truncates towards zero: second -1 belongs to
// day FloorDiv(-1, 86400) = -1, not to day 0.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// For a positive b the result lies in [0, b): FloorMod(-1, 86400) is 86399, the last second of the
// day before.
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (month 1..12, day 1..31).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2 ? 1 : 0;
  // The calendar repeats every 400 years, or 146097 days; yoe is the year within that cycle, 0 to
  // 399.
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // March is 0 and February is 11.
  const std::int64_t mp = (m + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before month mp: 31 for April (mp 1) and 61 for May
  // (mp 2).
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01, where the cycles start, and 1970-01-01.
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, going through the same March-based cycle.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = FloorDiv(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last day of
  // a cycle, 146096, becomes 146096 - 100 + 4 - 1 = 145999 and so year 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Finds the month from the day: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 /
  // 153 = 1, which is April.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Indexes the table without a check, so `month` must already be in 1..12.
constexpr int DaysIn(int month, std::int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
// The same number as Time::kZeroUnix, confirmed here by the calendar arithmetic.
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);
static_assert(CivilFromDays(DaysFromCivil(2024, 2, 29)).day == 29);

// A time's text, written into a buffer on the stack and appended to its
// string at once: a longest one (a 19-digit year with its sign, nine
// digits of fraction and two zones) takes under 64 bytes.
class TimeText {
 public:
  // No bound is checked, so a longer text form needs a larger buf_.
  void Put(char c) { buf_[n_++] = c; }
  // Two digits of `v` (0..99).
  void Put2(int v) {
    buf_[n_++] = static_cast<char>('0' + v / 10);
    buf_[n_++] = static_cast<char>('0' + v % 10);
  }
  // `v` in decimal with at least `width` digits (a sign before them).
  void PutPadded(std::int64_t v, int width) {
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    // Negating as unsigned also gives the magnitude of the smallest 64-bit value, whose signed
    // negation would overflow.
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // Digits are collected lowest first and written out backwards; the loop runs at least once, so
    // zero still has a digit.
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    while (n < width) digits[n++] = '0';
    if (negative) Put('-');
    while (n > 0) Put(digits[--n]);
  }
  // "." and the fraction without trailing zeros; nothing for zero.
  void PutFraction(std::int32_t nanos) {
    if (nanos == 0) return;
    char digits[9];
    // All nine places are filled, which keeps leading zeros: 1 ns is 000000001.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    // Since `nanos` was not zero, some digit stops the loop. 500000000 leaves n = 1 and gives
    // ".5".
    int n = 9;
    while (digits[n - 1] == '0') --n;
    Put('.');
    std::memcpy(buf_ + n_, digits, static_cast<std::size_t>(n));
    n_ += static_cast<std::size_t>(n);
  }
  // Sign and four digits of the offset in minutes, with a colon between
  // hours and minutes.
  void PutNumericZone(std::int32_t offset, bool colon) {
    // The sign is taken off first because Put2 needs a value of 0..99: -19800 is -330 minutes,
    // written as "-", "05" and "30".
    int zone = offset / 60;
    if (zone < 0) {
      Put('-');
      zone = -zone;
    } else {
      Put('+');
    }
    Put2(zone / 60);
    if (colon) Put(':');
    Put2(zone % 60);
  }
  void AppendTo(std::string& out) const { out.append(buf_, n_); }

 private:
  char buf_[80];
  std::size_t n_ = 0;
};

struct Fields {
  Civil date;
  int hour, min, sec;
};

// Shifts the instant by the offset and splits it as if it were UTC. Second -1 with no offset is
// day -1 and second 86399, so 1969-12-31 23:59:59.
Fields Split(std::int64_t unix_seconds, std::int32_t offset) {
  const std::int64_t local = unix_seconds + offset;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const auto sod = static_cast<int>(FloorMod(local, kSecondsPerDay));
  return {CivilFromDays(days), sod / 3600, sod / 60 % 60, sod % 60};
}

void PutDate(TimeText& out, const Civil& c) {
  out.PutPadded(c.year, 4);
  out.Put('-');
  out.Put2(c.month);
  out.Put('-');
  out.Put2(c.day);
}

void PutClock(TimeText& out, const Fields& f) {
  out.Put2(f.hour);
  out.Put(':');
  out.Put2(f.min);
  out.Put(':');
  out.Put2(f.sec);
}

void PutRFC3339(TimeText& out, const Fields& f, std::int32_t nanos, std::int32_t offset,
                bool fraction) {
  PutDate(out, f.date);
  out.Put('T');
  PutClock(out, f);
  if (fraction) out.PutFraction(nanos);
  // Only the offset counts here, not utc_, so a time parsed with "+00:00" is written back with
  // "Z".
  if (offset == 0) {
    out.Put('Z');
  } else {
    out.PutNumericZone(offset, true);
  }
}

void WriteRFC3339(std::string& out, std::int64_t unix_seconds, std::int32_t nanos,
                  std::int32_t offset, bool fraction) {
  TimeText text;
  PutRFC3339(text, Split(unix_seconds, offset), nanos, offset, fraction);
  text.AppendTo(out);
}

// Digits s[pos, pos+n) as a number, or -1 when one of them is not a digit.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // A range past the end also gives -1, so callers may ask before they know the text is long
  // enough.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  // An `nsec` of -1 takes one from the seconds and leaves 999999999, which keeps nanos_ in the
  // range that comparison and PutFraction rely on.
  t.unix_seconds_ = sec + FloorDiv(nsec, kNanosPerSecond);
  t.nanos_ = static_cast<std::int32_t>(FloorMod(nsec, kNanosPerSecond));
  return t;
}

Time Time::Date(std::int64_t year, int month, int day, int hour, int min, int sec,
                std::int64_t nsec) {
  // Months are counted from 0 for the carry: 13 becomes January of the next year, 0 becomes
  // December of the year before.
  const std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  year += FloorDiv(m0, 12);
  const int m = static_cast<int>(FloorMod(m0, 12)) + 1;
  // The day is added to the first of the month, so days outside the month run over: day 0 of March
  // is the last day of February.
  const std::int64_t days = DaysFromCivil(year, m, 1) + day - 1;
  // Hours and minutes are widened before multiplying, as the product could overflow an int.
  return Unix(days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{min} * 60 + sec,
              nsec);
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return Unix(0, ns.count());
}

std::chrono::system_clock::time_point Time::ToSysTime() const {
  using std::chrono::system_clock;
  const auto d = std::chrono::seconds(unix_seconds_) + std::chrono::nanoseconds(nanos_);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

std::int64_t Time::UnixNano() const noexcept { return unix_seconds_ * kNanosPerSecond + nanos_; }

bool Time::IsZero() const noexcept { return unix_seconds_ == kZeroUnix && nanos_ == 0; }

Time Time::UTC() const {
  Time t = *this;
  t.offset_seconds_ = 0;
  t.utc_ = true;
  return t;
}

Time Time::In(std::int32_t offset_seconds) const {
  Time t = *this;
  t.offset_seconds_ = offset_seconds;
  // Stays false even for offset 0, which makes String print "+0000 +0000" and not "UTC".
  t.utc_ = false;
  return t;
}

std::int64_t Time::Year() const { return Split(unix_seconds_, offset_seconds_).date.year; }
int Time::Month() const { return Split(unix_seconds_, offset_seconds_).date.month; }
int Time::Day() const { return Split(unix_seconds_, offset_seconds_).date.day; }
int Time::Hour() const { return Split(unix_seconds_, offset_seconds_).hour; }
int Time::Minute() const { return Split(unix_seconds_, offset_seconds_).min; }
int Time::Second() const { return Split(unix_seconds_, offset_seconds_).sec; }

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  const std::int64_t ns = d.count();
  t.unix_seconds_ += ns / kNanosPerSecond;
  // Both parts are below one second in size, so the sum lies above -1e9 and below 2e9 and one
  // carry or borrow is enough.
  std::int64_t nanos = nanos_ + ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --t.unix_seconds_;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++t.unix_seconds_;
  }
  t.nanos_ = static_cast<std::int32_t>(nanos);
  return t;
}

std::chrono::nanoseconds Time::operator-(const Time& other) const {
  // Saturates, as a span of more than about 292 years has no nanosecond count.
  using Limits = std::numeric_limits<std::int64_t>;
  std::int64_t secs = 0;
  std::int64_t ns = 0;
  if (__builtin_sub_overflow(unix_seconds_, other.unix_seconds_, &secs) ||
      __builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, std::int64_t{nanos_} - other.nanos_, &ns)) {
    // The wrapped numbers say nothing about the sign, so comparing the two times picks the end to
    // saturate at.
    return std::chrono::nanoseconds(*this < other ? Limits::min() : Limits::max());
  }
  return std::chrono::nanoseconds(ns);
}

std::string Time::FormatRFC3339() const {
  std::string out;
  AppendRFC3339(out);
  return out;
}

void Time::AppendRFC3339(std::string& out) const {
  WriteRFC3339(out, unix_seconds_, nanos_, offset_seconds_, false);
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  AppendRFC3339Nano(out);
  return out;
}

void Time::AppendRFC3339Nano(std::string& out) const {
  WriteRFC3339(out, unix_seconds_, nanos_, offset_seconds_, true);
}

std::string Time::String() const {
  TimeText text;
  const Fields f = Split(unix_seconds_, offset_seconds_);
  PutDate(text, f.date);
  text.Put(' ');
  PutClock(text, f);
  text.PutFraction(nanos_);
  text.Put(' ');
  text.PutNumericZone(offset_seconds_, false);
  text.Put(' ');
  if (utc_) {
    for (char c : {'U', 'T', 'C'}) text.Put(c);
  } else {
    text.PutNumericZone(offset_seconds_, false);
  }
  std::string out;
  text.AppendTo(out);
  return out;
}

Result<void> Time::AppendJSON(std::string& out) const {
  const Fields f = Split(unix_seconds_, offset_seconds_);
  // The year is the one in the time's own zone, since that is what gets written. The check comes
  // before any output, so `out` is unchanged on failure.
  if (f.date.year < 0 || f.date.year > 9999) {
    return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  TimeText text;
  text.Put('"');
  PutRFC3339(text, f, nanos_, offset_seconds_, true);
  text.Put('"');
  text.AppendTo(out);
  return {};
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) -> Result<Time> {
    return Fail(Sprintf("parsing time %q as RFC 3339: %s", s, why));
  };
  // 2006-01-02T15:04:05
  const int year = Digits(s, 0, 4);
  // The size is tested before the separator is indexed; the following fields do the same.
  if (year < 0 || s.size() < 5 || s[4] != '-') return fail("bad year");
  const int month = Digits(s, 5, 2);
  if (month < 0 || s.size() < 8 || s[7] != '-') return fail("bad month");
  const int day = Digits(s, 8, 2);
  if (day < 0 || s.size() < 11 || s[10] != 'T') return fail("bad day or no \"T\" after it");
  const int hour = Digits(s, 11, 2);
  if (hour < 0 || s.size() < 14 || s[13] != ':') return fail("bad hour");
  const int min = Digits(s, 14, 2);
  if (min < 0 || s.size() < 17 || s[16] != ':') return fail("bad minute");
  const int sec = Digits(s, 17, 2);
  if (sec < 0) return fail("bad second");
  // The month is checked before the day because DaysIn uses it as an index.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (min > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");

  // The fixed part "2006-01-02T15:04:05" is 19 characters long.
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond: dropped, not rounded.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail("no digits after the decimal point");
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight multiplications make it
    // 500000000.
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }

  // Reads the fields as if they were UTC; a numeric offset is taken off at the end.
  Time t = Date(year, month, day, hour, min, sec, nanos);
  if (pos < s.size() && s[pos] == 'Z') {
    if (pos + 1 != s.size()) return fail("extra text after the time");
    return t;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
    return fail("no zone: \"Z\" or an offset \"+hh:mm\" expected");
  }
  const int zh = Digits(s, pos + 1, 2);
  const int zm = Digits(s, pos + 4, 2);
  // Minutes that were read prove the text reaches past pos + 3, so the colon is looked at last.
  if (zh < 0 || zm < 0 || s[pos + 3] != ':') return fail("bad zone offset");
  if (pos + 6 != s.size()) return fail("extra text after the time");
  if (zh > 23) return fail("timezone hour out of range");
  if (zm > 59) return fail("timezone minute out of range");
  std::int32_t offset = zh * 3600 + zm * 60;
  if (s[pos] == '-') offset = -offset;
  // 03:04:05+02:00 is 01:04:05 in UTC, hence the subtraction. In then records the offset without
  // moving the instant.
  t.unix_seconds_ -= offset;
  return t.In(offset);
}

}  // namespace varnolt
