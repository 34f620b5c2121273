#include "cmd/varnolt/cli/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "cmd/varnolt/cli/bulk.hpp"
#include "cmd/varnolt/cli/config.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::cli {

namespace {

using Clock = std::chrono::steady_clock;

bool gzipName(std::string_view path) { return path.ends_with(".gz"); }

// Every status there is, for listings that mean every pin.
std::vector<std::string> allStatuses() { return {"queued", "pinning", "pinned", "failed"}; }

// JSON lines out to a file or standard output, gzip-compressed for a name
// ending in .gz.
class LineWriter {
 public:
  Result<void> Open(const std::string& path) {
    if (path.empty() || path == "-") {
      file_ = stdout;
      return {};
    }
    if (gzipName(path)) {
      gz_ = gzopen(path.c_str(), "wb6");
      if (gz_ == nullptr) return Fail(Errorf("cannot write %q", path));
      return {};
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return Fail(Errorf("cannot write %q", path));
    own_ = true;
    return {};
  }
  // Whole lines, so that a reader of a cut-short file sees only whole ones.
  bool Write(std::string_view text) {
    buf_.append(text);
    return buf_.size() < (1 << 16) || Flush();
  }
  bool Flush() {
    bool ok = true;
    if (gz_ != nullptr) {
      ok = buf_.empty() || gzwrite(gz_, buf_.data(), static_cast<unsigned>(buf_.size())) ==
                               static_cast<int>(buf_.size());
    } else if (!buf_.empty()) {
      ok = std::fwrite(buf_.data(), 1, buf_.size(), file_) == buf_.size();
      ok = std::fflush(file_) == 0 && ok;
    }
    buf_.clear();
    return ok;
  }
  bool Close() {
    bool ok = Flush();
    if (gz_ != nullptr) ok = gzclose(gz_) == Z_OK && ok;
    gz_ = nullptr;
    if (own_) ok = std::fclose(file_) == 0 && ok;
    own_ = false;
    return ok;
  }

 private:
  std::FILE* file_ = nullptr;
  gzFile gz_ = nullptr;
  bool own_ = false;
  std::string buf_;
};

// Lines from a file or standard input; zlib reads gzip and plain text alike.
class LineReader {
 public:
  ~LineReader() {
    if (gz_ != nullptr) gzclose(gz_);
  }
  Result<void> Open(const std::string& path) {
    gz_ = path == "-" ? gzdopen(::dup(0), "rb") : gzopen(path.c_str(), "rb");
    if (gz_ == nullptr) return Fail(Errorf("cannot read %q", path));
    gzbuffer(gz_, 1 << 17);
    return {};
  }
  // The next line without its line break; absent at the end.
  std::optional<std::string> Next() {
    std::string line;
    char chunk[8192];
    for (;;) {
      if (gzgets(gz_, chunk, sizeof chunk) == nullptr) {
        if (line.empty()) return std::nullopt;
        return line;
      }
      line.append(chunk);
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
    }
  }

