// add --from: many CIDs at once, one a line with an optional name after a
// blank, read, sent and reported as the lines come: memory holds the lines
// in flight, not the input. Every line read ends added, reported, or
// counted as not sent.
#include "cmd/varnolt/cli/bulk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "cmd/varnolt/cli/transfer.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// "39 s", "3 min 5 s", "2 h 4 min".
std::string durationText(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s < 60) return Sprintf("%d s", s);
  if (s < 3600) return Sprintf("%d min %d s", s / 60, s % 60);
  return Sprintf("%d h %d min", s / 3600, s % 3600 / 60);
}

}  // namespace

// --- the progress line ---------------------------------------------------------

void Progress::Paint(std::size_t ok, std::size_t bad, std::size_t skipped, double fraction) {
  if (!show_) return;
  const auto now = Clock::now();
  const std::size_t ended = ok + bad + skipped;
  // The rate over the last few seconds: what the pace is now, not on
  // average since the start.
  samples_.push_back(Sample{now, ended, fraction});
  while (samples_.size() > 2 && now - samples_[1].at >= std::chrono::seconds(5)) {
    samples_.pop_front();
  }
  const Sample& then = samples_.front();
  const double span = std::chrono::duration<double>(now - then.at).count();
  std::string line = "\r";
  if (fraction < 0 && total_ != 0) fraction = static_cast<double>(ended) / total_;
  if (fraction >= 0) {
    constexpr std::size_t kWidth = 30;
    const auto filled = std::min(kWidth, static_cast<std::size_t>(fraction * kWidth));
    line.append("[").append(filled, '#').append(kWidth - filled, '.').append("] ");
  }
  if (total_ != 0) {
    line.append(Sprintf("%d/%d %s", ok, total_, verb_));
  } else {
    line.append(Sprintf("%d %s", ok, verb_));
  }
  if (skipped != 0) line.append(Sprintf(", %d already there", skipped));
  line.append(Sprintf(", %d failed", bad));
  if (span >= 0.5) {
    const double rate = static_cast<double>(ended - then.ended) / span;
    line.append(rate >= 10 ? Sprintf(", %.0f/s", rate) : Sprintf(", %.1f/s", rate));
    if (fraction > 0 && fraction < 1 && then.fraction >= 0 && fraction > then.fraction) {
      const double left = (1 - fraction) * span / (fraction - then.fraction);
      line.append(", ").append(durationText(left)).append(" left");
    }
  }
  // What the line painted before, cleared to its end.
  line.append("\033[K");
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  painted_ = true;
}

void Progress::Clear() {
  if (!painted_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  painted_ = false;
}

namespace {

// How much of a quoted text a message shows.
constexpr std::size_t kShown = 80;

// Where the first kShown bytes of `text` end, never inside a rune or, for
// a quoted text, an escape; npos when it is no longer than that.
std::size_t shownEnd(std::string_view text, bool quoted) {
  if (text.size() <= kShown) return std::string_view::npos;
  std::size_t j = 0;
  for (;;) {
    std::size_t step = 1;
    if (quoted && text[j] == '\\' && j + 1 < text.size()) {
      const char e = text[j + 1];
      step = e == 'x' ? 4 : e == 'u' ? 6 : e == 'U' ? 10 : 2;
    } else if (static_cast<unsigned char>(text[j]) >= 0x80) {
      step = std::max<std::size_t>(1, utf8::Decode(text.substr(j)).size);
    }
    if (j + step > kShown) return j;
    j += step;
  }
}

// `text` cut to its first kShown bytes and "..." and its size, when longer.
void appendShown(std::string& out, std::string_view text, bool quoted) {
  const std::size_t cut = shownEnd(text, quoted);
  if (cut == std::string_view::npos) {
    out.append(text);
    if (quoted) out.push_back('"');
    return;
  }
  out.append(text.substr(0, cut));
  out.append(quoted ? "...\"" : "...");
  out.append(Sprintf(" (%d bytes)", text.size()));
}

// `message` with every quoted text and every unbroken run of other
// characters longer than kShown bytes cut to its first kShown bytes, and
// the whole at 1 KiB: a bad line may hold megabytes, and a message may
// quote it, sometimes more than once and sometimes without quotes.
std::string shortened(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    const char c = message[i];
    if (c == ' ') {
      out.push_back(c);
      ++i;
    } else if (c == '"') {
      // To the closing quote, past escapes.
      std::size_t j = i + 1;
      while (j < message.size() && message[j] != '"') j += message[j] == '\\' ? 2 : 1;
      j = std::min(j, message.size());
      out.push_back('"');
      appendShown(out, message.substr(i + 1, j - (i + 1)), true);
      i = j + 1;
    } else {
      std::size_t j = message.find_first_of(" \"", i);
      if (j == std::string_view::npos) j = message.size();
      appendShown(out, message.substr(i, j - i), false);
      i = j;
    }
  }
  // And many short runs no less.
  constexpr std::size_t kMax = 1024;
  if (out.size() > kMax) {
    std::size_t keep = kMax;
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    const std::size_t whole = out.size();
    out.resize(keep);
    out.append(Sprintf("... (%d bytes)", whole));
  }
  return out;
}

}  // namespace

