// varnolt: runs the demonstration against the pinning service named by
// PS_URL, with the API key PS_KEY.
#include <cstdlib>
#include <string_view>

#include "cmd/varnolt/cli/cli.hpp"
#include "cmd/varnolt/demo.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/client.hpp"

namespace varnolt::cmd {
namespace {

// The cancel operation of the entry's context, run on every way out.
CancelFunc& pendingCancel() {
  static CancelFunc cancel;
  return cancel;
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
  StartUp();
  // With arguments it is the everyday command line; without, the
  // demonstration.
  if (argc > 1) return RunCli(argc, argv);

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
