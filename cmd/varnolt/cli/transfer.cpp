#include "cmd/varnolt/cli/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "cmd/varnolt/cli/bulk.hpp"
#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/config.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json_reader.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/multiformats/varint.hpp"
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
    errno = 0;
    if (gzipName(path)) {
      gz_ = gzopen(path.c_str(), "wb6");
      if (gz_ == nullptr)
        return Fail(Errorf("cannot write %q: %s", path, std::strerror(errno != 0 ? errno : EIO)));
      return {};
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return Fail(Errorf("cannot write %q: %s", path, std::strerror(errno)));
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
    errno = 0;
    if (gz_ != nullptr) {
      ok = buf_.empty() || gzwrite(gz_, buf_.data(), static_cast<unsigned>(buf_.size())) ==
                               static_cast<int>(buf_.size());
    } else if (file_ == stdout) {
      // Standard output's failure is the command's to report (FinishOutput).
      ok = WriteOut(buf_) && FlushOut();
    } else if (!buf_.empty()) {
      ok = std::fwrite(buf_.data(), 1, buf_.size(), file_) == buf_.size();
      ok = std::fflush(file_) == 0 && ok;
    }
    buf_.clear();
    return failed(ok);
  }
  bool Close() {
    bool ok = Flush();
    errno = 0;
    if (gz_ != nullptr) ok = failed(gzclose(gz_) == Z_OK) && ok;
    gz_ = nullptr;
    if (own_) ok = failed(std::fclose(file_) == 0) && ok;
    own_ = false;
    return ok;
  }
  // Why the first write that failed did.
  std::string Why() const { return std::strerror(why_ != 0 ? why_ : EIO); }

 private:
  bool failed(bool ok) {
    if (!ok && why_ == 0) why_ = errno;
    return ok;
  }

  int why_ = 0;
  std::FILE* file_ = nullptr;
  gzFile gz_ = nullptr;
  bool own_ = false;
  std::string buf_;
};

// A line longer than this is bad without being held whole: no record of a
// listing under the default bound on a reply's body comes near it.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// Lines from a file or standard input; zlib reads gzip and plain text alike.
// Lines are bytes with their length: a NUL is a byte like any other.
class LineReader {
 public:
  ~LineReader() {
    if (gz_ != nullptr) gzclose(gz_);
  }
  Result<void> Open(const std::string& path) {
    gz_ = path == "-" ? gzdopen(::dup(0), "rb") : gzopen(path.c_str(), "rb");
    if (gz_ == nullptr) return Fail(Errorf("cannot read %q", path));
    gzbuffer(gz_, 1 << 17);
    buf_.resize(1 << 17);
    return {};
  }
  struct Line {
    std::string_view text;  // without its line break; empty for one too long
    std::size_t size;       // its length, for one too long too
  };
  // The next line, valid until the next call; absent at the end of the
  // input, and once reading fails (Failure then says why; a line that the
  // failure cut short is not handed out).
  std::optional<Line> Next() {
    std::size_t skipped = 0;  // of a line too long, the bytes dropped
    for (;;) {
      const char* from = buf_.data() + begin_ + scanned_;
      const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_ - scanned_));
      if (nl != nullptr) return take(static_cast<std::size_t>(nl - buf_.data()), 1, skipped);
      if (failure_) return std::nullopt;
      if (end_of_input_) {
        if (end_ > begin_ || skipped != 0) return take(end_, 0, skipped);
        return std::nullopt;
      }
      scanned_ = end_ - begin_;
      if (scanned_ >= kMaxLine) {
        // Too long to hold: counted, not kept, up to its line break.
        skipped += scanned_;
        begin_ = end_ = scanned_ = 0;
      }
      fill();
    }
  }
  const std::optional<Error>& Failure() const noexcept { return failure_; }

 private:
  // The line from begin_ to `stop`, past a line break of `brk` bytes.
  Line take(std::size_t stop, std::size_t brk, std::size_t skipped) {
    std::string_view text(buf_.data() + begin_, stop - begin_);
    begin_ = stop + brk;
    scanned_ = 0;
    if (skipped != 0) return Line{{}, skipped + text.size()};
    if (text.ends_with('\r')) text.remove_suffix(1);
    return Line{text, text.size()};
  }

  // Reads more after what is held, moving it to the front first, or making
  // room when it fills the buffer.
  void fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    const std::size_t room = std::min<std::size_t>(buf_.size() - end_, INT_MAX);
    const int n = gzread(gz_, buf_.data() + end_, static_cast<unsigned>(room));
    if (n > 0) end_ += static_cast<std::size_t>(n);
    int code = Z_OK;
    const char* why = gzerror(gz_, &code);
    // What was read before a failure is kept: the whole lines in it count.
    if (n < 0 || code != Z_OK) {
      failure_ = Error(code == Z_ERRNO ? std::strerror(errno) : why);
    } else if (n == 0) {
      end_of_input_ = true;
    }
  }

  gzFile gz_ = nullptr;
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0;  // the bytes not yet handed out
  std::size_t scanned_ = 0;          // of them, those known to hold no line break
  bool end_of_input_ = false;
  std::optional<Error> failure_;
};