void ReportShortened(std::string_view what, std::string_view why,
                     std::optional<std::string_view> input) {
  const std::string text = shortened(Sprintf("%s: %s", what, why));
  if (input && JsonErrors()) {
    std::string shown;
    appendShown(shown, *input, false);
    ErrAbout(what, shown, text);
    return;
  }
  Err(text);
}

// --- the front end of add --from, import and copy ---------------------------

BulkFront::BulkFront(const Global& g, Options o, Interrupt& stop)
    : g_(g), o_(std::move(o)), stop_(stop), bar_("added", 0, StderrIsTerminal()) {}

void BulkFront::writeOut() {
  if (batch_.empty()) return;
  if (WriteOut(batch_)) FlushOut();
  batch_.clear();
}

void BulkFront::said() {
  // The rows before the line that follows them, on a line the bar left.
  writeOut();
  bar_.Clear();
}

void BulkFront::Invalid(std::size_t line, std::string_view label, std::string_view input,
                        std::string_view why) {
  std::lock_guard lock(mu_);
  if (o_.counting == Counting::kHeld) {
    ++failed_;
    said();
    ReportShortened(label, why,
                    input.empty() ? std::nullopt : std::optional<std::string_view>(input));
    return;
  }
  ++invalid_;
  if (g_.json) {
    json::Writer w(batch_);
    w.BeginObject().Key("line").Int(static_cast<std::int64_t>(line)).Key("input").String(input);
    w.Key("error").String(why).EndObject();
    batch_.push_back('\n');
    return;
  }
  said();
  Err(input.empty() ? Sprintf("%s: %s", label, why) : Sprintf("%s: %q: %s", label, input, why));
}

void BulkFront::There() {
  std::lock_guard lock(mu_);
  ++there_;
}

void BulkFront::Differing(std::string_view label, const cid::Cid& cid, std::string_view why) {
  std::lock_guard lock(mu_);
  ++differing_;
  said();
  const std::string text = cid.String();
  ReportShortened(Sprintf("%s: %s", label, text), Sprintf("there, but %s; not added again", why),
                  text);
}

void BulkFront::Note(std::string_view label, std::string_view input, std::string_view text) {
  std::lock_guard lock(mu_);
  said();
  ReportShortened(label, text, input);
}

void BulkFront::NotSent(std::size_t n) {
  std::lock_guard lock(mu_);
  not_sent_ += n;
}

void BulkFront::Would() {
  std::lock_guard lock(mu_);
  ++added_;
}

