#include "cmd/varnolt/demo.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "varnolt/base/format.hpp"
#include "varnolt/cid/cid.hpp"

namespace varnolt::cmd {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFirstCid =
    "bafybeiayvrj27f65vbecspbnuavehcb3znvnt2strop2rfbczupudoizya";
constexpr std::string_view kSecondCid =
    "bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy";

// One line on standard output, flushed so that a watcher sees the polling
// as it happens even through a pipe.
void line(std::string_view text) {
  std::string out(text);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Text written as it is: the formats carry their own line end.
void write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void listPins(const Context& ctx, const Client& c) {
  line("List all pins");
  const auto listed = c.LsSync(ctx);
  if (listed.err) {
    line(listed.err->Text());
    return;
  }
  for (const auto& p : listed.pins) write(Sprintf("Pin: %v \n", p->String()));
}

void run(const Context& ctx, const Client& c) {
  if (auto first = cid::Parse(kFirstCid); !first) stop(first.error().Text());
  auto second = cid::Parse(kSecondCid);
  if (!second) stop(second.error().Text());

  listPins(ctx, c);

  line("Adding p2p home page");
  std::optional<PinStatusView> ps;
  if (auto added = c.Add(ctx, *second, {PinOpts.WithName("p2p")})) {
    ps = std::move(*added);
    write(Sprintf("PinStatus: %v \n", (*ps)->String()));
  } else {
    line(added.error().Text());
  }

  listPins(ctx, c);

  line("Check on pin status");
  if (!ps) stop("Skipping pin status check because the pin is null");

  const std::string pinID = (*ps)->GetRequestId();
  bool pinned = false;
  while (!pinned) {
    if (auto current = c.GetStatusByID(ctx, pinID)) {
      Status status = (*current)->GetStatus();
      line(status.String());
      pinned = status.Text() == StatusPinned;
    } else {
      line(current.error().Text());
    }
    // The context is never cancelled while the sequence runs, so this is
    // the full half second.
    (void)SleepFor(ctx, 500ms);
  }

  listPins(ctx, c);

  line("Delete pin");
  if (auto deleted = c.DeleteByID(ctx, pinID)) {
    line("Successfully deleted pin");
  } else {
    line(deleted.error().Text());
  }

  listPins(ctx, c);
}

}  // namespace varnolt::cmd
