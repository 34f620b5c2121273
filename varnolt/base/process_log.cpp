/*
 * Writes a text to standard error as one entry, with a local time stamp before it and a newline
 * added if it lacks one.
 */
#include "varnolt/base/internal/process_log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace varnolt {

void ProcessLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string entry;
  entry.reserve(n + text.size() + 1);
  entry.append(stamp, n).append(text);
  if (entry.back() != '\n') entry.push_back('\n');
  // One write(2) per entry keeps concurrent entries whole.
  std::size_t done = 0;
  while (done < entry.size()) {
    ssize_t w = ::write(STDERR_FILENO, entry.data() + done, entry.size() - done);
    // A short write goes on from `done`; an error drops the rest, without a report to the caller.
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace varnolt
