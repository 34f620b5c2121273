// The subcommands that talk to the pinning service, but for the bulk add.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "cmd/varnolt/cli/usage.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/wait.hpp"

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

// What an add or replace that the command's deadline cut short reports:
// the service may have taken the request before the time ran out.
Error ranOut(const Deadline& d) {
  return Errorf(
      "the time-out of %gs ran out before the service answered; it may still carry out the "
      "request",
      d.seconds);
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
      auto c = ParseCid(text);
      if (!c) return Fail(c.error());
      cids.push_back(*c);
    }
    opts.push_back(LsOpts.FilterCids(std::move(cids)));
  }
  if (!f.name.empty()) opts.push_back(LsOpts.FilterName(f.name));
  if (!f.match.empty()) opts.push_back(LsOpts.FilterMatch(f.match));
  if (!f.status.empty()) {
    std::vector<Status> statuses;
    for (const auto& s : splitCommas(f.status)) {
      if (const std::string why = StatusChoice().Check(s); !why.empty()) {
        return Fail(Sprintf("--status: %s", why));
      }
      statuses.emplace_back(std::string_view(s));
    }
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
  // Pages as big as the API allows take the fewest requests; with a total
  // below that, one page of the total.
  std::int32_t page = f.page_size;
  if (page == 0) {
    page = f.limit > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(f.limit, recordLimit))
                       : recordLimit;
  }
  opts.push_back(LsOpts.Limit(page));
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
      if (f.limit > 0 && ++n >= f.limit) {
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
  if (err) return ReportFailure("ls", *err);
  out.End();
  return kExitOK;
}

int RunAdd(const Global& g, const std::vector<std::string>& cids, const AddFlags& f) {
  std::optional<Deadline> deadline;
  if (f.wait) deadline.emplace(f.timeout);
  auto opts = OrReport(AddOptions(f));
  if (!opts) return kExitUsage;
  std::vector<cid::Cid> parsed;
  for (const auto& text : cids) {
    auto c = OrReport(ParseCid(text));
    if (!c) return kExitUsage;
    parsed.push_back(*c);
  }
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  int status = kExitOK;
  std::vector<PinStatusView> added;
  std::optional<PinOutput> out;
  if (!f.wait) out.emplace(g, /*streaming=*/false);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    auto ps = c->Add(deadline ? deadline->ctx : Background(), parsed[i], *opts);
    if (!ps) {
      if (deadline && deadline->ctx.IsDone()) {
        ReportItem("add", cids[i], ranOut(*deadline));
        status = Combine(status, kExitTimeout);
      } else {
        status = Combine(status, ReportItem("add", cids[i], ps.error()));
      }
      continue;
    }
    if (f.wait) {
      added.push_back(*ps);
    } else {
      out->Add(**ps);
    }
  }
  if (out) out->Flush();
  if (f.wait && !added.empty()) status = Combine(status, WaitFor(g, *c, added, *deadline));
  return status;
}

