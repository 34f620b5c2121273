// Pins a CID and waits until the service has it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "varnolt/client.hpp"
#include "varnolt/wait.hpp"

// Takes one CID through parsing, adding and waiting, each step ending the program if it fails. The
// exit status tells the outcomes apart: 0 pinned, 2 bad usage or CID, 3 still unpinned when time
// ran out, 1 otherwise.
int main(int argc, char** argv) {
  using namespace varnolt;
  // Checking both variables here is what lets them be passed on below without a null test.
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

  // Runs under Background(), so the minute set below covers only the waiting.
  auto pin = client.Add(Background(), *cid, {PinOpts.WithName("example")});
  if (!pin) {
    std::fprintf(stderr, "add: %s\n", pin.error().Text().c_str());
    return 1;
  }
  const std::string id = (*pin)->GetRequestId();
  // A minute at most, asking less often as it goes.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  const WaitResult waited = WaitPinned(client, ctx, std::vector<PinStatusView>{*pin});
  cancel();
  const PinWait& w = waited.Pins.front();
  if (!w.Ended() && waited.Err->Is(ErrDeadlineExceeded())) {
    std::fprintf(stderr, "%s: still not pinned\n", id.c_str());
    return 3;
  }
  if (!w.Ended() || w.Err) {
    // The pin's own error goes first; the wait's is used only without one.
    std::fprintf(stderr, "status: %s\n", (w.Err ? *w.Err : *waited.Err).Text().c_str());
    return 1;
  }
  const Status s = w.Last->GetStatus();
  std::printf("%s %s\n", id.c_str(), s.Text().c_str());
  // A wait can end in another status, which is printed but exits with 1.
  return s == StatusPinned ? 0 : 1;
}