 private:
  gzFile gz_ = nullptr;
};

// A pin to add at the target, and how to name it in reports.
struct PinToAdd {
  std::string label;  // "line 12" or the source's request id
  cid::Cid cid;
  std::vector<AddOption> opts;
  std::uint64_t key = 0;
};

// The options of an add that keep the source's name, origins and meta.
Result<std::vector<AddOption>> addOptionsOf(const std::string& name,
                                            const std::optional<StringList>& origins,
                                            const std::optional<StringMap>& meta) {
  std::vector<AddOption> opts;
  if (!name.empty()) opts.push_back(PinOpts.WithName(name));
  if (origins && !origins->empty()) {
    auto parsed = ParseOrigins(*origins);
    if (!parsed) return Fail(parsed.error());
    opts.push_back(PinOpts.WithOrigins(std::move(*parsed)));
  }
  if (meta) opts.push_back(PinOpts.WithMeta(*meta));
  if (auto ok = CheckAddOptions(opts); !ok) return Fail(ok.error());
  return opts;
}

// What an import or a copy did: counted by the source, on a thread of its
// own, and by the sink.
struct Tally {
  std::atomic<std::size_t> added = 0;
  std::atomic<std::size_t> there = 0;
  std::atomic<std::size_t> failed = 0;
};

// Sends the pins that `next` gives to `target`, `concurrency` at a time,
// skipping those `held` has and adding each one added to it; failures are
// reported as `label: error`. The summary goes to standard error; the exit
// status says whether everything was added and whether Ctrl-C cut it short.
int sendAll(const std::string& verb, const Client& target, int concurrency, HeldPins& held,
            Tally& tally, Interrupt& stop, const std::function<std::optional<PinToAdd>()>& next,
            const std::function<int()>& after_source = {}) {
  Progress bar("added", 0, StderrIsTerminal());
  BulkAdder adder(target, std::clamp(concurrency, 1, 256));
  // The source runs on a thread of its own beside the sink: what both
  // touch is under the lock.
  std::mutex mu;
  std::unordered_map<std::size_t, PinToAdd> in_flight;
  std::size_t taken = 0;
  std::size_t not_sent = 0;
  auto source = [&]() -> std::optional<BulkAdd> {
    for (;;) {
      std::optional<PinToAdd> p = next();
      if (!p) return std::nullopt;
      std::lock_guard lock(mu);
      if (held.Has(p->key)) {
        ++tally.there;
        continue;
      }
      // Twice in the same input: the second finds the first.
      held.Add(p->key);
      BulkAdd add{p->cid, p->opts};
      in_flight.emplace(taken++, std::move(*p));
      return add;
    }
  };
  auto sink = [&](std::size_t i, Result<PinStatusView> ps) {
    std::lock_guard lock(mu);
    auto it = in_flight.find(i);
    if (ps) {
      ++tally.added;
    } else if (ps.error().Is(openapi::ErrNotSent())) {
      ++not_sent;
    } else {
      ++tally.failed;
      // Once the run stopped, its reason stands for the failures after it.
      if (!stop.Interrupted() && !adder.Stopped()) {
        bar.Clear();
        Err(Sprintf("%s: %s: %s", it->second.label, it->second.cid.String(), ps.error().Text()));
      }
    }
    in_flight.erase(it);
  };
  const BulkStats stats = adder.Run(stop.ctx(), source, sink, [&](const BulkStats&) {
    std::lock_guard lock(mu);
    bar.Paint(tally.added, tally.failed, tally.there);
  });
  bar.Clear();
  int status = after_source ? after_source() : kExitOK;
  if (stats.Stopped) {
    Err(Sprintf("%s stopped: %s", verb, Explained(*stats.Stopped)));
    status = Combine(status, FailedWith(*stats.Stopped));
  }
  const auto abandoned = static_cast<std::size_t>(stats.Abandoned);
  const std::size_t failed = tally.failed;
  std::fprintf(stderr, "varnolt: %s%s: added %zu, already there %zu, failed %zu", verb.c_str(),
               stop.Interrupted() ? " interrupted" : "", tally.added.load(), tally.there.load(),
               failed - std::min(failed, abandoned));
  if (abandoned != 0) std::fprintf(stderr, ", %zu abandoned in flight", abandoned);
  if (not_sent != 0) std::fprintf(stderr, ", %zu not sent", not_sent);
  if (stats.Limited != 0) {
    std::fprintf(stderr, " (%zu refused by the service's rate limit and sent again)",
                 static_cast<std::size_t>(stats.Limited));
  }
  if (stats.Stopped && !stop.Interrupted()) std::fputs("; the rest was not sent", stderr);
  std::fputc('\n', stderr);
  if (stop.Interrupted()) return kExitInterrupted;
  if (tally.failed > 0) status = Combine(status, kExitFailed);
  return status;
}

// The service to copy to: a stored one by name, or a URL with a key file.
Result<Client> connectTarget(const Global& g, const CopyFlags& f) {
  if (!f.to.empty()) {
    auto service = LookupService(f.to);
    if (!service) return Fail(service.error());
    return ConnectWith(g, std::move(service->url), std::move(service->key));
  }
  if (f.to_key_file.empty()) return Fail("copy: --to-url needs --to-key-file");
  auto key = ReadKeyFile(f.to_key_file);
  if (!key) return Fail(key.error());
  return ConnectWith(g, f.to_url, std::move(*key));
}

}  // namespace

std::uint64_t HeldPins::Key(const cid::Cid& cid, std::string_view name) {
  std::string text = cid.KeyString();
  text.push_back('\0');
  text.append(name);
  return std::hash<std::string>()(text);
}

Result<void> HeldPins::Load(const Context& ctx, const Client& c) {
  std::vector<Status> all;
  for (const auto& s : allStatuses()) all.emplace_back(std::string_view(s));
  LsPageStream stream =
      c.LsPages(ctx, {LsOpts.FilterStatus(std::move(all)), LsOpts.Limit(recordLimit)});
  while (auto page = stream.Pages().Receive()) {
    for (const PinStatusView& v : *page) {
      sorted_.push_back(Key(v->GetPin()->GetCid(), v->GetPin()->GetName()));
    }
  }
  if (auto err = stream.Errors().Receive()) return Fail(*err);
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  sorted_.shrink_to_fit();
  return {};
}

bool HeldPins::Has(std::uint64_t key) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), key) ||
         std::binary_search(tail_.begin(), tail_.end(), key);
}

