#include "cmd/varnolt/cli/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace varnolt::cli {

namespace {

// The handler only writes a byte; the watcher thread cancels, which takes
// locks a handler must not.
std::atomic<bool> interrupted{false};
int wake_fds[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  // A second Ctrl-C does not wait for the clean stop.
  if (interrupted.exchange(true)) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  const char b = 1;
  [[maybe_unused]] auto n = ::write(wake_fds[1], &b, 1);
}

}  // namespace

Interrupt::Interrupt(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (wake_fds[0] < 0 && ::pipe2(wake_fds, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([fd = wake_fds[0], cancel = cancel_] {
    char b = 0;
    while (::read(fd, &b, 1) < 0) {
    }
    if (b == 1) cancel();
  }).detach();
}

Interrupt::~Interrupt() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Lets the watcher go without cancelling.
  const char b = 0;
  if (!interrupted.load()) [[maybe_unused]]
    auto n = ::write(wake_fds[1], &b, 1);
  cancel_();
}

bool Interrupt::Interrupted() const { return interrupted.load(); }

}  // namespace varnolt::cli