// A pin to add at the target, and how to name it in reports.
struct PinToAdd {
  std::string label;  // "line 12" or the source's request id
  cid::Cid cid;
  std::vector<AddOption> opts;
  std::string key;  // HeldPins::Key
};

// The options of an add that keep the source's name, origins and meta.
Result<std::vector<AddOption>> addOptionsOf(const std::string& name,
                                            const std::optional<StringList>& origins,
                                            const std::optional<StringMap>& meta) {
  std::vector<AddOption> opts;
  if (!name.empty()) opts.push_back(PinOpts.WithName(name));
  // An empty origins list is treated like an absent one, while an empty meta map is still passed
  // on.
  if (origins && !origins->empty()) {
    auto parsed = ParseOrigins(*origins);
    if (!parsed) return Fail(parsed.error());
    opts.push_back(PinOpts.WithOrigins(std::move(*parsed)));
  }
  if (meta) opts.push_back(PinOpts.WithMeta(*meta));
  // The combined options are checked here, so a pin they rule out is reported by the caller under
  // its own label and never reaches the adder.
  if (auto ok = CheckAddOptions(opts); !ok) return Fail(ok.error());
  return opts;
}

// Whether `p` is to be added: not when the target holds it, nor when it
// holds its CID under another name or meta, unless `add_differing`; that
// one is reported. Counts what it leaves out and holds what it lets
// through, so that the same pin twice in the input is added once.
bool toAdd(HeldPins& held, const BulkItem& p, bool add_differing, BulkFront& front) {
  const HeldPins::Found found = held.Find(p.key);
  if (found.kind == HeldPins::Found::kSame) {
    front.There();
    return false;
  }
  if (found.kind == HeldPins::Found::kDiffering && !add_differing) {
    front.Differing(p.label, p.add.Cid, found.why);
    return false;
  }
  held.Add(p.key);
  return true;
}

BulkItem itemOf(PinToAdd p) {
  return BulkItem{0, std::move(p.label), {}, BulkAdd{p.cid, std::move(p.opts)}, std::move(p.key)};
}

// The pins of `next` to add at `target`: those toAdd lets through, and
// where the target's listing may have missed pins (HeldPins::Whole), not
// those that a listing of their CIDs then shows it holds.
class pinsToAdd {
 public:
  pinsToAdd(const Client& target, const Context& ctx, HeldPins& held, bool add_differing,
            BulkFront& front, std::function<std::optional<PinToAdd>()> next)
      : held_(held),
        add_differing_(add_differing),
        front_(front),
        next_(std::move(next)),
        skipper_(target, ctx, front,
                 {.meta = true, .origins = false, .add_differing = add_differing}) {}

  std::optional<BulkItem> Next() {
    for (;;) {
      std::optional<BulkItem> item = held_.Whole() ? fromSource() : skipper_.Next([this](bool) {
        return fromSource([this](const std::string& key) {
          // What the target's listing showed held needs no second look.
          return held_.Find(key).kind != HeldPins::Found::kSame;
        });
      });
      if (!item) return std::nullopt;
      if (held_.Whole() || toAdd(held_, *item, add_differing_, front_)) return item;
    }
  }

