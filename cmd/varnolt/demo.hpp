// The demonstration sequence: list, pin one fixed CID under the name "p2p",
// poll its status until it is pinned, delete it, listing after each step.
#pragma once

#include <string_view>

#include "varnolt/base/context.hpp"
#include "varnolt/client.hpp"

namespace varnolt::cmd {

// Ends the program early: cancels the entry's context, writes `message` to
// standard error and exits with status 2. The entry defines it.
[[noreturn]] void stop(std::string_view message);

void listPins(const Context& ctx, const Client& c);
// Writes every line on standard output; may stop the program.
void run(const Context& ctx, const Client& c);

}  // namespace varnolt::cmd
