// Making a log file's path absolute against the working directory.
#pragma once

#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::log {

// The absolute, cleaned form of `p`; fails only when the working directory
// cannot be determined.
Result<std::string> normalizePath(std::string_view p);

// The shortest path lexically equal to `p`: repeated slashes, "." parts and
// ".." parts after a name are removed; "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace varnolt::log
