// Encoders turn an entry and its fields into one line of bytes: the console
// layout (tab-separated time, level, name, caller and message, then the
// fields as one JSON object) or one JSON object per line.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "varnolt/log/entry.hpp"

namespace varnolt::log {

enum class LevelStyle : std::uint8_t {
  Lowercase,     // "error"
  Capital,       // "ERROR"
  CapitalColor,  // "\x1b[31mERROR\x1b[0m"
};

// Keys and forms of what an encoder writes. An empty key leaves that part
// out. Times are ISO 8601 with milliseconds in local time, durations are
// seconds as a decimal fraction, callers are "dir/file.cpp:line", logger
// names are written whole.
struct EncoderConfig {
  std::string message_key = "msg";
  std::string level_key = "level";
  std::string time_key = "ts";
  std::string name_key = "logger";
  std::string caller_key = "caller";
  std::string function_key;  // the calling function's name; empty: not written
  std::string stacktrace_key = "stacktrace";
  std::string line_ending = "\n";
  LevelStyle level_style = LevelStyle::Lowercase;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // A copy that carries the same context fields.
  virtual std::unique_ptr<Encoder> Clone() const = 0;
  // Adds fields that every later entry of this encoder carries.
  virtual void AddFields(std::span<const Field> fields) = 0;
  // Appends the entry's whole line, line ending included, to `out`.
  virtual void EncodeEntry(const Entry& entry, std::span<const Field> fields,
                           std::string& out) const = 0;
};

std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig config);
std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig config);

// "2026-01-02T03:04:05.678+0100", or with "Z" when the local zone is UTC.
void AppendISO8601(std::string& out, std::chrono::system_clock::time_point time);
// The level word in the given style.
void AppendLevel(std::string& out, Level level, LevelStyle style);
// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace varnolt::log
