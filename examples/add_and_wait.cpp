// Pins a CID and waits until the service has it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "varnolt/client.hpp"

// Takes one CID from the command line, hands it to the pinning service and polls the resulting
// request by its id until it ends as pinned or failed. The exit status tells the outcome: 0 for
// pinned, 1 for a failed pin or call, 2 for bad usage or a bad CID, 3 when the polls run out
// first.
int main(int argc, char** argv) {
  using namespace varnolt;
  if (argc != 2 || std::getenv("PS_URL") == nullptr || std::getenv("PS_KEY") == nullptr) {
    std::fprintf(stderr, "usage: PS_URL=... PS_KEY=... add_and_wait CID\n");
    return 2;
  }
  StartUp();
  auto cid = cid::Parse(argv[1]);
  if (!cid) {
    std::fprintf(stderr, "%s\n", cid.error().Text().c_str());
    return 2;
  }
  // Status queries are retried after connection failures, 429 and 5xx.
  ClientOptions options;
  options.Retries = 3;
  options.RequestTimeout = std::chrono::seconds(30);
  const Client client = NewClientWithOptions(std::getenv("PS_URL"), std::getenv("PS_KEY"), options);

  const Context ctx = Background();
  auto pin = client.Add(ctx, *cid, {PinOpts.WithName("example")});
  if (!pin) {
    std::fprintf(stderr, "add: %s\n", pin.error().Text().c_str());
    return 1;
  }
  const std::string id = (*pin)->GetRequestId();
  // 120 rounds with a 500 ms pause after each make about 60 seconds of waiting, plus the time the
  // queries take.
  for (int i = 0; i < 120; ++i) {
    auto st = client.GetStatusByID(ctx, id);
    if (!st) {
      std::fprintf(stderr, "status: %s\n", st.error().Text().c_str());
      return 1;
    }
    const Status s = (*st)->GetStatus();
    if (s == StatusPinned || s == StatusFailed) {
      std::printf("%s %s\n", id.c_str(), s.Text().c_str());
      return s == StatusPinned ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::fprintf(stderr, "%s: still not pinned\n", id.c_str());
  return 3;
}
