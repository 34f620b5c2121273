// What the bulk commands (add --from, export, import, copy) share: the one
// progress line they paint on a terminal from the bulk engine's tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace varnolt::cli {

class Progress {
 public:
  // `total` zero for a count without a bar; nothing is painted unless
  // `show`.
  Progress(std::string verb, std::size_t total, bool show)
      : verb_(std::move(verb)), total_(total), show_(show) {}
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The counts so far, with the rate of the last few seconds and, where
  // the share of the work done is known (`fraction`, 0 to 1; the counts
  // over the total otherwise), a bar and the time left.
  void Paint(std::size_t ok, std::size_t bad, std::size_t skipped = 0, double fraction = -1);
  // Takes the line away, before other output goes to the terminal.
  void Clear();

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::size_t ended;
    double fraction;
  };

  std::string verb_;
  std::size_t total_;
  bool show_;
  bool painted_ = false;
  std::chrono::steady_clock::time_point start_;
  std::deque<Sample> samples_;
};

}  // namespace varnolt::cli