BulkStats BulkFront::Send(BulkAdder& adder, const std::function<std::optional<BulkItem>()>& next,
                          const std::function<double()>& fraction) {
  adder_ = &adder;
  header_due_ = o_.rows && WantsHeader(g_);
  auto source = [&]() -> std::optional<BulkAdd> {
    std::optional<BulkItem> item = next();
    if (!item) return std::nullopt;
    BulkAdd add{item->add.Cid, std::move(item->add.Opts)};
    std::lock_guard lock(flying_mu_);
    flying_.emplace(taken_++, std::move(*item));
    return add;
  };
  // A pin's row is made on the engine's loops, all at once; the sink, which
  // runs one at a time, only appends it.
  BulkAdder::Shape shape;
  if (o_.rows) {
    shape = [this](const Result<PinStatusView>& ps) -> std::string {
      if (!ps) return {};
      std::string text = PinText(g_, **ps);
      text.push_back('\n');
      return text;
    };
  }
  auto sink = [&](std::size_t i, Result<PinStatusView> ps, std::string text) {
    decltype(flying_)::node_type node;
    {
      std::lock_guard lock(flying_mu_);
      node = flying_.extract(i);
    }
    std::lock_guard lock(mu_);
    const BulkItem& item = node.mapped();
    if (ps) {
      ++added_;
      if (o_.keep_ids) ids_.push_back((*ps)->GetRequestId());
      // The header comes with the first row: a run that adds nothing (a
      // refused key, every line invalid) leaves no table behind.
      if (header_due_ && !text.empty()) {
        header_due_ = false;
        said();
        PinTable().Header();
      }
      batch_.append(text);
    } else {
      const bool unsent = ps.error().Is(openapi::ErrNotSent());
      if (unsent) {
        ++not_sent_;
      } else {
        ++failed_;
        refused_ = refused_ || FailedWith(ps.error()) == kExitKeyRefused;
      }
      // Once the run stopped, its reason stands for the failures after it.
      const bool quiet = unsent || stop_.Interrupted() || adder.Stopped();
      const std::string label = item.label.empty() ? Sprintf("line %d", item.line) : item.label;
      if (o_.counting == Counting::kHeld) {
        if (!quiet) {
          said();
          const std::string cid = item.add.Cid.String();
          ReportShortened(Sprintf("%s: %s", label, cid), ps.error().Text(), cid);
        }
      } else if (g_.json) {
        json::Writer w(batch_);
        w.BeginObject().Key("line").Int(static_cast<std::int64_t>(item.line));
        w.Key("input").String(item.input);
        FailureMembers(w, ps.error());
        w.EndObject();
        batch_.push_back('\n');
      } else if (!quiet) {
        said();
        Err(Sprintf("%s: %s: %s", label, item.add.Cid.String(), Explained(ps.error())));
      }
    }
    if (batch_.size() >= 16384) {
      bar_.Clear();
      writeOut();
    }
  };
  const BulkStats stats = adder.Run(stop_.ctx(), source, shape, sink, [&](const BulkStats&) {
    const double done = fraction ? fraction() : -1;
    std::lock_guard lock(mu_);
    // What came since the last tick goes out now, however little: the
    // rows follow the input as it comes.
    if (!batch_.empty()) {
      bar_.Clear();
      writeOut();
    }
    bar_.Paint(added_, failed_, there_ + differing_, done);
  });
  std::lock_guard lock(mu_);
  bar_.Clear();
  writeOut();
  FlushOut();
  adder_ = nullptr;
  return stats;
}

std::string BulkFront::differing() const {
  if (differing_ == 0) return {};
  return Sprintf("differing %d (there by CID with another name or meta; --add-differing adds them)",
                 differing_);
}

std::string BulkFront::counts(std::size_t failed, const char* added) const {
  std::string out = Sprintf("%s %d, already there %d, failed %d", added, added_, there_, failed);
  if (differing_ != 0) out += ", " + differing();
  return out;
}

int BulkFront::Finish(const BulkStats& stats, int status, std::string_view unread) {
  std::lock_guard lock(mu_);
  const bool interrupted = stop_.Interrupted();
  const auto abandoned = static_cast<std::size_t>(stats.Abandoned);
  // Those abandoned in flight may or may not have been added.
  const std::size_t failed = failed_ - std::min(failed_, abandoned);
  const std::size_t lines = added_ + failed_ + not_sent_ + invalid_ + there_ + differing_;
  std::string summary;
  if (o_.counting == Counting::kLines) {
    // The lines the service held, which a re-run with --skip-existing
    // leaves out.
    std::string skipped;
    if (o_.skips) skipped = Sprintf(", skipped %d already there", there_);
    if (differing_ != 0) skipped += ", " + differing();
    if (interrupted) {
      std::fprintf(stderr,
                   "varnolt: interrupted: added %zu of %zu; %zu failed, %zu abandoned in flight, "
                   "%zu not sent%s%s\n",
                   added_, lines, failed, abandoned, not_sent_, skipped.c_str(),
                   std::string(unread).c_str());
      return kExitInterrupted;
    }
    if (stats.Stopped) {
      // What was not sent, and what may or may not have reached the
      // service, is what a re-run that asks first finishes.
      const bool unsent = not_sent_ != 0 || abandoned != 0 || !unread.empty();
      Err(Sprintf("stopped: %s%s", Explained(*stats.Stopped),
                  unsent ? "; re-run with --skip-existing to add only what is not there" : ""));
    }
    summary = Sprintf("added %d of %d; %d failed, %d invalid lines%s", added_, lines, failed,
                      invalid_, skipped);
  } else {
    if (stats.Stopped) Err(Sprintf("%s stopped: %s", o_.verb, Explained(*stats.Stopped)));
    summary = Sprintf("%s%s: %s", o_.verb, interrupted ? " interrupted" : "", counts(failed));
  }
  if (abandoned != 0) summary += Sprintf(", %d abandoned in flight", abandoned);
  if (not_sent_ != 0) summary += Sprintf(", %d not sent", not_sent_);
  if (stats.Limited != 0) {
    summary += Sprintf(" (%d refused by the service's rate limit and sent again)", stats.Limited);
  }
  if (o_.counting == Counting::kLines) {
    summary += unread;
  } else if (stats.Stopped && !interrupted) {
    summary += "; the rest was not sent";
  }
  std::fprintf(stderr, "varnolt: %s\n", summary.c_str());
  if (interrupted) return kExitInterrupted;
  if (stats.Stopped) status = Combine(status, FailedWith(*stats.Stopped));
  if (failed_ > 0 || invalid_ > 0)
    status = Combine(status, refused_ ? kExitKeyRefused : kExitFailed);
  return status;
}

