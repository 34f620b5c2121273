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
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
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

// A line sent, for its report.
struct sentLine {
  std::size_t line;
  std::string text;  // the line as read
  cid::Cid cid;
};

}  // namespace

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
  Progress bar("added", 0, StderrIsTerminal());
  lineReader reader(fd);

  // What the feeder (the source) and the sink share, under one lock: the
  // lines in flight, the counts, and the output.
  std::mutex mu;
  std::unordered_map<std::size_t, sentLine> flying;
  std::size_t lines = 0;  // lines read
  std::size_t valid = 0;  // lines sent or to be sent
  std::size_t invalid = 0;
  std::size_t added = 0;
  std::size_t failed = 0;
  std::size_t not_sent = 0;  // taken, and kept from going by the run's end
  std::size_t next_index = 0;
  bool refused = false;
  std::vector<std::string> ids;  // for --wait
  if (WantsHeader(g) && !f.wait) PinTable().Header();
  FlushOut();
  // Lines go out in batches of whole lines: one write per batch instead
  // of per line.
  std::string batch;
  auto write_out = [&] {
    if (batch.empty()) return;
    if (WriteOut(batch)) FlushOut();
    batch.clear();
  };
  auto quit = [&] { return stop.ctx().IsDone() || adder.Stopped().has_value(); };
  // The feeder's own: the reader and the line counts, read by the others
  // only once the run is over; the tick reads how far it came.
  std::atomic<std::uint64_t> consumed{0};
  auto source = [&]() -> std::optional<BulkAdd> {
    for (;;) {
      auto got = reader.Next(quit);
      consumed.store(reader.Consumed(), std::memory_order_relaxed);
      if (!got) return std::nullopt;
      const std::string_view t = trim(got->text);
      const std::size_t n = ++lines;
      // Blank lines carry nothing; "#" starts a comment line.
      if (t.empty() || t.front() == '#') continue;
      const std::size_t blank = t.find_first_of(" \t");
      const std::string_view text = t.substr(0, blank);
      const std::string name(blank == std::string_view::npos ? std::string_view()
                                                             : trim(t.substr(blank)));
      Result<cid::Cid> parsed = Fail(Errorf("longer than %d bytes", lineReader::kMaxLine));
      if (!got->too_long) parsed = cid::Parse(text);
      Result<void> name_ok = {};
      if (parsed && !name.empty()) name_ok = CheckAddOptions({PinOpts.WithName(name)});
      if (!parsed || !name_ok) {
        ++invalid;
        const Error& e = !parsed ? parsed.error() : name_ok.error();
        const std::string_view shown = got->too_long ? std::string_view() : t;
        std::lock_guard lock(mu);
        if (g.json) {
          std::string obj;
          json::Writer w(obj);
          w.BeginObject().Key("line").Int(static_cast<std::int64_t>(n)).Key("input").String(shown);
          w.Key("error").String(e.Text()).EndObject();
          batch.append(obj).push_back('\n');
        } else {
          write_out();
          bar.Clear();
          Err(got->too_long ? Sprintf("line %d: %s", n, e.Text())
                            : Sprintf("line %d: %q: %s", n, t, e.Text()));
        }
        continue;
      }
      ++valid;
      std::vector<AddOption> opts = *base_opts;
      if (!name.empty()) {
        opts.push_back(PinOpts.WithName(name));
      } else if (!f.name.empty()) {
        opts.push_back(PinOpts.WithName(f.name));
      }
      std::lock_guard lock(mu);
      flying.emplace(next_index++, sentLine{n, std::string(t), *parsed});
      return BulkAdd{std::move(*parsed), std::move(opts)};
    }
  };
  // A pin's line is written on the engine's loops, all at once; the sink,
  // which runs one at a time, only appends it.
  auto shape = [&](const Result<PinStatusView>& ps) -> std::string {
    if (!ps || f.wait) return {};
    std::string text = PinText(g, **ps);
    text.push_back('\n');
    return text;
  };
  auto sink = [&](std::size_t i, Result<PinStatusView> ps, std::string text) {
    std::lock_guard lock(mu);
    auto node = flying.extract(i);
    const sentLine& e = node.mapped();
    if (ps) {
      ++added;
      if (f.wait) ids.push_back((*ps)->GetRequestId());
      batch.append(text);
    } else {
      const bool unsent = ps.error().Is(openapi::ErrNotSent());
      if (unsent) {
        ++not_sent;
      } else {
        ++failed;
        refused = refused || FailedWith(ps.error()) == kExitKeyRefused;
      }
      // Once the run stopped, its reason stands for the failures after it.
      if (g.json) {
        std::string obj;
        json::Writer w(obj);
        w.BeginObject().Key("line").Int(static_cast<std::int64_t>(e.line));
        w.Key("input").String(e.text);
        FailureMembers(w, ps.error());
        w.EndObject();
        batch.append(obj).push_back('\n');
      } else if (!stop.Interrupted() && !unsent && !adder.Stopped()) {
        write_out();
        bar.Clear();
        Err(Sprintf("line %d: %s: %s", e.line, e.cid.String(), Explained(ps.error())));
      }
    }
    if (batch.size() >= 16384) {
      bar.Clear();
      write_out();
    }
  };
  const BulkStats stats = adder.Run(stop.ctx(), source, shape, sink, [&](const BulkStats&) {
    const double fraction =
        size == 0 ? -1
                  : std::min(1.0, static_cast<double>(consumed.load(std::memory_order_relaxed)) /
                                      static_cast<double>(size));
    std::lock_guard lock(mu);
    // What came since the last tick goes out now, however little: the
    // rows follow the input as it comes.
    if (!batch.empty()) {
      bar.Clear();
      write_out();
    }
    bar.Paint(added, failed, 0, fraction);
  });
  bar.Clear();
  write_out();
  FlushOut();
  if (reader.Error() != 0) {
    Err(Sprintf("add: reading %q: %s", f.from, std::strerror(reader.Error())));
  }
  const auto abandoned = static_cast<std::size_t>(stats.Abandoned);
  bool at_end = reader.AtEnd();
  if (stop.Interrupted()) {
    // Those abandoned in flight may or may not have been added.
    std::fprintf(stderr,
                 "varnolt: interrupted: added %zu of %zu; %zu failed, %zu abandoned in flight, "
                 "%zu not sent%s\n",
                 added, valid + invalid, failed - std::min(failed, abandoned), abandoned, not_sent,
                 at_end ? "" : Sprintf("; the lines after line %d were not read", lines).c_str());
    return kExitInterrupted;
  }
  int status = (failed > 0 || invalid > 0) ? kExitFailed : kExitOK;
  if (refused) status = kExitKeyRefused;
  std::string unread;
  if (stats.Stopped) {
    Err(Sprintf("stopped: %s", Explained(*stats.Stopped)));
    status = Combine(status, FailedWith(*stats.Stopped));
    // What the input still holds was not sent either; a file says how
    // much, a pipe is left as it is.
    if (!at_end && size != 0) {
      while (auto got = reader.Next([] { return false; })) {
        const std::string_view t = trim(got->text);
        ++lines;
        if (!t.empty() && t.front() != '#') {
          ++valid;
          ++not_sent;
        }
      }
      at_end = true;
    }
    if (!at_end) unread = Sprintf("; the lines after line %d were not read", lines);
  }
  // Those abandoned in flight may or may not have been added.
  std::string summary = Sprintf("added %d of %d; %d failed, %d invalid lines", added,
                                valid + invalid, failed - std::min(failed, abandoned), invalid);
  if (abandoned != 0) summary += Sprintf(", %d abandoned in flight", abandoned);
  if (not_sent != 0) summary += Sprintf(", %d not sent", not_sent);
  if (stats.Limited != 0) {
    summary += Sprintf(" (%d refused by the service's rate limit and sent again)", stats.Limited);
  }
  summary += unread;
  std::fprintf(stderr, "varnolt: %s\n", summary.c_str());
  if (f.wait && !ids.empty()) status = Combine(status, WaitFor(g, *c, ids, *deadline));
  return status;
}

}  // namespace varnolt::cli
