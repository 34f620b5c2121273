// varnolt doctor: a bounded probe of the current service with the user's
// key. It adds pins of its own only (CIDs that hold their content, so that
// no service has to fetch anything), removes every one of them before it
// ends, and tells check by check where the service keeps to the API, where
// it bends it, and what varnolt does about each.
#pragma once

#include "cmd/varnolt/cli/common.hpp"

namespace varnolt::cli {

struct DoctorFlags {
  // Seconds the probe may take, rate limits waited out included; the
  // removal of its pins gets a bound of its own after it.
  double timeout = 300;
};

// Exit status: 0 when the service keeps to the API (warnings allowed), 1
// when a check failed, 3 when the time ran out first, 4 when the service
// refused the key, 130 after Ctrl-C (its pins removed all the same).
int RunDoctor(const Global& g, const DoctorFlags& f);

}  // namespace varnolt::cli