  // What stopped the listings of CIDs, and what they checked and the run
  // did not send.
  const std::optional<Error>& Failure() const { return skipper_.Failure(); }
  std::size_t Left() const { return skipper_.Left(); }

 private:
  // The next pin of the source that toAdd lets through; with `unsure`,
  // those for which it says so, none of them held as added.
  std::optional<BulkItem> fromSource(
      const std::function<bool(const std::string&)>& unsure = nullptr) {
    for (;;) {
      std::optional<PinToAdd> p = next_();
      if (!p) return std::nullopt;
      BulkItem item = itemOf(std::move(*p));
      if (!unsure) {
        if (toAdd(held_, item, add_differing_, front_)) return item;
      } else if (unsure(item.key)) {
        return item;
      } else {
        front_.There();
      }
    }
  }

  HeldPins& held_;
  bool add_differing_;
  BulkFront& front_;
  std::function<std::optional<PinToAdd>()> next_;
  ExistingSkipper skipper_;
};

// Sends the pins that `next` gives to `target`, `concurrency` at a time,
// leaving out what pinsToAdd does, through `front`; `after_source` is the
// input's own status once it is read. The exit status (see BulkFront).
int sendAll(const Client& target, const Context& ctx, int concurrency, bool add_differing,
            HeldPins& held, BulkFront& front, const std::function<std::optional<PinToAdd>()>& next,
            const std::function<int()>& after_source) {
  BulkAdder adder(target, std::clamp(concurrency, 1, 256));
  pinsToAdd pins(target, ctx, held, add_differing, front, next);
  BulkStats stats = front.Send(adder, [&] { return pins.Next(); });
  front.NotSent(pins.Left());
  // A listing of CIDs that failed stopped the run as a stop of the
  // engine's would.
  if (!stats.Stopped && pins.Failure() && !ctx.IsDone()) stats.Stopped = pins.Failure();
  return front.Finish(stats, after_source());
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

// The parts of a key: the CID with its length (which the keys of one CID
// share), the name, the origins (where the keys hold them), the meta.
struct KeyParts {
  std::string_view cid, name, origins, meta;
};

// One part of a key after its length, from the front of `rest`.
std::string_view keyPart(std::string_view& rest) {
  auto n = multiformats::ReadUvarint(rest);
  if (!n || n->value > rest.size() - n->size) {
    rest = {};
    return {};
  }
  const std::string_view part = rest.substr(n->size, n->value);
  rest.remove_prefix(n->size + n->value);
  return part;
}

KeyParts partsOf(std::string_view key, bool origins) {
  std::string_view rest = key;
  keyPart(rest);
  const std::string_view cid = key.substr(0, key.size() - rest.size());
  const std::string_view name = keyPart(rest);
  const std::string_view held_origins = origins ? keyPart(rest) : std::string_view();
  return {cid, name, held_origins, rest};
}

void appendPart(std::string& out, std::string_view part) {
  multiformats::AppendUvarint(out, part.size());
  out.append(part);
}

std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>()(key); }

// A slot of the table of added keys: the top byte of the key's hash over
// the key's offset plus one.
constexpr int kOffsetBits = 56;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

}  // namespace

std::string HeldPins::Key(const cid::Cid& cid, std::string_view name,
                          const std::optional<StringMap>& meta,
                          const std::optional<StringList>* origins) {
  std::string key;
  key.reserve(cid.KeyString().size() + name.size() + 4);
  appendPart(key, cid.KeyString());
  appendPart(key, name);
  if (origins != nullptr) {
    // A set: the order they were given in says nothing.
    StringList sorted = origins->value_or(StringList());
    std::sort(sorted.begin(), sorted.end());
    std::string part;
    for (const auto& o : sorted) appendPart(part, o);
    appendPart(key, part);
  }
  if (meta) {
    for (const auto& [k, v] : *meta) {
      appendPart(key, k);
      appendPart(key, v);
    }
  }
  return key;
}

