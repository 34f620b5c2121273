/*
 * Ends the process with a message on standard error and status 2, either on request or when an
 * uncaught exception reaches the terminate handler.
 */
#include "varnolt/base/stop.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace varnolt {

void Stop(std::string_view message) {
  // std::_Exit flushes no stdio buffers, so pending output is written out first.
  std::fflush(stdout);
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

void InstallPanicHandler() {
  std::set_terminate([] {
    std::string message = "panic: unknown exception";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = std::string("panic: ") + ex.what();
      } catch (...) {
      }
    } else {
      // No exception is active, as when a joinable std::thread is destroyed.
      message = "panic: terminate called";
    }
    Stop(message);
  });
}

}  // namespace varnolt