int RunStatus(const Global& g, const std::vector<std::string>& given) {
  auto ids = OrReport(ExpandIds("status", given));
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
      status = Combine(status, ReportItem("status", id, ps.error()));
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

// On a terminal, the line that says how long the command has waited and
// where the requests stand: rewritten in place, and cleared before
// anything else is written and at the end.
class waitLine {
 public:
  explicit waitLine(Clock::time_point start) : start_(start), on_(StderrIsTerminal()) {}
  ~waitLine() { Clear(); }
  waitLine(const waitLine&) = delete;
  waitLine& operator=(const waitLine&) = delete;

  void Show(std::span<const PinWait> pins) {
    if (!on_) return;
    auto statusOf = [](const PinWait& w) {
      return w.Last ? w.Last->GetStatus().Text() : std::string("unknown");
    };
    const PinWait* one = nullptr;
    std::size_t pending = 0;
    std::map<std::string, std::size_t> counts;
    for (const auto& w : pins) {
      if (w.Ended()) continue;
      one = &w;
      ++pending;
      ++counts[Printable(statusOf(w))];
    }
    if (pending == 0) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string text;
    if (pending == 1) {
      text = Sprintf("waiting %.1fs: %s is %s", elapsed, Printable(one->RequestId),
                     Printable(statusOf(*one)));
    } else {
      text = Sprintf("waiting %.1fs for %d requests:", elapsed, pending);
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

// What wait writes of a wait that `follow` runs: each request's last
// status as it ends, the line on a terminal, and at the end what did not
// end. The exit status.
template <class Follow>
int waitAndTell(const Global& g, const Deadline& d, Follow follow) {
  const auto deadline = d.ctx.Deadline().value_or(Clock::time_point::max());
  PinOutput out(g, /*streaming=*/true);
  // Counted from the command's start, which the deadline is `seconds` from.
  waitLine line(deadline == Clock::time_point::max()
                    ? Clock::now()
                    : deadline - std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(d.seconds)));
  int failed = 0;
  bool refused = false;
  WaitOptions options;
  // So that the waiting line's time keeps moving.
  options.ProgressEvery = std::chrono::milliseconds(200);
  const WaitResult waited = follow(options, [&](const WaitProgress& p) {
    for (const std::size_t i : p.Ended) {
      const PinWait& w = p.Pins[i];
      line.Clear();
      if (w.Err) {
        refused = ReportItem("wait", w.RequestId, *w.Err) == kExitKeyRefused || refused;
        ++failed;
        continue;
      }
      out.Add(*w.Last);
      if (w.Last->GetStatus() == StatusFailed) {
        ++failed;
        if (!g.json) ErrAbout("wait", w.RequestId, "the pin failed");
      }
    }
    if (!p.Ended.empty()) FlushOut();
    line.Show(p.Pins);
  });
  line.Clear();
  FlushOut();
  // The wait stopped for a reason of its own, not the time: said once.
  const bool stopped =
      waited.Err && !waited.Err->Is(ErrDeadlineExceeded()) && !waited.Err->Is(ErrCanceled());
  std::size_t pending = 0;
  for (const auto& w : waited.Pins) {
    if (w.Ended()) continue;
    ++pending;
    if (w.Last) out.Add(*w.Last);
    if (!stopped) {
      ErrAbout("wait", w.RequestId,
               Sprintf("still %s after %gs",
                       w.Last ? w.Last->GetStatus().Text() : std::string("unknown"), d.seconds));
    }
  }
  if (stopped) {
    out.Flush();
    refused = ReportFailure("wait", *waited.Err) == kExitKeyRefused || refused;
    if (!g.json)
      Err(Sprintf("wait: %d of %d requests not seen to their end", pending, waited.Pins.size()));
    return refused ? kExitKeyRefused : kExitFailed;
  }
  // What more than the time it has to say: a service that limits requests.
  if (pending > 0 && waited.Err && !waited.Err->SameAs(ErrDeadlineExceeded()) &&
      !waited.Err->SameAs(ErrCanceled())) {
    Err(Sprintf("wait: %s", Explained(*waited.Err)));
  }
  if (refused) return kExitKeyRefused;
  if (failed > 0) return kExitFailed;
  if (pending > 0) return kExitTimeout;
  return kExitOK;
}

}  // namespace

int WaitFor(const Global& g, const Client& c, const std::vector<std::string>& ids,
            const Deadline& d) {
  return waitAndTell(g, d, [&](const WaitOptions& o, const WaitProgressFunc& p) {
    return WaitPinned(c, d.ctx, ids, o, p);
  });
}

int WaitFor(const Global& g, const Client& c, const std::vector<PinStatusView>& pins,
            const Deadline& d) {
  return waitAndTell(g, d, [&](const WaitOptions& o, const WaitProgressFunc& p) {
    return WaitPinned(c, d.ctx, pins, o, p);
  });
}

int RunWait(const Global& g, const std::vector<std::string>& given, double timeout) {
  auto ids = OrReport(ExpandIds("wait", given));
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
    if (!outcome.error().Is(ErrAlreadyRemoved())) return ReportItem("rm", id, outcome.error());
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

using IdSource = std::function<std::optional<std::string>()>;

// A dry run by filter is a listing: it ends once its output cannot be
// written.
int listMatches(const Global& g, const Client& c, LsStream& stream, const Interrupt& stop,
                const IdSource& source, const std::function<int()>& listingEnd) {
  int status = kExitOK;
  for (auto id = source(); id && !OutputFailed(); id = source()) {
    status = Combine(status, removeOne(g, c, *id, /*dry_run=*/true));
  }
  if (OutputFailed()) {
    stream.Cancel();
    return kExitFailed;
  }
  if (stop.Interrupted()) {
    stream.Cancel();
    Err("rm --dry-run interrupted: the matches after those shown were not listed");
    return kExitInterrupted;
  }
  return Combine(status, listingEnd());
}

// Deleting while the listing runs does not disturb it: later pages ask for
// requests created before the last one delivered. The outcomes are told in
// the listing's order: those that end before an earlier one wait for it, at
// most as many as end while it lasts.
int deleteMatches(const Global& g, const Client& c, LsStream& stream, const Interrupt& stop,
                  const IdSource& source, const std::function<int()>& listingEnd) {
  int status = kExitOK;
  std::size_t told = 0, gone = 0;
  std::map<std::size_t, std::pair<std::string, Result<void>>> early;
  // After Ctrl-C the deletes it cut short are counted, not reported each.
  auto say = [&](const std::string& id, const Result<void>& outcome) {
    if (stop.Interrupted() && !outcome && !outcome.error().Is(ErrAlreadyRemoved())) return;
    const int rc = removed(g, id, outcome);
    if (rc == kExitOK) ++gone;
    status = Combine(status, rc);
  };
  auto tell = [&](std::size_t index, const std::string& id, Result<void> outcome) {
    if (index != told) {
      early.emplace(index, std::pair{id, std::move(outcome)});
      return;
    }
    say(id, outcome);
    for (auto it = early.find(++told); it != early.end(); it = early.find(++told)) {
      say(it->second.first, it->second.second);
      early.erase(it);
    }
  };
  const BulkStats stats = BulkRemover(c, kRemovalsInFlight).Run(stop.ctx(), source, tell);
  if (stop.Interrupted()) {
    stream.Cancel();
    FlushOut();
    std::string summary = Sprintf("rm interrupted: removed %d", gone);
    if (stats.Abandoned > 0) {
      summary += Sprintf("; %d in flight, which may or may not have been removed", stats.Abandoned);
    }
    Err(summary + "; the matches after them were not sent");
    return kExitInterrupted;
  }
  if (stats.Stopped) {
    // A refused key or a service gone silent: the rest of the matches
    // were not sent.
    stream.Cancel();
    Err(Sprintf("rm stopped: %s", Explained(*stats.Stopped)));
    return Combine(status, FailedWith(*stats.Stopped));
  }
  return Combine(status, listingEnd());
}

// The matches are taken as the listing streams them, never collected: a
// filter may match more requests than memory holds. One at a time: a page
// handed over whole would have the listing ask for the next while the
// first two decide whether to go on. Ctrl-C ends the listing and the
// deletes in flight; what was removed until then is still told.
int removeMatches(const Global& g, const Client& c, std::vector<LsOption> opts, bool force,
                  bool dry) {
  Interrupt stop(Background());
  LsStream stream = c.Ls(stop.ctx(), std::move(opts));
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
  auto listingEnd = [&] {
    auto err = stream.Errors().Receive();
    WarnOfListing("rm", stream.Report(), "remove");
    if (err) return ReportFailure("rm: listing the matches", *err);
    return kExitOK;
  };
  if (!second) {
    // A lone match is removed only once the listing has ended without a
    // second.
    if (stop.Interrupted()) return kExitInterrupted;
    if (const int rc = listingEnd(); rc != kExitOK) return rc;
    if (!first) {
      Warn("rm", "no pin matches");
      return kExitOK;
    }
    return removeOne(g, c, *first, dry);
  }
  const IdSource source = [&]() -> std::optional<std::string> {
    if (first) return std::exchange(first, std::nullopt);
    if (second) return std::exchange(second, std::nullopt);
    return nextId();
  };
  return dry ? listMatches(g, c, stream, stop, source, listingEnd)
             : deleteMatches(g, c, stream, stop, source, listingEnd);
}

}  // namespace

int RunRm(const Global& g, const std::vector<std::string>& given, const LsFlags& filter,
          bool has_filter, const RmFlags& flags) {
  auto expanded = OrReport(ExpandIds("rm", given));
  if (!expanded) return kExitUsage;
  const std::vector<std::string>& ids = *expanded;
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
  if (has_filter) {
    // A dry run lists every match: nothing is at stake.
    return removeMatches(g, *c, std::move(opts), flags.force || flags.dry_run, flags.dry_run);
  }
  int status = kExitOK;
  for (const auto& id : ids) status = Combine(status, removeOne(g, *c, id, flags.dry_run));
  return status;
}

int RunReplace(const Global& g, const std::string& id, const std::string& cid_text,
               const AddFlags& f) {
  std::optional<Deadline> deadline;
  if (f.wait) deadline.emplace(f.timeout);
  auto opts = OrReport(AddOptions(f));
  if (!opts) return kExitUsage;
  auto target = OrReport(ParseCid(cid_text));
  if (!target) return kExitUsage;
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  auto ps = c->Replace(deadline ? deadline->ctx : Background(), id, *target, std::move(*opts));
  if (!ps) {
    if (deadline && deadline->ctx.IsDone()) {
      ReportItem("replace", id, ranOut(*deadline));
      return kExitTimeout;
    }
    return ReportItem("replace", id, ps.error());
  }
  if (f.wait) return WaitFor(g, *c, std::vector<PinStatusView>{*ps}, *deadline);
  PinOutput out(g, /*streaming=*/false);
  out.Add(**ps);
  return kExitOK;
}

int RunStat(const Global& g) {
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  const std::string_view statuses[] = {StatusQueued, StatusPinning, StatusPinned, StatusFailed};
  std::vector<Status> every;
  for (const auto s : statuses) every.emplace_back(s);
  std::int64_t counts[4] = {};
  auto total = c->Count(Background(), {LsOpts.FilterStatus(every)});
  if (!total) return ReportFailure("stat", total.error());
  // Counts of separate requests are of separate moments: while the service
  // changes (an import running) they need not add up. Up to a page of pins
  // are listed in one request instead, and counted here: every count is of
  // the moment that page was made. Beyond that, a count each.
  bool one_moment = false;
  if (*total < recordLimit) {
    auto all = c->LsSync(Background(), {LsOpts.FilterStatus(every), LsOpts.Limit(recordLimit)});
    if (all.err) return ReportFailure("stat", *all.err);
    if (all.pins.size() < static_cast<std::size_t>(recordLimit)) {
      one_moment = true;
      for (const auto& v : all.pins) {
        const std::string status = v->GetStatus().Text();
        for (int i = 0; i < 4; ++i) counts[i] += status == statuses[i] ? 1 : 0;
      }
      *total = static_cast<std::int32_t>(all.pins.size());
    }
  }
  if (!one_moment) {
    for (int i = 0; i < 4; ++i) {
      auto n = c->Count(Background(), {LsOpts.FilterStatus({Status(statuses[i])})});
      if (!n) return ReportFailure("stat", n.error());
      counts[i] = *n;
    }
  }
  if (g.json) {
    std::string line;
    json::Writer w(line);
    w.BeginObject();
    for (int i = 0; i < 4; ++i) w.Key(statuses[i]).Int(counts[i]);
    w.Key("total").Int(*total).Key("one_moment").Bool(one_moment).EndObject();
    Out(line);
    return kExitOK;
  }
  const Table table({{"STATUS", 7}, {"COUNT", 0}});
  if (!g.no_headers) table.Header();
  for (int i = 0; i < 4; ++i) table.Row({std::string(statuses[i]), std::to_string(counts[i])});
  table.Row({"total", std::to_string(*total)});
  if (!one_moment) {
    FlushOut();
    std::fprintf(stderr,
                 "varnolt: stat: %d or more pins, counted one request each: while the service "
                 "changes, the counts need not add up to the total\n",
                 recordLimit);
  }
  return kExitOK;
}

namespace {

// The flags of a pin that add and replace make.
void addPinFlags(CLI::App& cmd, AddFlags& f) {
  Shown(cmd.add_option("--name", f.name, "The pin's name (at most 255 bytes)"), "NAME");
  Shown(Repeatable(cmd.add_option("--origin", f.origins,
                                  "A multiaddress that holds the content (repeatable)")),
        "MULTIADDR");
  Shown(Repeatable(cmd.add_option("--meta", f.meta, "KEY=VALUE stored with the pin (repeatable)")),
        "KEY=VALUE");
  cmd.add_flag("--wait", f.wait, "Wait until the pin ends pinned or failed");
  Shown(cmd.add_option("--timeout", f.timeout,
                       "With --wait: seconds the whole command may take, the request that "
                       "makes the pin included (default 300)")
            ->check(Number(false, 0, true, kMaxSeconds)),
        "SECONDS");
}

// Request ids as arguments, "-" for standard input.
CLI::Option* addIds(CLI::App& cmd, std::vector<std::string>& ids) {
  return Shown(
      cmd.add_option("ID", ids, "Request ids (- reads them from standard input, one a line)"),
      "ID...");
}

void addLsCommand(Commands& r) {
  r.Add<LsFlags>(
      CommandHelp("ls", "List pin requests, streaming them as they arrive").Examples(R"(Examples:
  varnolt ls                                   the pinned ones
  varnolt ls --status queued,pinning --limit 20
  varnolt ls --status failed --page-size 100    100 a request
  varnolt ls --name SITE --match ipartial --after 2024-05-01T00:00:00Z
  varnolt --json ls | jq -r .pin.cid)"),
      [](CLI::App& cmd, LsFlags& f) {
        LsFilterFlags().Add(cmd, f);
        Shown(cmd.add_option("--limit", f.limit, "Show at most this many pins (default: all)")
                  ->check(Number(true, 1, false, 1e12)),
              "N");
        Shown(cmd.add_option("--page-size", f.page_size,
                             "Pins asked of the service a request (1 to 1000; default 1000, or "
                             "--limit when smaller)")
                  ->check(Number(true, 1, false, 1000)),
              "N");
        Shown(cmd.add_option("--max", f.limit,
                             "The same as --limit (its older name, kept for scripts)")
                  ->check(Number(true, 1, false, 1e12)),
              "N");
      },
      [](const Global& g, LsFlags& f) { return RunLs(g, f); });
}

void addAddCommand(Commands& r) {
  struct addArgs {
    std::vector<std::string> cids;
    AddFlags f;
  };
  r.Add<addArgs>(
      CommandHelp("add", "Ask the service to pin a CID, or every CID of a file")
          .Examples(R"(Examples:
  varnolt add bafy... --name site --meta app=blog --wait
  varnolt add --meta app=blog --origin /ip4/10.0.0.1/tcp/4001 bafy...
  varnolt add --from cids.txt --concurrency 32   one CID a line, # comments
  varnolt add --from cids.txt --skip-existing    again after a stop: only what is not there
  varnolt -q add bafy...                         the request id only)"),
      [](CLI::App& cmd, addArgs& a) {
        Shown(cmd.add_option("CID", a.cids,
                             "The CID to pin (or several, each with the same options)"),
              "CID...");
        addPinFlags(cmd, a.f);
        Shown(cmd.add_option("--from", a.f.from,
                             "Pin every CID of FILE (- for standard input): one a line, "
                             "optionally a blank and the pin's name; lines starting with # are "
                             "comments"),
              "FILE");
        Shown(cmd.add_option("--concurrency", a.f.concurrency,
                             "Requests at once for --from (1 to 256; default 8)")
                  ->check(Number(true, 1, false, 256)),
              "N");
        cmd.add_flag("--skip-existing", a.f.skip_existing,
                     "With --from: ask the service first, 10 CIDs a listing, and skip the lines "
                     "it holds queued, pinning or pinned under the same name (meta and origins "
                     "too, where given); one it holds otherwise is reported, not added. Finishes "
                     "a run that stopped");
        cmd.add_flag("--add-differing", a.f.add_differing,
                     "With --skip-existing: add a line's CID even when the service holds it under "
                     "another name, meta or origins");
      },
      [](const Global& g, addArgs& a) {
        if (a.f.from.empty() == a.cids.empty()) {
          Err("add: give one CID or --from FILE");
          return kExitUsage;
        }
        if (a.f.skip_existing && a.f.from.empty()) {
          Err("add: --skip-existing goes with --from FILE");
          return kExitUsage;
        }
        if (a.f.add_differing && !a.f.skip_existing) {
          Err("add: --add-differing goes with --skip-existing");
          return kExitUsage;
        }
        return a.f.from.empty() ? RunAdd(g, a.cids, a.f) : RunAddFrom(g, a.f);
      });
}

void addStatusCommand(Commands& r) {
  r.Add<std::vector<std::string>>(
      CommandHelp("status", "Show pin requests by request id").Examples(R"(Examples:
  varnolt status 1a2b...
  varnolt ls -q --status queued | varnolt status -
  varnolt --json status 1a2b... | jq -r .status)"),
      [](CLI::App& cmd, std::vector<std::string>& ids) { addIds(cmd, ids)->required(); },
      [](const Global& g, std::vector<std::string>& ids) { return RunStatus(g, ids); });
}

void addWaitCommand(Commands& r) {
  struct waitArgs {
    std::vector<std::string> ids;
    double timeout = 300;
  };
  r.Add<waitArgs>(
      CommandHelp("wait", "Wait until pin requests end pinned or failed").Examples(R"(Examples:
  varnolt wait 1a2b... --timeout 60
  varnolt ls -q --status queued,pinning | varnolt wait -)"),
      [](CLI::App& cmd, waitArgs& a) {
        addIds(cmd, a.ids)->required();
        Shown(cmd.add_option("--timeout", a.timeout,
                             "Seconds the command may take at most, every request included "
                             "(default 300)")
                  ->check(Number(false, 0, true, kMaxSeconds)),
              "SECONDS");
      },
      [](const Global& g, waitArgs& a) { return RunWait(g, a.ids, a.timeout); });
}

void addRmCommand(Commands& r) {
  struct rmArgs {
    std::vector<std::string> ids;
    LsFlags ls;
    LsFilterFlags filters;
    RmFlags f;
  };
  r.Add<rmArgs>(
      CommandHelp("rm", "Remove pin requests by id, or every one a filter matches")
          .Examples(R"(Examples:
  varnolt rm 1a2b...
  varnolt rm --name old --dry-run                what would go
  varnolt rm --name old --force                  every match
  varnolt ls -q --before 2024-01-01T00:00:00Z | varnolt rm -)"),
      [](CLI::App& cmd, rmArgs& a) {
        addIds(cmd, a.ids);
        a.filters.Add(cmd, a.ls);
        cmd.add_flag("--force", a.f.force,
                     "Remove every match when the filters match more than one");
        cmd.add_flag("--dry-run", a.f.dry_run,
                     "List what would be removed (every match of the filters), remove nothing");
      },
      [](const Global& g, rmArgs& a) { return RunRm(g, a.ids, a.ls, a.filters.Given(), a.f); });
}

void addReplaceCommand(Commands& r) {
  struct replaceArgs {
    std::string id;
    std::string cid;
    AddFlags f;
  };
  r.Add<replaceArgs>(
      CommandHelp("replace", "Replace a pin request by one for another CID").Examples(R"(Examples:
  varnolt replace 1a2b... bafy... --name site-v2 --wait)"),
      [](CLI::App& cmd, replaceArgs& a) {
        Shown(cmd.add_option("ID", a.id, "The request id to replace")->required(), "ID");
        Shown(cmd.add_option("CID", a.cid, "The CID to pin instead")->required(), "CID");
        addPinFlags(cmd, a.f);
      },
      [](const Global& g, replaceArgs& a) { return RunReplace(g, a.id, a.cid, a.f); });
}

void addStatCommand(Commands& r) {
  r.Add(CommandHelp("stat", "Count the service's pin requests in each status").Examples(R"(Examples:
  varnolt stat
  varnolt --json stat | jq .total)"),
        [](const Global& g) { return RunStat(g); });
}

}  // namespace

void AddPinCommands(Commands& r) {
  addLsCommand(r);
  addAddCommand(r);
  addStatusCommand(r);
  addWaitCommand(r);
  addRmCommand(r);
  addReplaceCommand(r);
  addStatCommand(r);
}

}  // namespace varnolt::cli
