// The subcommands that talk to the pinning service, but for the bulk add.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/base/utf8.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/cid/cid.hpp"

namespace varnolt::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> splitCommas(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::size_t start = 0;
    while (start <= v.size()) {
      const std::size_t comma = std::min(v.find(',', start), v.size());
      if (comma > start) out.push_back(v.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return out;
}

// A failure of one item: a JSON object on standard output for scripts, a
// line on standard error for people. The exit status it stands for.
int itemError(const Global& g, std::string_view what, std::string_view id, const Error& e) {
  if (g.json) {
    std::string line;
    json::Writer w(line);
    w.BeginObject().Key("requestid").String(id);
    FailureMembers(w, e);
    w.EndObject();
    Out(line);
  } else {
    Err(Sprintf("%s %s: %s", what, id, Explained(e)));
  }
  return FailedWith(e);
}

// What an add or replace that the command's deadline cut short reports:
// the service may have taken the request before the time ran out.
Error ranOut(const Deadline& d) {
  return Errorf(
      "the time-out of %gs ran out before the service answered; it may still carry out the "
      "request",
      d.seconds);
}

Result<cid::Cid> parseCid(std::string_view text) {
  auto c = cid::Parse(text);
  if (!c) return Fail(Error::Wrap(Sprintf("cid %q", text), c.error()));
  return c;
}

}  // namespace

Result<std::vector<AddOption>> AddOptions(const AddFlags& f) {
  std::vector<AddOption> opts;
  if (!f.name.empty()) opts.push_back(PinOpts.WithName(f.name));
  if (!f.origins.empty()) {
    auto origins = ParseOrigins(f.origins);
    if (!origins) return Fail(origins.error());
    opts.push_back(PinOpts.WithOrigins(std::move(*origins)));
  }
  if (!f.meta.empty()) {
    auto meta = ParseMeta(f.meta);
    if (!meta) return Fail(meta.error());
    opts.push_back(PinOpts.WithMeta(std::move(*meta)));
  }
  // The options check their values when applied: try them once here, so
  // that a bad value is a usage error before anything is sent.
  if (auto ok = CheckAddOptions(opts); !ok) return Fail(ok.error());
  return opts;
}

Result<std::vector<LsOption>> LsOptions(const LsFlags& f) {
  std::vector<LsOption> opts;
  if (!f.cids.empty()) {
    std::vector<cid::Cid> cids;
    for (const auto& text : splitCommas(f.cids)) {
      auto c = parseCid(text);
      if (!c) return Fail(c.error());
      cids.push_back(*c);
    }
    opts.push_back(LsOpts.FilterCids(std::move(cids)));
  }
  if (!f.name.empty()) opts.push_back(LsOpts.FilterName(f.name));
  if (!f.match.empty()) opts.push_back(LsOpts.FilterMatch(f.match));
  if (!f.status.empty()) {
    std::vector<Status> statuses;
    for (const auto& s : splitCommas(f.status)) statuses.emplace_back(std::string_view(s));
    opts.push_back(LsOpts.FilterStatus(std::move(statuses)));
  }
  for (const auto& [flag, text, before] :
       {std::tuple{"--before", &f.before, true}, std::tuple{"--after", &f.after, false}}) {
    if (text->empty()) continue;
    auto t = Time::ParseRFC3339(*text);
    if (!t) {
      return Fail(
          Error::Wrap(Sprintf("%s %q is no RFC 3339 time (give it as 2024-05-01T10:00:00Z or "
                              "2024-05-01T12:00:00+02:00)",
                              flag, *text),
                      t.error()));
    }
    opts.push_back(before ? LsOpts.FilterBefore(*t) : LsOpts.FilterAfter(*t));
  }
  if (!f.meta.empty()) {
    auto meta = ParseMeta(f.meta);
    if (!meta) return Fail(meta.error());
    opts.push_back(LsOpts.FilterMeta(std::move(*meta)));
  }
  std::int32_t limit = f.limit;
  // With --max and no page size, pages as big as the total (within the
  // API's bound) take the fewest requests.
  if (limit == 0 && f.max > 0) {
    limit = static_cast<std::int32_t>(std::min<std::int64_t>(f.max, recordLimit));
  }
  if (limit != 0) opts.push_back(LsOpts.Limit(limit));
  if (auto ok = CheckLsOptions(opts); !ok) return Fail(ok.error());
  return opts;
}

int RunLs(const Global& g, const LsFlags& f) {
  // Into a file or a pipe a page goes out in a few writes instead of one
  // for every 4 KiB; a terminal keeps its line buffering. Every page is
  // flushed before waiting for the next, so nothing waits any longer.
  static char buffer[64 * 1024];
  if (isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  auto opts = OrReport(LsOptions(f));
  if (!opts) return kExitUsage;
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  PinOutput out(g, /*streaming=*/true);
  // A page at a time: one hand-over between the threads per page, where
  // taking the pins one by one costs one per pin.
  LsPageStream stream = c->LsPages(Background(), std::move(*opts));
  std::int64_t n = 0;
  for (;;) {
    auto page = stream.Pages().TryReceive();
    // Output that cannot be written ends the listing: no page more is
    // worth asking for.
    if (!page) {
      // What has arrived goes out before waiting for more, so a reader at
      // the other end of a pipe sees each page as it comes.
      if (!FlushOut()) break;
      page = stream.Pages().Receive();
      if (!page) break;
    }
    for (const auto& v : *page) {
      out.Add(*v);
      if (f.max > 0 && ++n >= f.max) {
        stream.Cancel();
        return kExitOK;
      }
    }
    if (OutputFailed()) break;
  }
  if (OutputFailed()) {
    stream.Cancel();
    return kExitFailed;
  }
  auto err = stream.Errors().Receive();
  WarnOfListing("ls", stream.Report());
  if (err) return ReportFailure(g, "ls", *err);
  return kExitOK;
}

int RunAdd(const Global& g, const std::vector<std::string>& cids, const AddFlags& f) {
  std::optional<Deadline> deadline;
  if (f.wait) deadline.emplace(f.timeout);
  auto opts = OrReport(AddOptions(f));
  if (!opts) return kExitUsage;
  std::vector<cid::Cid> parsed;
  for (const auto& text : cids) {
    auto c = OrReport(parseCid(text));
    if (!c) return kExitUsage;
    parsed.push_back(*c);
  }
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  int status = kExitOK;
  std::vector<std::string> added;
  std::optional<PinOutput> out;
  if (!f.wait) out.emplace(g, /*streaming=*/false);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    auto ps = c->Add(deadline ? deadline->ctx : Background(), parsed[i], *opts);
    if (!ps) {
      if (deadline && deadline->ctx.IsDone()) {
        itemError(g, "add", cids[i], ranOut(*deadline));
        status = Combine(status, kExitTimeout);
      } else {
        status = Combine(status, itemError(g, "add", cids[i], ps.error()));
      }
      continue;
    }
    if (f.wait) {
      added.push_back((*ps)->GetRequestId());
    } else {
      out->Add(**ps);
    }
  }
  if (out) out->Flush();
  if (f.wait && !added.empty()) status = Combine(status, WaitFor(g, *c, added, *deadline));
  return status;
}

int RunStatus(const Global& g, const std::vector<std::string>& given) {
  auto ids = OrReport(ExpandIds(given));
  if (!ids) return kExitUsage;
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  PinOutput out(g, /*streaming=*/false);
  int status = kExitOK;
  for (const auto& id : *ids) {
    // Requests whose answers cannot be written are not worth sending.
    if (OutputFailed()) break;
    auto ps = c->GetStatusByID(Background(), id);
    if (!ps) {
      status = Combine(status, itemError(g, "status", id, ps.error()));
      continue;
    }
    out.Add(**ps);
  }
  out.Flush();
  return status;
}

Deadline::Deadline(double s) : seconds(s) {
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  std::tie(ctx, cancel) = WithDeadline(Background(), Clock::now() + limit);
}

namespace {

struct waiting {
  std::string id;
  std::optional<PinStatusView> last;
};

// On a terminal, the line that says how long the command has waited and
// where the requests stand: rewritten in place, and cleared before
// anything else is written and at the end.
class waitLine {
 public:
  explicit waitLine(Clock::time_point start) : start_(start), on_(StderrIsTerminal()) {}
  ~waitLine() { Clear(); }
  waitLine(const waitLine&) = delete;
  waitLine& operator=(const waitLine&) = delete;

  void Show(const std::vector<waiting>& pending) {
    if (!on_ || pending.empty()) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    auto statusOf = [](const waiting& w) {
      return w.last ? (*w.last)->GetStatus().Text() : std::string("unknown");
    };
    std::string text;
    if (pending.size() == 1) {
      text = Sprintf("waiting %.1fs: %s is %s", elapsed, Printable(pending[0].id),
                     Printable(statusOf(pending[0])));
    } else {
      std::map<std::string, std::size_t> counts;
      for (const auto& w : pending) ++counts[Printable(statusOf(w))];
      text = Sprintf("waiting %.1fs for %d requests:", elapsed, pending.size());
      const char* sep = " ";
      for (const auto& [status, n] : counts) {
        text += Sprintf("%s%d %s", sep, n, status);
        sep = ", ";
      }
    }
    // One column short of the edge, so that the terminal never wraps it.
    if (const std::size_t cols = TerminalColumns(STDERR_FILENO); cols > 1 && text.size() >= cols) {
      text.resize(utf8::PrefixOfRunes(text, cols - 1));
    }
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  void Clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  const Clock::time_point start_;
  const bool on_;
  bool shown_ = false;
};

}  // namespace

int WaitFor(const Global& g, const Client& c, const std::vector<std::string>& ids,
            const Deadline& d) {
  // Requests in flight at the deadline end with it.
  const Context& ctx = d.ctx;
  const auto deadline = ctx.Deadline().value_or(Clock::time_point::max());
  PinOutput out(g, /*streaming=*/true);
  // Counted from the command's start, which the deadline is `seconds` from.
  waitLine line(deadline == Clock::time_point::max()
                    ? Clock::now()
                    : deadline - std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(d.seconds)));

  std::vector<waiting> pending;
  for (const auto& id : ids) pending.push_back({id, std::nullopt});
  int failed = 0;
  bool refused = false;
  auto pause = std::chrono::milliseconds(100);
  while (!pending.empty() && Clock::now() < deadline) {
    std::vector<waiting> still;
    for (auto& w : pending) {
      if (Clock::now() >= deadline) {
        still.push_back(std::move(w));
        continue;
      }
      auto ps = c.GetStatusByID(ctx, w.id);
      if (!ps) {
        if (Clock::now() >= deadline) {
          still.push_back(std::move(w));
          continue;
        }
        // The client has retried what was worth retrying: an error now
        // (an unknown id, a refused key) will not go away by waiting.
        line.Clear();
        refused = itemError(g, "wait", w.id, ps.error()) == kExitKeyRefused || refused;
        ++failed;
        continue;
      }
      const Status s = (*ps)->GetStatus();
      if (s == StatusPinned || s == StatusFailed) {
        line.Clear();
        out.Add(**ps);
        if (s == StatusFailed) {
          ++failed;
          if (!g.json) Err(Sprintf("wait %s: the pin failed", w.id));
        }
        continue;
      }
      w.last = *ps;
      still.push_back(std::move(w));
    }
    pending = std::move(still);
    if (pending.empty()) break;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // In steps, so that the waiting line's time keeps moving.
    const auto wake = Clock::now() + std::min<Clock::duration>(pause, left);
    for (auto now = Clock::now(); now < wake; now = Clock::now()) {
      line.Show(pending);
      std::this_thread::sleep_for(
          std::min<Clock::duration>(wake - now, std::chrono::milliseconds(200)));
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
  line.Clear();
  FlushOut();
  for (const auto& w : pending) {
    if (w.last) out.Add(**w.last);
    Err(Sprintf("wait %s: still %s after %gs", w.id,
                w.last ? (*w.last)->GetStatus().Text() : std::string("unknown"), d.seconds));
  }
  if (refused) return kExitKeyRefused;
  if (failed > 0) return kExitFailed;
  if (!pending.empty()) return kExitTimeout;
  return kExitOK;
}

int RunWait(const Global& g, const std::vector<std::string>& given, double timeout) {
  auto ids = OrReport(ExpandIds(given));
  if (!ids) return kExitUsage;
  const Deadline deadline(timeout);
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  return WaitFor(g, *c, *ids, deadline);
}

namespace {

// Says how a removal ended; the exit status (a failure reported). A retried
// delete told "not found" finds the request gone, most likely removed by
// the attempt whose answer was lost: that is the outcome asked for, and the
// line says how it came about.
int removed(const Global& g, const std::string& id, const Result<void>& outcome) {
  bool already_gone = false;
  if (!outcome) {
    if (!outcome.error().Is(ErrAlreadyRemoved())) return itemError(g, "rm", id, outcome.error());
    already_gone = true;
  }
  if (g.json) {
    std::string line;
    json::Writer w(line);
    w.BeginObject().Key("requestid").String(id).Key("removed").Bool(true);
    if (already_gone) w.Key("already_gone").Bool(true);
    w.EndObject();
    Out(line);
  } else {
    Out(Sprintf(
        already_gone ? "removed %s (already gone when the request was retried)" : "removed %s",
        Printable(id)));
  }
  return kExitOK;
}

// Removes one request and says so; the exit status.
int removeOne(const Global& g, const Client& c, const std::string& id, bool dry_run) {
  if (dry_run) {
    if (g.json) {
      std::string line;
      json::Writer w(line);
      w.BeginObject().Key("requestid").String(id).Key("removed").Bool(false);
      w.Key("dry_run").Bool(true).EndObject();
      Out(line);
    } else {
      Out(g.quiet ? Printable(id) : Sprintf("would remove %s", Printable(id)));
    }
    return kExitOK;
  }
  return removed(g, id, c.DeleteByID(Background(), id));
}

// Removals at once by a filter: as many as add --from sends by default.
constexpr int kRemovalsInFlight = 8;

}  // namespace

int RunRm(const Global& g, const std::vector<std::string>& given, const LsFlags& filter,
          bool has_filter, const RmFlags& flags) {
  auto expanded = OrReport(ExpandIds(given));
  if (!expanded) return kExitUsage;
  const std::vector<std::string>& ids = *expanded;
  // A dry run lists every match: nothing is at stake.
  const bool force = flags.force || flags.dry_run;
  const bool dry = flags.dry_run;
  if (given.empty() == !has_filter) {
    Err("rm: give request ids or filters, not both or neither");
    return kExitUsage;
  }
  std::vector<LsOption> opts;
  if (has_filter) {
    // Removing by name or time means every such request, not only the
    // pinned ones a listing shows by default.
    LsFlags all = filter;
    if (all.status.empty()) {
      all.status = {std::string(StatusQueued), std::string(StatusPinning),
                    std::string(StatusPinned), std::string(StatusFailed)};
    }
    auto o = OrReport(LsOptions(all));
    if (!o) return kExitUsage;
    opts = std::move(*o);
  }
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  int status = kExitOK;
  if (!has_filter) {
    for (const auto& id : ids) {
      status = Combine(status, removeOne(g, *c, id, dry));
    }
    return status;
  }

  // The matches are taken as the listing streams them, never collected: a
  // filter may match more requests than memory holds. One at a time: a page
  // handed over whole would have the listing ask for the next while the
  // first two decide whether to go on.
  LsStream stream = c->Ls(Background(), std::move(opts));
  auto nextId = [&]() -> std::optional<std::string> {
    auto ps = stream.Results().Receive();
    if (!ps) return std::nullopt;
    return (*ps)->GetRequestId();
  };
  std::optional<std::string> first = nextId();
  std::optional<std::string> second = first ? nextId() : std::nullopt;
  if (second && !force) {
    stream.Cancel();
    Err("rm: at least 2 pins match; give --force to remove them all");
    return kExitFailed;
  }
  auto listingFailed = [&] {
    auto err = stream.Errors().Receive();
    WarnOfListing("rm", stream.Report(), "remove");
    if (err) return ReportFailure(g, "rm: listing the matches", *err);
    return kExitOK;
  };
  if (!second) {
    // A lone match is removed only once the listing has ended without a
    // second.
    if (const int rc = listingFailed(); rc != kExitOK) return rc;
    if (!first) {
      Err("rm: no pin matches");
      return kExitOK;
    }
    return removeOne(g, *c, *first, dry);
  }
  auto source = [&]() -> std::optional<std::string> {
    if (first) return std::exchange(first, std::nullopt);
    if (second) return std::exchange(second, std::nullopt);
    return nextId();
  };
  if (dry) {
    // A dry run is a listing: it ends once its output cannot be written.
    for (auto id = source(); id && !OutputFailed(); id = source()) {
      status = Combine(status, removeOne(g, *c, *id, dry));
    }
    if (OutputFailed()) {
      stream.Cancel();
      return kExitFailed;
    }
    return Combine(status, listingFailed());
  }
  // Deleting while the listing runs does not disturb it: later pages ask
  // for requests created before the last one delivered. The outcomes are
  // told in the listing's order: those that end before an earlier one wait
  // for it, at most as many as end while it lasts.
  std::size_t told = 0;
  std::map<std::size_t, std::pair<std::string, Result<void>>> early;
  auto tell = [&](std::size_t index, const std::string& id, Result<void> outcome) {
    if (index != told) {
      early.emplace(index, std::pair{id, std::move(outcome)});
      return;
    }
    status = Combine(status, removed(g, id, outcome));
    for (auto it = early.find(++told); it != early.end(); it = early.find(++told)) {
      status = Combine(status, removed(g, it->second.first, it->second.second));
      early.erase(it);
    }
  };
  BulkRemover(*c, kRemovalsInFlight).Run(Background(), source, tell);
  return Combine(status, listingFailed());
}

int RunReplace(const Global& g, const std::string& id, const std::string& cid_text,
               const AddFlags& f) {
  std::optional<Deadline> deadline;
  if (f.wait) deadline.emplace(f.timeout);
  auto opts = OrReport(AddOptions(f));
  if (!opts) return kExitUsage;
  auto target = OrReport(parseCid(cid_text));
  if (!target) return kExitUsage;
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  auto ps = c->Replace(deadline ? deadline->ctx : Background(), id, *target, std::move(*opts));
  if (!ps) {
    if (deadline && deadline->ctx.IsDone()) {
      itemError(g, "replace", id, ranOut(*deadline));
      return kExitTimeout;
    }
    return itemError(g, "replace", id, ps.error());
  }
  if (f.wait) return WaitFor(g, *c, {(*ps)->GetRequestId()}, *deadline);
  PinOutput out(g, /*streaming=*/false);
  out.Add(**ps);
  return kExitOK;
}

int RunStat(const Global& g) {
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  const std::string_view statuses[] = {StatusQueued, StatusPinning, StatusPinned, StatusFailed};
  std::int64_t counts[4] = {};
  std::int64_t total = 0;
  for (int i = 0; i < 4; ++i) {
    auto n = c->Count(Background(), {LsOpts.FilterStatus({Status(statuses[i])})});
    if (!n) return ReportFailure(g, "stat", n.error());
    counts[i] = *n;
    total += *n;
  }
  if (g.json) {
    std::string line;
    json::Writer w(line);
    w.BeginObject();
    for (int i = 0; i < 4; ++i) w.Key(statuses[i]).Int(counts[i]);
    w.Key("total").Int(total).EndObject();
    Out(line);
    return kExitOK;
  }
  const Table table({{"STATUS", 7}, {"COUNT", 0}});
  if (!g.no_headers) table.Header();
  for (int i = 0; i < 4; ++i) table.Row({std::string(statuses[i]), std::to_string(counts[i])});
  table.Row({"total", std::to_string(total)});
  return kExitOK;
}

}  // namespace varnolt::cli
