// add --from: many CIDs at once, one a line with an optional name after a
// blank, sent by the bulk engine from its event loops. Every line ends added
// or reported.
#include "cmd/varnolt/cli/bulk.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/cid/cid.hpp"

namespace varnolt::cli {

namespace {

struct entry {
  std::size_t line;
  std::string text;  // the line as read, for reports
  cid::Cid cid;
  std::string name;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void Progress::Paint(std::size_t ok, std::size_t bad, std::size_t skipped) {
  if (!show_) return;
  std::string line = "\r";
  if (total_ != 0) {
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = std::min(kWidth, (ok + bad + skipped) * kWidth / total_);
    line.append("[").append(filled, '#').append(kWidth - filled, '.').append("] ");
    line.append(Sprintf("%d/%d %s", ok, total_, verb_));
  } else {
    line.append(Sprintf("%d %s", ok, verb_));
  }
  if (skipped != 0) line.append(Sprintf(", %d already there", skipped));
  line.append(Sprintf(", %d failed", bad));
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

int RunAddFrom(const Global& g, const AddFlags& f) {
  // With --wait, --timeout bounds the whole run, the adds included.
  std::optional<Deadline> deadline;
  if (f.wait) deadline.emplace(f.timeout);
  const Context ctx = deadline ? deadline->ctx : Background();
  std::ifstream file;
  std::istream* in = &std::cin;
  if (f.from != "-") {
    file.open(f.from);
    if (!file) {
      Err(Sprintf("add: cannot read %q", f.from));
      return kExitUsage;
    }
    in = &file;
  }
  // The options every line shares (its own name aside) are checked before
  // anything is read or sent.
  AddFlags shared = f;
  shared.name.clear();
  auto base_opts = OrReport(AddOptions(shared));
  if (!base_opts) return kExitUsage;
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;

  std::size_t invalid = 0;
  std::vector<entry> work;
  std::string line;
  for (std::size_t n = 1; std::getline(*in, line); ++n) {
    const std::string_view t = trim(line);
    // Blank lines carry nothing; "#" starts a comment line.
    if (t.empty() || t.front() == '#') continue;
    const std::size_t blank = t.find_first_of(" \t");
    const std::string_view text = t.substr(0, blank);
    const std::string name(blank == std::string_view::npos ? std::string_view()
                                                           : trim(t.substr(blank)));
    auto parsed = cid::Parse(text);
    Result<void> name_ok = {};
    if (parsed && !name.empty()) name_ok = CheckAddOptions({PinOpts.WithName(name)});
    if (!parsed || !name_ok) {
      ++invalid;
      const Error& e = !parsed ? parsed.error() : name_ok.error();
      if (g.json) {
        std::string obj;
        json::Writer w(obj);
        w.BeginObject().Key("line").Int(static_cast<std::int64_t>(n)).Key("input").String(t);
        w.Key("error").String(e.Text()).EndObject();
        Out(obj);
      } else {
        Err(Sprintf("line %d: %q: %s", n, t, e.Text()));
      }
      continue;
    }
    work.push_back({n, std::string(t), *parsed, name.empty() ? f.name : name});
  }

  Interrupt stop(ctx);
  BulkAdder adder(*c, std::max(1, std::min<int>(f.concurrency, static_cast<int>(work.size()))));
  Progress bar("added", work.size(), StderrIsTerminal());
  std::size_t next = 0;
  std::size_t failed = 0;
  bool refused = false;
  std::vector<std::string> added(work.size());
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
  auto source = [&]() -> std::optional<BulkAdd> {
    if (next >= work.size()) return std::nullopt;
    const entry& e = work[next++];
    std::vector<AddOption> opts = *base_opts;
    if (!e.name.empty()) opts.push_back(PinOpts.WithName(e.name));
    return BulkAdd{e.cid, std::move(opts)};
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
    const entry& e = work[i];
    // Any failure counts, an answer that is no usable pin status as much
    // as a refusal.
    if (!ps) {
      ++failed;
      refused = refused || FailedWith(ps.error()) == kExitKeyRefused;
      if (g.json) {
        std::string text;
        json::Writer w(text);
        w.BeginObject().Key("line").Int(static_cast<std::int64_t>(e.line));
        w.Key("input").String(e.text);
        FailureMembers(w, ps.error());
        w.EndObject();
        batch.append(text).push_back('\n');
      } else if (!stop.Interrupted()) {
        write_out();
        bar.Clear();
        Err(Sprintf("line %d: %s: %s", e.line, e.cid.String(), Explained(ps.error())));
      }
    } else {
      added[i] = (*ps)->GetRequestId();
      batch.append(text);
    }
    if (batch.size() >= 16384) {
      bar.Clear();
      write_out();
    }
  };
  const BulkStats stats = adder.Run(stop.ctx(), source, shape, sink, [&](const BulkStats& s) {
    bar.Paint(s.Ended - s.Failed, s.Failed);
  });
  bar.Clear();
  write_out();
  FlushOut();
  if (stop.Interrupted()) {
    // Those abandoned in flight may or may not have been added.
    const auto abandoned = static_cast<std::size_t>(stats.Abandoned);
    std::fprintf(stderr,
                 "varnolt: interrupted: added %zu of %zu; %zu failed, %zu abandoned in flight, "
                 "%zu not sent\n",
                 static_cast<std::size_t>(stats.Ended) - failed, work.size() + invalid,
                 failed - abandoned, abandoned,
                 work.size() - static_cast<std::size_t>(stats.Ended));
    return kExitInterrupted;
  }

  const std::size_t bad = failed;
  std::fprintf(stderr, "varnolt: added %zu of %zu; %zu failed, %zu invalid lines\n",
               work.size() - bad, work.size() + invalid, bad, invalid);
  int status = refused ? kExitKeyRefused : (bad > 0 || invalid > 0) ? kExitFailed : kExitOK;
  if (f.wait) {
    std::vector<std::string> ids;
    for (auto& id : added) {
      if (!id.empty()) ids.push_back(std::move(id));
    }
    if (!ids.empty()) status = Combine(status, WaitFor(g, *c, ids, *deadline));
  }
  return status;
}

}  // namespace varnolt::cli