std::uint64_t HeldPins::append(std::string_view key) {
  const auto size = static_cast<std::uint32_t>(key.size());
  const std::size_t need = sizeof size + size;
  // Blocks of their own, so that the buffer never moves what it holds
  // while it grows, nor holds twice its size then.
  if (blocks_.empty() || blocks_.back().size() + need > blocks_.back().capacity()) {
    blocks_.emplace_back().reserve(std::max(kBlock, need));
  }
  std::string& block = blocks_.back();
  const std::uint64_t offset = (std::uint64_t{blocks_.size() - 1} << 32) | block.size();
  block.append(reinterpret_cast<const char*>(&size), sizeof size);
  block.append(key.substr(0, size));
  return offset;
}

std::string_view HeldPins::at(std::uint64_t offset) const {
  const std::string& block = blocks_[offset >> 32];
  const std::size_t pos = offset & 0xFFFFFFFF;
  std::uint32_t size = 0;
  std::memcpy(&size, block.data() + pos, sizeof size);
  return std::string_view(block).substr(pos + sizeof size, size);
}

Result<void> HeldPins::Load(const Context& ctx, const Client& c, const Listing& what) {
  // What a run held before: one that lists batch after batch keeps its
  // first block.
  listed_.clear();
  slots_.clear();
  added_count_ = 0;
  if (blocks_.size() > 1) blocks_.resize(1);
  if (!blocks_.empty()) blocks_.front().clear();
  origins_ = what.origins;
  std::vector<Status> statuses;
  for (const auto& s : what.statuses.empty() ? allStatuses() : what.statuses) {
    statuses.emplace_back(std::string_view(s));
  }
  std::vector<LsOption> opts = {LsOpts.FilterStatus(std::move(statuses)),
                                LsOpts.Limit(recordLimit)};
  if (!what.cids.empty()) opts.push_back(LsOpts.FilterCids(what.cids));
  LsPageStream stream = c.LsPages(ctx, std::move(opts));
  while (auto page = stream.Pages().Receive()) {
    for (const PinStatusView& v : *page) {
      const auto pin = v->GetPin();
      const cid::Cid cid = pin->GetCid();
      // A CID that does not parse is no source pin's.
      if (!cid.Defined()) continue;
      const std::optional<StringList> origins = what.origins ? pin->GetOrigins() : std::nullopt;
      listed_.push_back(append(Key(cid, pin->GetName(), what.meta ? pin->GetMeta() : std::nullopt,
                                   what.origins ? &origins : nullptr)));
    }
  }
  std::optional<Error> err = stream.Errors().Receive();
  report_ = stream.Report();
  if (err) return Fail(*err);
  const auto less = [this](std::uint64_t a, std::uint64_t b) { return at(a) < at(b); };
  std::sort(listed_.begin(), listed_.end(), less);
  listed_.erase(std::unique(listed_.begin(), listed_.end(),
                            [this](std::uint64_t a, std::uint64_t b) { return at(a) == at(b); }),
                listed_.end());
  listed_.shrink_to_fit();
  return {};
}

bool HeldPins::added(std::string_view key) const {
  if (slots_.empty()) return false;
  const std::uint64_t h = hashOf(key);
  const std::uint64_t tag = h >> kOffsetBits;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return false;
    if (slot >> kOffsetBits == tag && at((slot & kOffsetMask) - 1) == key) return true;
  }
}

