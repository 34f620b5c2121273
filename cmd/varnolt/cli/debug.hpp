// --debug (or VARNOLT_DEBUG): a trace of each HTTP exchange on standard
// error, for seeing what the command line and the service said to each
// other.
#pragma once

#include <string>

#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/client.hpp"

namespace varnolt::cli {

// The trace function for the client of `g`, or an empty one when neither
// --debug nor VARNOLT_DEBUG asks for it. Each exchange goes out as one
// block of lines: the method and URL, the request's headers ("> "), the
// status, the time taken and the reply's headers ("< "), and the body
// sizes; the bodies themselves with --debug=body. The URL's password, the
// Authorization value and the key itself wherever it shows are masked
// (Masked).
HttpTraceFunc DebugTrace(const Global& g);
// One line "varnolt: debug: <text>" (Masked) on standard error when
// --debug or VARNOLT_DEBUG asks for a trace: what the command chose before
// its first exchange (the service and the key's source).
void DebugNote(const Global& g, std::string_view text);

}  // namespace varnolt::cli
