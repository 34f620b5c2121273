/*
 * Builds typed fields and the level and caller texts that the encoders print. Each field function
 * sets a type tag and stores the value in the member belonging to that tag; the encoders' switch
 * reads the same member back, so the two must change together.
 */
#include "varnolt/log/entry.hpp"

#include <charconv>

namespace varnolt::log {

std::string_view LevelWord(Level level, bool capital) {
  static constexpr std::string_view kLower[] = {"debug",  "info",  "warn", "error",
                                                "dpanic", "panic", "fatal"};
  static constexpr std::string_view kUpper[] = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                "DPANIC", "PANIC", "FATAL"};
  // Debug is -1, so the subtraction maps Debug to 0 and Fatal to 6; both tables must keep the
  // enum's order.
  int i = static_cast<int>(level) - static_cast<int>(kMinLevel);
  if (i < 0 || i >= static_cast<int>(std::size(kLower))) {
    // Out-of-range levels have no word; a stable text beats a crash.
    thread_local std::string other;
    // The returned view points into this thread's string and holds only until its next
    // out-of-range call.
    other = Sprintf("Level(%d)", static_cast<int>(level));
    return other;
  }
  return capital ? kUpper[i] : kLower[i];
}

Field String(std::string_view key, std::string_view value) {
  Field f;
  f.key = key;
  f.type = Field::Type::String;
  f.text = value;
  return f;
}

Field Int64(std::string_view key, std::int64_t value) {
  Field f;
  f.key = key;
  f.type = Field::Type::Int64;
  f.integer = value;
  return f;
}

Field Uint64(std::string_view key, std::uint64_t value) {
  Field f;
  f.key = key;
  f.type = Field::Type::Uint64;
  f.integer = static_cast<std::int64_t>(value);
  return f;
}

Field Float64(std::string_view key, double value) {
  Field f;
  f.key = key;
  f.type = Field::Type::Float64;
  f.number = value;
  return f;
}

Field Bool(std::string_view key, bool value) {
  Field f;
  f.key = key;
  f.type = Field::Type::Bool;
  f.integer = value ? 1 : 0;
  return f;
}

Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f;
  f.key = key;
  f.type = Field::Type::Duration;
  f.integer = value.count();
  return f;
}

Field Err(const varnolt::Error& error) { return NamedError("error", error); }

Field NamedError(std::string_view key, const varnolt::Error& error) {
  Field f;
  f.key = key;
  f.type = Field::Type::Error;
  f.error = error;
  return f;
}

void AppendShortCaller(std::string& out, const EntryCaller& caller) {
  if (!caller.defined) {
    out.append("undefined");
    return;
  }
  std::string_view file = caller.location.file_name();
  std::size_t last = file.rfind('/');
  // Keeps the text after the second-last slash: "/src/log/log.cpp" becomes "log/log.cpp", and a
  // name with fewer slashes stays whole. The test for `last > 0` stops `last - 1` from wrapping
  // around.
  if (last != std::string_view::npos && last > 0) {
    std::size_t before = file.rfind('/', last - 1);
    if (before != std::string_view::npos) file.remove_prefix(before + 1);
  }
  out.append(file);
  out.push_back(':');
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, caller.location.line()).ptr;
  out.append(digits, end);
}

}  // namespace varnolt::log