void HeldPins::grow() {
  std::vector<std::uint64_t> old(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    const std::uint64_t h = hashOf(at((slot & kOffsetMask) - 1));
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void HeldPins::Add(std::string_view key) {
  // At most three quarters full, so that a probe ends soon.
  if ((added_count_ + 1) * 4 > slots_.size() * 3) grow();
  const std::uint64_t h = hashOf(key);
  const std::uint64_t slot = ((h >> kOffsetBits) << kOffsetBits) | (append(key) + 1);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = slot;
  ++added_count_;
}

HeldPins::Found HeldPins::Find(std::string_view key) const {
  const auto less = [this](std::uint64_t a, std::string_view b) { return at(a) < b; };
  const auto first = std::lower_bound(listed_.begin(), listed_.end(), key, less);
  if ((first != listed_.end() && at(*first) == key) || added(key)) return {Found::kSame, {}};
  // The listed keys of the same CID, which sort together.
  const KeyParts want = partsOf(key, origins_);
  auto it = std::lower_bound(listed_.begin(), listed_.end(), want.cid, less);
  bool same_name = false, same_origins = false, same_name_no_meta = false, no_origins = false,
       no_name = false, any = false;
  for (; it != listed_.end() && at(*it).starts_with(want.cid); ++it) {
    const KeyParts held = partsOf(at(*it), origins_);
    any = true;
    if (held.name == want.name) {
      same_name = true;
      if (held.origins == want.origins) {
        same_origins = true;
        same_name_no_meta = same_name_no_meta || held.meta.empty();
      } else {
        no_origins = no_origins || held.origins.empty();
      }
    }
    no_name = no_name || held.name.empty();
  }
  if (!any) return {Found::kNone, {}};
  if (same_name && same_origins) {
    return {Found::kDiffering,
            same_name_no_meta ? "the service keeps no meta" : "the service keeps other meta"};
  }
  if (same_name) {
    return {Found::kDiffering,
            no_origins ? "the service keeps no origins" : "the service keeps other origins"};
  }
  if (no_name && !want.name.empty()) return {Found::kDiffering, "the service keeps no name"};
  return {Found::kDiffering, "under another name"};
}

int RunExport(const Global& g, const ExportFlags& f) {
  LsFlags ls = f.ls;
  if (ls.status.empty()) ls.status = allStatuses();
  auto opts = OrReport(LsOptions(ls));
  if (!opts) return kExitUsage;
  auto c = OrReport(Connect(g));
  if (!c) return kExitUsage;
  LineWriter out;
  // Output that cannot be written fails the command, as a write does.
  if (auto ok = out.Open(f.out); !ok) {
    Err(Sprintf("export: %s", ok.error().Text()));
    return kExitFailed;
  }
  Interrupt stop(Background());
  Progress bar("exported", 0, StderrIsTerminal() && !(f.out.empty() || f.out == "-"));
  LsPageStream stream = c->LsPages(stop.ctx(), std::move(*opts));
  std::size_t n = 0;
  std::size_t unchecked = 0;  // lines written with what does not check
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
      // The line holds what the service sent; what of it does not check is
      // said here, beside the line's number, so that the backup stays the
      // service's own record.
      if (std::string faults = WireFaults(*v); !faults.empty()) {
        ++unchecked;
        bar.Clear();
        ReportShortened(Sprintf("export: line %d (request %s)", n, v->GetRequestId()),
                        faults + "; written as received");
      }
    }
    // No page more is worth asking for.
    if (!write_ok) {
      stream.Cancel();
      break;
    }
    if (Clock::now() - painted >= std::chrono::milliseconds(100)) {
      painted = Clock::now();
      bar.Paint(n, 0);
    }
  }
  bar.Clear();
  write_ok = out.Close() && write_ok;
  std::optional<Error> err = stream.Errors().Receive();
  WarnOfListing("export", stream.Report(), "export");
  // What could not be written was not exported.
  if (!write_ok) {
    if (!(f.out.empty() || f.out == "-")) {
      Err(Sprintf("export: cannot write %q: %s", f.out, out.Why()));
    }
    return kExitFailed;
  }
  // A listing that failed exported what came before it, and no more.
  std::string summary =
      Sprintf("varnolt: export%s: %d pins%s", stop.Interrupted() ? " interrupted" : "", n,
              err && !stop.Interrupted() ? ", then the listing failed" : "");
  if (unchecked != 0) {
    summary += Sprintf(" (%d with parts that do not check, written as received)", unchecked);
  }
  summary.push_back('\n');
  std::fputs(summary.c_str(), stderr);
  if (stop.Interrupted()) return kExitInterrupted;
  if (err) return ReportFailure("export", *err);
  return kExitOK;
}

namespace {

// Whether reading `line` as JSON puts U+FFFD in place of something: bytes
// that are not UTF-8, or an escaped lone surrogate. Parsed only when it
// may, since most lines are plain UTF-8 without \u escapes.
bool readsWithReplacement(std::string_view line) {
  if (utf8::Valid(line) && line.find("\\u") == std::string_view::npos) return false;
  thread_local json::Document doc;
  return doc.Parse(line).has_value() && doc.Replaced();
}

}  // namespace