int BulkFront::FinishDry(int status) {
  std::lock_guard lock(mu_);
  std::fprintf(stderr, "varnolt: %s --dry-run: %s\n", o_.verb.c_str(),
               counts(failed_, "would add").c_str());
  if (stop_.Interrupted()) return kExitInterrupted;
  return failed_ > 0 ? Combine(status, kExitFailed) : status;
}

namespace {

// The lines of a file or a pipe as they come, in a buffer of one read and
// the line being read. A wait for input gives way every 100 ms to `quit`,
// so that a quiet pipe holds no stopped run.
class lineReader {
 public:
  static constexpr std::size_t kMaxLine = 64 << 10;

  explicit lineReader(int fd) : fd_(fd) {}

  struct Line {
    std::string_view text;  // without its line break; valid until the next call
    bool too_long = false;  // cut at kMaxLine; the rest of it is skipped
  };

  template <class Quit>
  std::optional<Line> Next(const Quit& quit) {
    for (;;) {
      const std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos || (eof_ && pos_ < buf_.size())) {
        const std::size_t end = nl == std::string::npos ? buf_.size() : nl;
        Line line{std::string_view(buf_).substr(pos_, end - pos_), skip_};
        consumed_ += end - pos_ + (nl == std::string::npos ? 0 : 1);
        pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
        skip_ = false;
        if (line.too_long) continue;  // the end of a line cut before
        return line;
      }
      if (eof_) return std::nullopt;
      if (buf_.size() - pos_ >= kMaxLine && !skip_) {
        // Given cut; what follows, up to its line break, is dropped.
        Line line{std::string_view(buf_).substr(pos_, kMaxLine), true};
        consumed_ += buf_.size() - pos_;
        buf_.clear();
        pos_ = 0;
        skip_ = true;
        return line;
      }
      if (skip_) {
        consumed_ += buf_.size() - pos_;
        buf_.clear();
        pos_ = 0;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready == 0 || (ready < 0 && errno == EINTR)) {
        if (quit()) return std::nullopt;
        continue;
      }
      char chunk[1 << 16];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : 0;
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Bytes of the lines given so far.
  std::uint64_t Consumed() const { return consumed_; }
  // Whether every line was given.
  bool AtEnd() const { return eof_ && pos_ >= buf_.size(); }
  // The error that ended the input early, or 0.
  int Error() const { return error_; }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool skip_ = false;
  int error_ = 0;
  std::uint64_t consumed_ = 0;
};

// The lines of add --from, turned into pins as they come: blank and "#"
// lines skipped, a line that does not check reported with its number.
// The feeder's own; Consumed is read from any thread.
class addLines {
 public:
  addLines(int fd, const AddFlags& f, const std::vector<AddOption>& base_opts, BulkFront& front,
           std::function<bool()> quit)
      : reader_(fd), f_(f), base_opts_(base_opts), front_(front), quit_(std::move(quit)) {
    // What --skip-existing compares beside the name: the meta and the
    // origins where they are given.
    if (!f.meta.empty()) meta_ = ParseMeta(f.meta).value_or(StringMap());
    if (!f.origins.empty()) {
      origins_.emplace();
      if (auto parsed = ParseOrigins(f.origins)) {
        for (const auto& o : *parsed) origins_->push_back(o->String());
      }
    }
  }

