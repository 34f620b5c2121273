// add --from: many CIDs at once, one a line with an optional name after a
// blank, sent by a pool of workers. Every line ends added or reported.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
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

class progress {
 public:
  progress(std::size_t total, bool show) : total_(total), show_(show) {
    if (show_) painter_ = std::thread([this] { paintLoop(); });
  }
  ~progress() { finish(); }

  void step(bool ok) { (ok ? done_ : failed_).fetch_add(1, std::memory_order_relaxed); }

  void finish() {
    if (!painter_.joinable()) return;
    {
      std::lock_guard guard(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    painter_.join();
    std::fputs("\r\033[K", stderr);
  }

 private:
  void paintLoop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      paint();
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  void paint() const {
    const std::size_t ok = done_.load(std::memory_order_relaxed);
    const std::size_t bad = failed_.load(std::memory_order_relaxed);
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = total_ == 0 ? kWidth : (ok + bad) * kWidth / total_;
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    std::fprintf(stderr, "\r[%s] %zu/%zu added, %zu failed", bar.c_str(), ok, total_, bad);
    std::fflush(stderr);
  }

  const std::size_t total_;
  const bool show_;
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> failed_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread painter_;
};

}  // namespace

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

  const int workers = std::max(1, std::min<int>(f.concurrency, static_cast<int>(work.size())));
  progress bar(work.size(), StderrIsTerminal());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<bool> refused{false};
  std::vector<std::string> added(work.size());
  if (WantsHeader(g) && !f.wait) PinTable().Header();
  std::fflush(stdout);
  // Each worker gathers its lines and writes them in batches of whole
  // lines: one lock and one write per batch instead of per line.
  std::mutex out_mu;
  auto write_out = [&](std::string& batch) {
    if (batch.empty()) return;
    std::lock_guard guard(out_mu);
    std::fwrite(batch.data(), 1, batch.size(), stdout);
    std::fflush(stdout);
    batch.clear();
  };
  auto run = [&] {
    std::string batch;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= work.size()) {
        write_out(batch);
        return;
      }
      const entry& e = work[i];
      std::vector<AddOption> opts = *base_opts;
      if (!e.name.empty()) opts.push_back(PinOpts.WithName(e.name));
      // Any failure counts, an answer that is no usable pin status as
      // much as a refusal.
      auto ps = c->Add(ctx, e.cid, std::move(opts));
      bar.step(ps.has_value());
      std::string text;
      bool to_err = false;
      if (!ps) {
        failed.fetch_add(1);
        if (FailedWith(ps.error()) == kExitKeyRefused) refused.store(true);
        if (g.json) {
          json::Writer w(text);
          w.BeginObject().Key("line").Int(static_cast<std::int64_t>(e.line));
          w.Key("input").String(e.text);
          FailureMembers(w, ps.error());
          w.EndObject();
        } else {
          text = Sprintf("line %d: %s: %s", e.line, e.cid.String(), Explained(ps.error()));
          to_err = true;
        }
      } else {
        added[i] = (*ps)->GetRequestId();
        if (f.wait) continue;
        text = PinText(g, **ps);
      }
      if (to_err) {
        Err(text);
      } else {
        batch.append(text).push_back('\n');
        if (batch.size() >= 16384) write_out(batch);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < workers; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  bar.finish();
  std::fflush(stdout);

  const std::size_t bad = failed.load();
  std::fprintf(stderr, "varnolt: added %zu of %zu; %zu failed, %zu invalid lines\n",
               work.size() - bad, work.size() + invalid, bad, invalid);
  int status = refused.load() ? kExitKeyRefused : (bad > 0 || invalid > 0) ? kExitFailed : kExitOK;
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
