/*
 * Parses a level name by comparing it with the words LevelWord gives, so changing a word there
 * changes both output and parsing.
 */
#include "varnolt/log/levels.hpp"

#include <string>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"

namespace varnolt::log {

namespace {

bool ParseExact(std::string_view text, LogLevel& out) {
  if (text.empty()) {
    out = Level::Info;
    return true;
  }
  for (int l = static_cast<int>(kMinLevel); l <= static_cast<int>(kMaxLevel); ++l) {
    auto level = static_cast<Level>(l);
    if (text == LevelWord(level, false) || text == LevelWord(level, true)) {
      out = level;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<LogLevel> LevelFromString(std::string_view level) {
  LogLevel out = Level::Info;
  if (ParseExact(level, out)) return out;
  // Mixed case such as "Warn" fails the exact pass and matches here as "warn".
  if (ParseExact(ascii::ToLower(level), out)) return out;
  return Fail(Sprintf("unrecognized level: %q", level));
}

}  // namespace varnolt::log
