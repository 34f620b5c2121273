// LogLevel, the severity that every logger name is set to, and its parser.
#pragma once

#include <string_view>

#include "varnolt/base/error.hpp"
#include "varnolt/log/entry.hpp"

namespace varnolt::log {

// debug -1, info 0, warn 1, error 2, dpanic 3, panic 4, fatal 5.
using LogLevel = Level;

inline constexpr LogLevel LevelDebug = Level::Debug;
inline constexpr LogLevel LevelError = Level::Error;

// "debug" ... "fatal" in any mixture of cases; the empty text is info.
// Fails with "unrecognized level: %q".
[[nodiscard]] Result<LogLevel> LevelFromString(std::string_view level);

}  // namespace varnolt::log
