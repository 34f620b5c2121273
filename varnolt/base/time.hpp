// Points in time with nanosecond precision that remember their zone offset,
// with the RFC 3339 forms the wire uses and the default text form that
// pin statuses print ("2026-01-02 03:04:05.5 +0000 UTC").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt {

class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC, what an absent time reads as.
  constexpr Time() = default;

  // The current time, in UTC.
  static Time Now();
  // `sec` seconds and `nsec` nanoseconds after 1970-01-01 UTC; `nsec` may
  // lie outside [0, 1e9) and is carried into the seconds.
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  // The time of a calendar date and clock reading in UTC; out-of-range
  // fields are normalised (month 13 is January of the next year).
  static Time Date(std::int64_t year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                   std::int64_t nsec = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  // RFC 3339: "2006-01-02T15:04:05Z", upper-case "T" and "Z", a fraction
  // of any length after the seconds (digits past the ninth are dropped),
  // any offset "+hh:mm" / "-hh:mm" with hh < 24 and mm < 60. "Z" gives a
  // time in UTC; a numeric offset, even +00:00, a zone with no name.
  [[nodiscard]] static Result<Time> ParseRFC3339(std::string_view text);

  std::chrono::system_clock::time_point ToSysTime() const;

  std::int64_t UnixSeconds() const noexcept { return unix_seconds_; }
  // Nanoseconds within the second, [0, 1e9).
  std::int32_t Nanosecond() const noexcept { return nanos_; }
  std::int64_t UnixNano() const noexcept;
  // Seconds east of UTC of the time's zone.
  std::int32_t Offset() const noexcept { return offset_seconds_; }
  // Whether the zone is UTC itself (named "UTC"), as opposed to a numeric
  // offset with no name.
  bool IsUTC() const noexcept { return utc_; }
  bool IsZero() const noexcept;

  // The same instant in UTC, or in a zone with no name `offset` seconds
  // east of UTC.
  Time UTC() const;
  Time In(std::int32_t offset_seconds) const;

  // Calendar fields in the time's own zone.
  std::int64_t Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;

  Time Add(std::chrono::nanoseconds d) const;
  Time& operator+=(std::chrono::nanoseconds d) { return *this = Add(d); }
  Time operator+(std::chrono::nanoseconds d) const { return Add(d); }
  Time operator-(std::chrono::nanoseconds d) const { return Add(-d); }
  // The duration from `other` to this time.
  std::chrono::nanoseconds operator-(const Time& other) const;

  // Times compare as instants: the zone plays no part.
  bool operator==(const Time& other) const noexcept {
    return unix_seconds_ == other.unix_seconds_ && nanos_ == other.nanos_;
  }
  std::strong_ordering operator<=>(const Time& other) const noexcept {
    if (auto c = unix_seconds_ <=> other.unix_seconds_; c != 0) return c;
    return nanos_ <=> other.nanos_;
  }

  // "2006-01-02T15:04:05Z07:00" in the time's own zone, no fraction.
  std::string FormatRFC3339() const;
  void AppendRFC3339(std::string& out) const;
  // As FormatRFC3339 with "." and up to nine fraction digits, trailing
  // zeros dropped (none at all when the fraction is zero).
  std::string FormatRFC3339Nano() const;
  void AppendRFC3339Nano(std::string& out) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST": fraction as above, the
  // numeric offset, then the zone's name, or the numeric offset again for
  // a zone with no name.
  std::string String() const;

  // The RFC 3339 form with fraction as one JSON string (quotes included);
  // fails for a year outside 0 to 9999, which RFC 3339 cannot write.
  [[nodiscard]] Result<void> AppendJSON(std::string& out) const;

 private:
  // Seconds of 0001-01-01T00:00:00Z since the Unix epoch.
  static constexpr std::int64_t kZeroUnix = -62135596800;

  std::int64_t unix_seconds_ = kZeroUnix;
  std::int32_t nanos_ = 0;
  std::int32_t offset_seconds_ = 0;
  bool utc_ = true;
};

}  // namespace varnolt
