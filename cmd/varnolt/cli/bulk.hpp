// What the bulk commands (add --from, export, import, copy) share: the one
// progress line they paint on a terminal from the bulk engine's tick, and
// the one front end of the three that add (add --from, import, copy): each
// line's report, --json, the summary and the exit status.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "cmd/varnolt/cli/transfer.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/client.hpp"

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

// One line of a bulk command's report on standard error, "what: why", with
// every quoted text and every unbroken run longer than 80 bytes cut to its
// first 80 and its size, and the whole at 1 KiB: a bad line may hold
// megabytes, and a message may quote it. With --json it is an error object
// whose "input" is `input` (the CID, or the line), cut alike.
void ReportShortened(std::string_view what, std::string_view why,
                     std::optional<std::string_view> input = std::nullopt);

// A pin a bulk command sends, and how its reports name it.
struct BulkItem {
  std::size_t line = 0;  // its line of the input, for add --from's records
  std::string label;     // "line 12", or the source's request id
  std::string input;     // the line as read, for add --from's records
  BulkAdd add;
  std::string key;  // HeldPins::Key, for ExistingSkipper
};

// What add --from, import and copy tell as they go and at their end, from
// the source's thread and the engine's alike. The two ways of counting
// name the summary's form:
// - kLines (add --from): every line read is counted, "added 3 of 4; 1
//   failed, 0 invalid lines"; a line that does not check is said with its
//   text (`line 4: "x": why`), a failed add with the reason Explained;
//   with --json both are records on standard output ({"line", "input",
//   "error", ...}) among the pins added, which are written there too.
// - kHeld (import, copy): what the target held is counted, "import: added
//   3, already there 1, failed 0"; reports are shortened (ReportShortened),
//   errors objects of their own with --json.
// Both end with what was abandoned in flight, not sent, refused by a rate
// limit and sent again, and exit 1 when anything failed or did not check, 4
// when the service refused the key, 130 after Ctrl-C.
class BulkFront {
 public:
  enum class Counting { kLines, kHeld };
  struct Options {
    Counting counting = Counting::kHeld;
    std::string verb;       // "import", "copy"; the summary's and a stop's prefix
    bool rows = false;      // the pins added go to standard output as the flags ask
    bool keep_ids = false;  // the request ids of the pins added are kept (add --wait)
    bool skips = false;     // kLines: the lines the service held are counted (--skip-existing)
  };
  BulkFront(const Global& g, Options o, Interrupt& stop);
  BulkFront(const BulkFront&) = delete;
  BulkFront& operator=(const BulkFront&) = delete;

  // What the source says of an input it does not send: one that does not
  // check (`input` empty when it is not to be shown), one the target holds
  // (the same pin, or its CID otherwise: `why` says how), a remark that
  // does not fail it.
  void Invalid(std::size_t line, std::string_view label, std::string_view input,
               std::string_view why);
  void There();
  void Differing(std::string_view label, const cid::Cid& cid, std::string_view why);
  void Note(std::string_view label, std::string_view input, std::string_view text);
  // Inputs that the stop kept from being read into the run (the rest of a
  // file), counted as not sent.
  void NotSent(std::size_t n);

  // Sends what `next` gives through `adder`, reporting each outcome and
  // painting the progress line on a terminal; `fraction` tells how far the
  // input has come (0 to 1), where it can.
  BulkStats Send(BulkAdder& adder, const std::function<std::optional<BulkItem>()>& next,
                 const std::function<double()>& fraction = {});

  // The summary on standard error and the exit status, `status` (the
  // input's or the listing's own) combined in. `unread` ends the summary of
  // an input not read to its end ("; the lines after line 9 were not
  // read").
  int Finish(const BulkStats& stats, int status, std::string_view unread = {});
  // The summary of a run that only says what it would add (copy
  // --dry-run), each of which Would counts.
  void Would();
  int FinishDry(int status);

  const std::vector<std::string>& AddedIds() const { return ids_; }

 private:
  std::string counts(std::size_t failed, const char* added = "added") const;
  std::string differing() const;  // "differing N (...)", or empty
  void writeOut();                // the rows held, under mu_
  void said();                    // before a line on standard error, under mu_

  const Global& g_;
  Options o_;
  Interrupt& stop_;
  Progress bar_;
  const BulkAdder* adder_ = nullptr;
  std::mutex mu_;
  // Under a lock of their own: the source adds to them as the sink takes
  // from them, and the sink's lock is held longer.
  std::mutex flying_mu_;
  std::unordered_map<std::size_t, BulkItem> flying_;
  std::size_t taken_ = 0;
  std::string batch_;  // rows and records not yet written
  bool header_due_ = false;
  std::size_t added_ = 0, there_ = 0, differing_ = 0, failed_ = 0, invalid_ = 0, not_sent_ = 0;
  bool refused_ = false;
  std::vector<std::string> ids_;
};

// What the target holds of pins that a whole listing did not tell: add
// --from --skip-existing, and import and copy where the target's listing
// may have missed pins. The pins go by in batches of up to maxCidFilter, as
// they come, and the CIDs of each are asked of the service in one listing
// (queued, pinning or pinned: a failed pin is worth adding again) before
// any of them is sent. A pin the service holds is counted and left out;
// one whose CID it holds otherwise is reported, unless it is to be added
// all the same. Where a batch's listing may itself have missed pins, those
// it did not show are asked for again in smaller batches. Memory holds one
// batch and its listing.
class ExistingSkipper {
 public:
  // The next pin: waiting for it (`wait`), or only one that has come
  // already; absent at the end, or none having come.
  using Lines = std::function<std::optional<BulkItem>(bool wait)>;
  // What makes a pin the one held, beside its CID and name (HeldPins::Key's
  // parts), and whether one held otherwise is added all the same.
  struct Compared {
    bool meta = true;
    bool origins = false;
    bool add_differing = false;
  };

  ExistingSkipper(const Client& c, const Context& ctx, BulkFront& front, const Compared& compared);

  // The next pin to send of those `lines` gives, absent at their end and
  // once a listing failed (Failure says why; its batch is not sent).
  std::optional<BulkItem> Next(const Lines& lines);

  const std::optional<Error>& Failure() const { return failure_; }
  // Pins checked and not yet taken, which a stopped run did not send.
  std::size_t Left() const { return checked_.size(); }

 private:
  void check(std::vector<BulkItem> batch);

  const Client& c_;
  Context ctx_;
  BulkFront& front_;
  bool add_differing_;
  HeldPins::Listing what_;
  HeldPins held_;
  std::deque<BulkItem> checked_;
  std::optional<Error> failure_;
};

}  // namespace varnolt::cli
