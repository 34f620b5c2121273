// The process log: entries on standard error, each prefixed with the local
// date and time ("2026/01/02 03:04:05 "). Used for the transport's debug
// dumps and the multiaddress fault guard; the structured loggers live in
// varnolt/log.
#pragma once

#include <string_view>

namespace varnolt {

// Writes one entry; a newline is added unless the text ends with one. Whole
// entries are written by one call, so entries of several threads never mix.
void ProcessLog(std::string_view text);

}  // namespace varnolt