int RunImport(const Global& g, const std::string& file, int concurrency, bool add_differing) {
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
    const int failed = ReportFailure("import: listing what the service holds", ok.error());
    return stop.Interrupted() ? kExitInterrupted : failed;
  }
  WarnOfListing("import: listing what the service holds", held.Report());
  BulkFront front(g, {BulkFront::Counting::kHeld, "import", false, false}, stop);
  std::size_t line_no = 0;
  auto next = [&]() -> std::optional<PinToAdd> {
    while (auto line = in.Next()) {
      ++line_no;
      const std::string label = Sprintf("line %d", line_no);
      const std::string_view text = line->text;
      auto bad = [&](const std::string& why) { front.Invalid(line_no, label, text, why); };
      if (line->size > text.size()) {
        bad(Sprintf("longer than %d bytes (%d bytes); not read", kMaxLine, line->size));
        continue;
      }
      if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
      if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        bad(Sprintf("a NUL byte at byte %d, which no JSON text holds", nul + 1));
        continue;
      }
      openapi::PinStatus ps;
      if (auto ok = ps.UnmarshalJSON(text); !ok) {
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
      // Kept, as a name cannot go to the service in bytes that are not
      // UTF-8; said, since the pin differs from its line.
      if (readsWithReplacement(text)) {
        front.Note(label, text,
                   "not UTF-8 (or an escaped lone surrogate); pinned with U+FFFD in place of what "
                   "is not");
      }
      return PinToAdd{label, *parsed, std::move(*opts),
                      HeldPins::Key(*parsed, pin.GetName(), pin.GetMeta())};
    }
    return std::nullopt;
  };
  auto read_status = [&]() -> int {
    if (!in.Failure()) return kExitOK;
    Err(Sprintf("import: reading %q: %s (after line %d)", file, in.Failure()->Text(), line_no));
    return kExitFailed;
  };
  return sendAll(*c, stop.ctx(), concurrency, add_differing, held, front, next, read_status);
}

int RunCopy(const Global& g, const CopyFlags& f, int concurrency) {
  LsFlags ls = f.ls;
  if (ls.status.empty()) ls.status = {"queued", "pinning", "pinned"};
  auto opts = OrReport(LsOptions(ls));
  if (!opts) return kExitUsage;
  auto from = OrReport(Connect(g));
  if (!from) return kExitUsage;
  auto to = OrReport(connectTarget(g, f));
  if (!to) return kExitUsage;
  Interrupt stop(Background());
  HeldPins held;
  if (auto ok = held.Load(stop.ctx(), *to); !ok) {
    const int failed = ReportFailure(
        Sprintf("copy: listing what %s holds", f.to.empty() ? MaskedURL(f.to_url) : f.to),
        ok.error());
    return stop.Interrupted() ? kExitInterrupted : failed;
  }
  WarnOfListing(Sprintf("copy: listing what %s holds", f.to.empty() ? MaskedURL(f.to_url) : f.to),
                held.Report());
  LsPageStream stream = from->LsPages(stop.ctx(), std::move(*opts));
  BulkFront front(g, {BulkFront::Counting::kHeld, "copy", false, false}, stop);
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
      // The pin as the source gave it, as an export's line would hold it.
      auto record = [&] {
        std::string text;
        AppendWireJSON(text, *v);
        return text;
      };
      if (!cid.Defined()) {
        front.Invalid(0, v->GetRequestId(), record(), WireFaults(*v));
        continue;
      }
      auto opts = addOptionsOf(pin->GetName(), pin->GetOrigins(), pin->GetMeta());
      if (!opts) {
        front.Invalid(0, v->GetRequestId(), record(), opts.error().Text());
        continue;
      }
      return PinToAdd{v->GetRequestId(), cid, std::move(*opts),
                      HeldPins::Key(cid, pin->GetName(), pin->GetMeta())};
    }
  };
  auto listing_status = [&]() -> int {
    auto err = stream.Errors().Receive();
    WarnOfListing("copy", stream.Report(), "copy");
    if (err && !stop.Interrupted()) {
      return ReportFailure("copy: listing the pins to copy", *err);
    }
    return kExitOK;
  };
  if (f.dry_run) {
    // What would be added, one line each, and nothing sent.
    pinsToAdd pins(*to, stop.ctx(), held, f.add_differing, front, next);
    while (auto item = pins.Next()) {
      front.Would();
      Out(Sprintf("would add %s %s", item->add.Cid.String(), item->label));
    }
    int status = listing_status();
    if (pins.Failure() && !stop.Interrupted()) {
      status = Combine(status, ReportFailure("copy", *pins.Failure()));
    }
    return front.FinishDry(status);
  }
  return sendAll(*to, stop.ctx(), concurrency, f.add_differing, held, front, next, listing_status);
}

