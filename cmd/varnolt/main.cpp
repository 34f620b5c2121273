// varnolt: runs the demonstration against the pinning service named by
// PS_URL, with the API key PS_KEY.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/varnolt/cli/cli.hpp"
#include "cmd/varnolt/demo.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/client.hpp"
#include "varnolt/log/log.hpp"

namespace varnolt::cmd {
namespace {

// The cancel operation of the entry's context, run on every way out.
CancelFunc& pendingCancel() {
  static CancelFunc cancel;
  return cancel;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNOLT_ORDINARY_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNOLT_ORDINARY_EXIT 1
#endif
#endif

// A command's way out once it is done: what it wrote is flushed, and the
// process ends without the libraries' clean-ups, which change nothing
// outside it (OpenSSL's alone was about 3% of a status command's
// instructions). The log writes straight to its descriptors, and every
// file the commands write is closed before they return. Sanitizer builds
// take the ordinary way, where their checks at exit (leaks) run.
int finish(int status) {
#ifndef VARNOLT_ORDINARY_EXIT
  std::fflush(nullptr);
  std::_Exit(status);
#endif
  return status;
}

}  // namespace

void stop(std::string_view message) {
  if (auto& cancel = pendingCancel()) cancel();
  Stop(message);
}

}  // namespace varnolt::cmd

int main(int argc, char** argv) {
  using namespace varnolt;
  InstallPanicHandler();
  // With arguments it is the everyday command line; without, the
  // demonstration.
  if (argc > 1) {
    // Only the logging setup from the environment comes first, as it does
    // for the demonstration; the codec and protocol tables and the rest of
    // StartUp are built on first use, so that a command that never needs
    // them (cid, the help) does not build them at all.
    log::Init();
    return cmd::finish(RunCli(argc, argv));
  }
  StartUp();

  auto [ctx, cancel] = WithCancel(Background());
  cmd::pendingCancel() = cancel;

  // Present but empty counts as present.
  const char* url = std::getenv("PS_URL");
  if (url == nullptr) cmd::stop("No Pinning Service URL found");
  const char* key = std::getenv("PS_KEY");
  if (key == nullptr) cmd::stop("No Pinning Service API Key found");

  const Client c = NewClient(url, key);
  cmd::run(ctx, c);
  cancel();
  return 0;
}
