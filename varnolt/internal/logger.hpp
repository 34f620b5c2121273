// The client layer's logger, shared by the client and its views (which log
// the delegates that do not parse). Internal: not installed.
#pragma once

#include "varnolt/log/log.hpp"

namespace varnolt {

// The client layer's logger "varnolt", obtained on first use (StartUp
// obtains it last).
inline const log::EventLogger& clientLogger() {
  static const log::EventLogger logger = log::Logger("varnolt");
  return logger;
}

}  // namespace varnolt
