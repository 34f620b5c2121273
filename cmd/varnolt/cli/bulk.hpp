// What the bulk commands (add --from, export, import, copy) share: the one
// progress line they paint on a terminal from the bulk engine's tick.
#pragma once

#include <cstddef>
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

  void Paint(std::size_t ok, std::size_t bad, std::size_t skipped = 0);
  // Takes the line away, before other output goes to the terminal.
  void Clear();

 private:
  std::string verb_;
  std::size_t total_;
  bool show_;
  bool painted_ = false;
};

}  // namespace varnolt::cli