  // The next line's pin; without `wait`, absent too when no line has come
  // within a moment.
  std::optional<BulkItem> Next(bool wait) {
    for (;;) {
      auto got = wait ? reader_.Next(quit_) : reader_.Next([] { return true; });
      consumed_.store(reader_.Consumed(), std::memory_order_relaxed);
      if (!got) return std::nullopt;
      const std::string_view t = trim(got->text);
      const std::size_t n = ++lines_;
      // Blank lines carry nothing; "#" starts a comment line.
      if (t.empty() || t.front() == '#') continue;
      if (auto item = itemOf(*got, t, n)) return item;
    }
  }

  // After a stop: the lines the input still holds, counted "not sent".
  void CountRestNotSent() {
    while (auto got = reader_.Next([] { return false; })) {
      const std::string_view t = trim(got->text);
      ++lines_;
      if (!t.empty() && t.front() != '#') front_.NotSent(1);
    }
  }

  std::uint64_t Consumed() const { return consumed_.load(std::memory_order_relaxed); }
  // Lines read: read by others once the run is over.
  std::size_t Read() const { return lines_; }
  bool AtEnd() const { return reader_.AtEnd(); }
  int ReadError() const { return reader_.Error(); }

 private:
  std::optional<BulkItem> itemOf(const lineReader::Line& got, std::string_view t, std::size_t n) {
    // By hand: find_first_of looks each byte up in its set with memchr.
    std::size_t blank = 0;
    while (blank < t.size() && t[blank] != ' ' && t[blank] != '\t') ++blank;
    if (blank == t.size()) blank = std::string_view::npos;
    const std::string_view text = t.substr(0, blank);
    const std::string name(blank == std::string_view::npos ? std::string_view()
                                                           : trim(t.substr(blank)));
    // The error is made only for a line that has it.
    Result<cid::Cid> parsed = [&]() -> Result<cid::Cid> {
      if (got.too_long) return Fail(Errorf("longer than %d bytes", lineReader::kMaxLine));
      return cid::Parse(text);
    }();
    Result<void> name_ok = {};
    if (parsed && !name.empty()) name_ok = CheckAddOptions({PinOpts.WithName(name)});
    if (!parsed || !name_ok) {
      const Error& e = !parsed ? parsed.error() : name_ok.error();
      front_.Invalid(n, Sprintf("line %d", n), got.too_long ? std::string_view() : t, e.Text());
      return std::nullopt;
    }
    std::vector<AddOption> opts = base_opts_;
    const std::string& pin_name = name.empty() ? f_.name : name;
    if (!pin_name.empty()) opts.push_back(PinOpts.WithName(pin_name));
    std::string key;
    if (f_.skip_existing) {
      key = HeldPins::Key(*parsed, pin_name, meta_, origins_ ? &origins_ : nullptr);
    }
    return BulkItem{
        n, {}, std::string(t), BulkAdd{std::move(*parsed), std::move(opts)}, std::move(key)};
  }