namespace {

constexpr const char* kAddDifferingHelp =
    "Add a pin even when the service holds its CID under another name or meta (by default "
    "that is reported and left alone, since a service that drops names would get the pin "
    "again on every run)";

}  // namespace

void AddTransferCommands(Commands& r) {
  r.Add<ExportFlags>(
      CommandHelp("export",
                  "Write every matching pin request as one JSON object a line (default: all)")
          .Examples(R"(Examples:
  varnolt export -o pins.jsonl.gz                every pin request, gzip
  varnolt export --status pinned --name SITE --match ipartial > site.jsonl
  varnolt --service prod export | varnolt --service staging import -)"),
      [](CLI::App& cmd, ExportFlags& f) {
        LsFilterFlags().Add(cmd, f.ls);
        cmd.add_option("-o,--output", f.out,
                       "Write to this file instead of standard output; gzip when it ends in .gz")
            ->option_text("FILE");
      },
      [](const Global& g, ExportFlags& f) { return RunExport(g, f); });

  struct importArgs {
    std::string file;
    int concurrency = 32;
    bool add_differing = false;
  };
  r.Add<importArgs>(
      CommandHelp(
          "import",
          "Pin every line's CID with its name, origins and meta, skipping pins already there")
          .Examples(R"(Examples:
  varnolt import pins.jsonl.gz                   again adds nothing twice
  varnolt import - --concurrency 64 < pins.jsonl)"),
      [](CLI::App& cmd, importArgs& a) {
        cmd.add_option("file", a.file, "An export's JSON lines (gzip or plain), or - for stdin")
            ->required()
            ->option_text("FILE|-");
        cmd.add_option("--concurrency", a.concurrency, "Requests in flight (1 to 256; default 32)")
            ->check(CLI::Range(1, 256))
            ->option_text("N");
        cmd.add_flag("--add-differing", a.add_differing, kAddDifferingHelp);
      },
      [](const Global& g, importArgs& a) {
        return RunImport(g, a.file, a.concurrency, a.add_differing);
      });

  struct copyArgs {
    CopyFlags f;
    int concurrency = 32;
  };
  r.Add<copyArgs>(
      CommandHelp("copy",
                  "Copy matching pins to another service, skipping those already there "
                  "(default: every status but failed)")
          .Examples(R"(Examples:
  varnolt --service prod copy --to staging --dry-run   what would be added
  varnolt --service prod copy --to staging --status pinned
  varnolt copy --to-url https://pins.example --to-key-file new.key)"),
      [](CLI::App& cmd, copyArgs& a) {
        LsFilterFlags().Add(cmd, a.f.ls);
        cmd.add_option("--to", a.f.to, "The configured service to copy to")->option_text("NAME");
        cmd.add_option("--to-url", a.f.to_url, "The URL of the service to copy to")
            ->option_text("URL");
        cmd.add_option("--to-key-file", a.f.to_key_file, "The API key of the service to copy to")
            ->option_text("FILE");
        cmd.add_flag("--dry-run", a.f.dry_run, "Say what would be added; add nothing");
        cmd.add_flag("--add-differing", a.f.add_differing, kAddDifferingHelp);
        cmd.add_option("--concurrency", a.concurrency, "Requests in flight (1 to 256; default 32)")
            ->check(CLI::Range(1, 256))
            ->option_text("N");
      },
      [](const Global& g, copyArgs& a) {
        if (a.f.to.empty() == a.f.to_url.empty()) {
          Err("copy: give --to NAME or --to-url URL");
          return kExitUsage;
        }
        return RunCopy(g, a.f, a.concurrency);
      });
}

}  // namespace varnolt::cli
