// Ctrl-C for the bulk commands: the first SIGINT (or SIGTERM) ends the
// command's Context, so that requests in flight are abandoned and the
// summary is still printed; the exit status then says it was interrupted.
// A second one ends the program at once.
#pragma once

#include "varnolt/base/context.hpp"

namespace varnolt::cli {

// The exit status of a command that a signal interrupted (128 + SIGINT).
inline constexpr int kExitInterrupted = 130;

class Interrupt {
 public:
  // Watches for the signals while it lives; `parent` bounds ctx() as well.
  explicit Interrupt(const Context& parent);
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  const Context& ctx() const noexcept { return ctx_; }
  // Whether a signal came.
  bool Interrupted() const;

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace varnolt::cli