  lineReader reader_;
  const AddFlags& f_;
  const std::vector<AddOption>& base_opts_;
  BulkFront& front_;
  std::function<bool()> quit_;
  std::optional<StringMap> meta_;
  std::optional<StringList> origins_;
  std::size_t lines_ = 0;
  std::atomic<std::uint64_t> consumed_{0};
};

}  // namespace

ExistingSkipper::ExistingSkipper(const Client& c, const Context& ctx, BulkFront& front,
                                 const Compared& compared)
    : c_(c), ctx_(ctx), front_(front), add_differing_(compared.add_differing) {
  what_.statuses = {"queued", "pinning", "pinned"};
  what_.meta = compared.meta;
  what_.origins = compared.origins;
}

std::optional<BulkItem> ExistingSkipper::Next(const Lines& lines) {
  while (checked_.empty()) {
    if (failure_) return std::nullopt;
    // The first line as long as it takes; those that have come with it
    // join it, and a batch goes when no more come within a moment.
    std::optional<BulkItem> item = lines(true);
    if (!item) return std::nullopt;
    std::vector<BulkItem> batch;
    batch.push_back(std::move(*item));
    while (batch.size() < maxCidFilter) {
      item = lines(false);
      if (!item) break;
      batch.push_back(std::move(*item));
    }
    check(std::move(batch));
  }
  BulkItem item = std::move(checked_.front());
  checked_.pop_front();
  return item;
}

void ExistingSkipper::check(std::vector<BulkItem> batch) {
  what_.cids.clear();
  for (const BulkItem& item : batch) {
    if (std::find(what_.cids.begin(), what_.cids.end(), item.add.Cid) == what_.cids.end()) {
      what_.cids.push_back(item.add.Cid);
    }
  }
  if (auto ok = held_.Load(ctx_, c_, what_); !ok) {
    failure_ = Error::Wrap("asking the service what it holds", ok.error());
    front_.NotSent(batch.size());
    return;
  }
  // A listing of several CIDs that may have missed pins (more of one time
  // than the service's page holds) is not the last word on those it did not
  // show: they are asked for again, half at a time, down to one CID.
  const bool again = !held_.Whole() && what_.cids.size() > 1;
  std::vector<BulkItem> unseen;
  for (BulkItem& item : batch) {
    const HeldPins::Found found = held_.Find(item.key);
    if (found.kind == HeldPins::Found::kSame) {
      front_.There();
    } else if (again) {
      unseen.push_back(std::move(item));
    } else if (found.kind == HeldPins::Found::kDiffering && !add_differing_) {
      front_.Differing(item.label.empty() ? Sprintf("line %d", item.line) : item.label,
                       item.add.Cid, found.why);
    } else {
      checked_.push_back(std::move(item));
    }
  }
  if (unseen.empty()) return;
  std::vector<BulkItem> second(std::make_move_iterator(unseen.begin() + unseen.size() / 2),
                               std::make_move_iterator(unseen.end()));
  unseen.resize(unseen.size() / 2);
  if (!unseen.empty()) check(std::move(unseen));
  if (!failure_) {
    check(std::move(second));
  } else {
    front_.NotSent(second.size());
  }
}

int RunAddFrom(const Global& g, const AddFlags& f) {
  // With --wait, --timeout bounds the whole run, the adds included.
  std::optional<Deadline> deadline;
  if (f.wait) deadline.emplace(f.timeout);
  const Context ctx = deadline ? deadline->ctx : Background();
  int fd = STDIN_FILENO;
  if (f.from != "-") {
    fd = ::open(f.from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Err(Sprintf("add: cannot read %q", f.from));
      return kExitUsage;
    }
  }
  struct closer {
    int fd;
    ~closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } guard{fd};
  // A file's size tells how far the run has come; a pipe's does not.
  struct stat st {};
  const std::uint64_t size =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The options every line shares (its own name aside) are checked before
  // anything is read or sent.
  AddFlags shared = f;
  shared.name.clear();
  auto base_opts = OrReport(AddOptions(shared));
  if (!base_opts) return kExitUsage;
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;

  Interrupt stop(ctx);
  BulkAdder adder(*c, std::max(1, f.concurrency));
  // Rows of the pins added, or with --wait their ids for the wait after.
  BulkFront front(g, {BulkFront::Counting::kLines, "add", !f.wait, f.wait, f.skip_existing}, stop);
  addLines lines(fd, f, *base_opts, front,
                 [&] { return stop.ctx().IsDone() || adder.Stopped().has_value(); });
  ExistingSkipper skipper(*c, stop.ctx(), front,
                          {!f.meta.empty(), !f.origins.empty(), f.add_differing});
  auto next = [&]() -> std::optional<BulkItem> {
    return f.skip_existing ? skipper.Next([&](bool wait) { return lines.Next(wait); })
                           : lines.Next(true);
  };
  const BulkStats sent = front.Send(adder, next, [&] {
    return size == 0
               ? -1
               : std::min(1.0, static_cast<double>(lines.Consumed()) / static_cast<double>(size));
  });
  if (lines.ReadError() != 0) {
    Err(Sprintf("add: reading %q: %s", f.from, std::strerror(lines.ReadError())));
  }
  front.NotSent(skipper.Left());
  BulkStats stats = sent;
  // A listing that failed stopped the run as a stop of the engine's would.
  if (!stats.Stopped && skipper.Failure() && !stop.Interrupted()) stats.Stopped = skipper.Failure();
  bool at_end = lines.AtEnd();
  if (stats.Stopped && !stop.Interrupted() && !at_end && size != 0) {
    // What the input still holds was not sent either; a file says how
    // much, a pipe is left as it is.
    lines.CountRestNotSent();
    at_end = true;
  }
  const std::string unread = at_end || (!stats.Stopped && !stop.Interrupted())
                                 ? std::string()
                                 : Sprintf("; the lines after line %d were not read", lines.Read());
  int status = front.Finish(stats, kExitOK, unread);
  if (status == kExitInterrupted) return status;
  if (f.wait && !front.AddedIds().empty()) {
    status = Combine(status, WaitFor(g, *c, front.AddedIds(), *deadline));
  }
  return status;
}

}  // namespace varnolt::cli