void HeldPins::Add(std::uint64_t key) {
  tail_.insert(std::lower_bound(tail_.begin(), tail_.end(), key), key);
  // A short tail keeps each insertion cheap; a million pins added to an
  // empty service cost some 250 merges, a fraction of a second.
  if (tail_.size() < 4096) return;
  const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
  sorted_.insert(sorted_.end(), tail_.begin(), tail_.end());
  std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end());
  tail_.clear();
}

int RunExport(const Global& g, const ExportFlags& f) {
  LsFlags ls = f.ls;
  if (ls.status.empty()) ls.status = allStatuses();
  if (ls.limit == 0) ls.limit = recordLimit;
  auto opts = OrReport(LsOptions(ls));
  if (!opts) return kExitUsage;
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  LineWriter out;
  if (auto ok = out.Open(f.out); !ok) {
    Err(Sprintf("export: %s", ok.error().Text()));
    return kExitUsage;
  }
  Interrupt stop(Background());
  Progress bar("exported", 0, StderrIsTerminal() && !(f.out.empty() || f.out == "-"));
  LsPageStream stream = c->LsPages(stop.ctx(), std::move(*opts));
  std::size_t n = 0;
  auto painted = Clock::now();
  bool write_ok = true;
  std::string line;
  while (auto page = stream.Pages().Receive()) {
    for (const auto& v : *page) {
      line.clear();
      AppendWireJSON(line, *v);
      line.push_back('\n');
      write_ok = out.Write(line) && write_ok;
      ++n;
    }
    if (Clock::now() - painted >= std::chrono::milliseconds(100)) {
      painted = Clock::now();
      bar.Paint(n, 0);
    }
  }
  bar.Clear();
  write_ok = out.Close() && write_ok;
  std::optional<Error> err = stream.Errors().Receive();
  std::fprintf(stderr, "varnolt: export%s: %zu pins\n", stop.Interrupted() ? " interrupted" : "",
               n);
  if (stop.Interrupted()) return kExitInterrupted;
  if (!write_ok) {
    Err(Sprintf("export: cannot write %q", f.out.empty() ? "-" : f.out));
    return kExitFailed;
  }
  if (err) {
    Err(Sprintf("export: %s", err->Text()));
    return kExitFailed;
  }
  return kExitOK;
}

int RunImport(const Global& g, const std::string& file, int concurrency) {
  LineReader in;
  if (auto ok = in.Open(file); !ok) {
    Err(Sprintf("import: %s", ok.error().Text()));
    return kExitUsage;
  }
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  Interrupt stop(Background());
  HeldPins held;
  if (auto ok = held.Load(stop.ctx(), *c); !ok) {
    Err(Sprintf("import: listing what the service holds: %s", ok.error().Text()));
    return stop.Interrupted() ? kExitInterrupted : kExitFailed;
  }
  Tally tally;
  std::size_t line_no = 0;
  auto next = [&]() -> std::optional<PinToAdd> {
    while (auto line = in.Next()) {
      ++line_no;
      if (line->find_first_not_of(" \t") == std::string::npos) continue;
      auto bad = [&](const std::string& why) {
        ++tally.failed;
        Err(Sprintf("line %d: %s", line_no, why));
      };
      openapi::PinStatus ps;
      if (auto ok = ps.UnmarshalJSON(*line); !ok) {
        bad(ok.error().Text());
        continue;
      }
      const openapi::Pin& pin = ps.GetPin();
      auto parsed = cid::Parse(pin.GetCid());
      if (!parsed) {
        bad(Sprintf("cid %q: %s", pin.GetCid(), parsed.error().Text()));
        continue;
      }
      auto opts = addOptionsOf(pin.GetName(), pin.GetOrigins(), pin.GetMeta());
      if (!opts) {
        bad(opts.error().Text());
        continue;
      }
      return PinToAdd{Sprintf("line %d", line_no), *parsed, std::move(*opts),
                      HeldPins::Key(*parsed, pin.GetName())};
    }
    return std::nullopt;
  };
  return sendAll("import", *c, concurrency, held, tally, stop, next);
}

