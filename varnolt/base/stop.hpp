// The two ways varnolt gives up. Stop ends the process on purpose: the
// driver's fatal messages, tables that fail to register at start. Panic is
// a broken invariant; it unwinds so that the multiaddress constructors'
// fault guard can turn it into an error value, and ends the process (status
// 2) when nothing catches it, on any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace varnolt {

// Writes `message` and a newline to standard error and exits with status 2.
[[noreturn]] void Stop(std::string_view message);

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Makes an uncaught exception on any thread end the process with
// "panic: <message>" on standard error and exit status 2. The entry calls it
// first thing; calling it again is harmless.
void InstallPanicHandler();

}  // namespace varnolt