int RunCopy(const Global& g, const CopyFlags& f, int concurrency) {
  LsFlags ls = f.ls;
  if (ls.status.empty()) ls.status = {"queued", "pinning", "pinned"};
  if (ls.limit == 0) ls.limit = recordLimit;
  auto opts = OrReport(LsOptions(ls));
  if (!opts) return kExitUsage;
  auto from = OrReport(Connect(g));
  if (!from) return kExitUsage;
  auto to = OrReport(connectTarget(g, f));
  if (!to) return kExitUsage;
  Interrupt stop(Background());
  HeldPins held;
  if (auto ok = held.Load(stop.ctx(), *to); !ok) {
    Err(Sprintf("copy: listing what %s holds: %s", f.to.empty() ? f.to_url : f.to,
                ok.error().Text()));
    return stop.Interrupted() ? kExitInterrupted : kExitFailed;
  }
  LsPageStream stream = from->LsPages(stop.ctx(), std::move(*opts));
  Tally tally;
  PinPage page;
  std::size_t at = 0;  // the next pin's place in page
  auto next = [&]() -> std::optional<PinToAdd> {
    for (;;) {
      if (at == page.size()) {
        auto more = stream.Pages().Receive();
        if (!more) return std::nullopt;
        page = std::move(*more);
        at = 0;
      }
      const PinStatusView& v = page[at++];
      auto pin = v->GetPin();
      const cid::Cid cid = pin->GetCid();
      auto opts = addOptionsOf(pin->GetName(), pin->GetOrigins(), pin->GetMeta());
      if (!opts) {
        ++tally.failed;
        Err(Sprintf("%s: %s", v->GetRequestId(), opts.error().Text()));
        continue;
      }
      return PinToAdd{v->GetRequestId(), cid, std::move(*opts), HeldPins::Key(cid, pin->GetName())};
    }
  };
  auto listing_status = [&]() -> int {
    if (auto err = stream.Errors().Receive(); err && !stop.Interrupted()) {
      Err(Sprintf("copy: listing the pins to copy: %s", err->Text()));
      return kExitFailed;
    }
    return kExitOK;
  };
  if (f.dry_run) {
    // What would be added, one line each, and nothing sent.
    while (auto p = next()) {
      if (held.Has(p->key)) {
        ++tally.there;
        continue;
      }
      held.Add(p->key);
      ++tally.added;
      Out(Sprintf("would add %s %s", p->cid.String(), p->label));
    }
    int status = listing_status();
    std::fprintf(stderr, "varnolt: copy --dry-run: would add %zu, already there %zu, failed %zu\n",
                 tally.added.load(), tally.there.load(), tally.failed.load());
    if (stop.Interrupted()) return kExitInterrupted;
    return tally.failed > 0 ? Combine(status, kExitFailed) : status;
  }
  return sendAll("copy", *to, concurrency, held, tally, stop, next, listing_status);
}

void AddTransferCommands(CLI::App& app, const Global& g, int& status, TransferFlags& f,
                         void (*add_ls_filters)(CLI::App*, LsFlags&), const BuildLater& later) {
  ExportFlags& export_flags = f.exp;
  auto* exp = app.add_subcommand(
      "export", "Write every matching pin request as one JSON object a line (default: all)");
  later(exp, [exp, &export_flags, add_ls_filters] {
    add_ls_filters(exp, export_flags.ls);
    exp->add_option("-o,--output", export_flags.out,
                    "Write to this file instead of standard output; gzip when it ends in .gz")
        ->option_text("FILE");
  });
  exp->callback([&] { status = RunExport(g, export_flags); });

  std::string& import_file = f.import_file;
  int& import_concurrency = f.import_concurrency;
  auto* imp = app.add_subcommand(
      "import",
      "Pin every line's CID with its name, origins and meta, skipping pins already there");
  later(imp, [imp, &import_file, &import_concurrency] {
    imp->add_option("file", import_file, "An export's JSON lines (gzip or plain), or - for stdin")
        ->required()
        ->option_text("FILE|-");
    imp->add_option("--concurrency", import_concurrency,
                    "Requests in flight (1 to 256; default 32)")
        ->check(CLI::Range(1, 256))
        ->option_text("N");
  });
  imp->callback([&] { status = RunImport(g, import_file, import_concurrency); });

  CopyFlags& copy_flags = f.copy;
  int& copy_concurrency = f.copy_concurrency;
  auto* cp =
      app.add_subcommand("copy",
                         "Copy matching pins to another service, skipping those already there "
                         "(default: every status but failed)");
  later(cp, [cp, &copy_flags, &copy_concurrency, add_ls_filters] {
    add_ls_filters(cp, copy_flags.ls);
    cp->add_option("--to", copy_flags.to, "The configured service to copy to")->option_text("NAME");
    cp->add_option("--to-url", copy_flags.to_url, "The URL of the service to copy to")
        ->option_text("URL");
    cp->add_option("--to-key-file", copy_flags.to_key_file, "The API key of the service to copy to")
        ->option_text("FILE");
    cp->add_flag("--dry-run", copy_flags.dry_run, "Say what would be added; add nothing");
    cp->add_option("--concurrency", copy_concurrency, "Requests in flight (1 to 256; default 32)")
        ->check(CLI::Range(1, 256))
        ->option_text("N");
  });
  cp->callback([&] {
    if (copy_flags.to.empty() == copy_flags.to_url.empty()) {
      Err("copy: give --to NAME or --to-url URL");
      status = kExitUsage;
      return;
    }
    status = RunCopy(g, copy_flags, copy_concurrency);
  });
}

}  // namespace varnolt::cli
