// The client layer against varnolt-sim on loopback:
//  - LsSync of 100,000 pins with limit 1000: pins per second and the client
//    process's own CPU time per pin (user + system, every thread); the same
//    for LsPages, which asks for each next page while it reads the one
//    before;
//  - Ls streaming over 1,000,000 pins: the client's peak resident memory;
//  - the set of ids a listing keeps, for 1,000,000 ids of each common
//    shape: bytes an id and time an insertion;
//  - the varnolt program's start-up, from spawning it to its first request
//    arriving at a local server.
// varnolt-sim and varnolt are taken from $VARNOLT_BIN, else from ../bin
// beside this executable. The programs run with only the clean environment
// tests/support/process.hpp gives them; the client in this process is handed the
// sim's URL and token and reads neither PS_URL nor PS_KEY.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "varnolt/base/internal/id_set.hpp"
#include "varnolt/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path BinDir() { return varnolt::testing::BinDir(); }

using varnolt::testing::Child;
using varnolt::testing::ChildOutput;
using varnolt::testing::EnvEdit;

// /dev/null for the standard output and error of the children.
int Null() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// varnolt-sim holding `pins` pinned pins, on a free loopback port.
class Sim {
 public:
  explicit Sim(std::size_t pins) {
    dir_ = std::filesystem::temp_directory_path() /
           ("varnolt-client-bench-" + std::to_string(getpid()) + "-" + std::to_string(pins));
    std::filesystem::create_directories(dir_);
    std::random_device rd;
    token_ = std::to_string(rd()) + std::to_string(rd()) + std::to_string(rd());
    auto port_file = (dir_ / "port").string();
    sim_.emplace(std::vector<std::string>{(BinDir() / "varnolt-sim").string(), "--port-file",
                                          port_file, "--preload", std::to_string(pins)},
                 std::vector<EnvEdit>{{"VARNOLT_SIM_TOKEN", token_}}, dir_ / "out", dir_ / "err",
                 ChildOutput{.fd = Null(), .err_fd = Null()});
    auto until = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < until) {
      std::ifstream in(port_file);
      int port = 0;
      if (in >> port) {
        url_ = "http://127.0.0.1:" + std::to_string(port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("varnolt-sim did not start");
  }
  ~Sim() {
    sim_->Signal(SIGTERM);
    sim_->Join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Url() const { return url_; }
  const std::string& Token() const { return token_; }

 private:
  std::filesystem::path dir_;
  std::string token_;
  std::string url_;
  std::optional<Child> sim_;
};

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// VmHWM or VmRSS of this process, in bytes.
long StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Makes the peak resident size start again from the current one.
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The service of 100,000 pins the listing figures share.
const Sim& Sim100k() {
  static const Sim sim(100'000);
  return sim;
}

// Pins a second, and the client's CPU time a pin.
void ReportListing(benchmark::State& state, std::size_t pins, double cpu) {
  state.SetItemsProcessed(static_cast<std::int64_t>(pins));
  state.counters["client_cpu_us_per_pin"] = cpu * 1e6 / static_cast<double>(pins);
}

void BM_LsSync100k(benchmark::State& state) {
  const varnolt::Client client = varnolt::NewClient(Sim100k().Url(), Sim100k().Token());
  std::size_t pins = 0;
  double cpu = 0;
  for (auto _ : state) {
    double before = ProcessCpuSeconds();
    auto listed = client.LsSync(varnolt::Background(), {varnolt::LsOpts.Limit(1000)});
    cpu += ProcessCpuSeconds() - before;
    if (listed.err) {
      state.SkipWithError(listed.err->Text().c_str());
      return;
    }
    pins += listed.pins.size();
    benchmark::DoNotOptimize(listed.pins.data());
    state.PauseTiming();
    listed = {};  // freeing 100,000 views is not part of the listing
    state.ResumeTiming();
  }
  ReportListing(state, pins, cpu);
}
BENCHMARK(BM_LsSync100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_LsPages100k(benchmark::State& state) {
  const varnolt::Client client = varnolt::NewClient(Sim100k().Url(), Sim100k().Token());
  std::size_t pins = 0;
  double cpu = 0;
  for (auto _ : state) {
    double before = ProcessCpuSeconds();
    auto stream = client.LsPages(varnolt::Background(), {varnolt::LsOpts.Limit(1000)});
    while (auto page = stream.Pages().Receive()) {
      benchmark::DoNotOptimize(page->data());
      pins += page->size();
    }
    if (auto err = stream.Errors().Receive()) {
      state.SkipWithError(err->Text().c_str());
      return;
    }
    cpu += ProcessCpuSeconds() - before;
  }
  ReportListing(state, pins, cpu);
}
BENCHMARK(BM_LsPages100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_LsStream1M(benchmark::State& state) {
  Sim sim(1'000'000);
  const varnolt::Client client = varnolt::NewClient(sim.Url(), sim.Token());
  std::size_t pins = 0;
  long peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    ResetPeakRss();
    const long start_rss = StatusBytes("VmRSS");
    double before = ProcessCpuSeconds();
    auto stream = client.Ls(varnolt::Background(), {varnolt::LsOpts.Limit(1000)});
    while (auto view = stream.Results().Receive()) {
      benchmark::DoNotOptimize(view->get());
      ++pins;
    }
    if (auto err = stream.Errors().Receive()) {
      state.SkipWithError(err->Text().c_str());
      return;
    }
    cpu += ProcessCpuSeconds() - before;
    peak = std::max(peak, StatusBytes("VmHWM"));
    state.counters["start_rss_MB"] = static_cast<double>(start_rss) / 1e6;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(pins));
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["client_cpu_us_per_pin"] = cpu * 1e6 / static_cast<double>(pins);
}
BENCHMARK(BM_LsStream1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The ids of a listing of a million pins, as the listing keeps them: 32
// hexadecimal digits (as varnolt-sim makes them), UUIDs, or 26 letters and
// digits of no packed shape. A set of their 64-bit hashes alone took 16 to
// 32 bytes an id.
void BM_SeenIds1M(benchmark::State& state) {
  constexpr std::size_t kIds = 1'000'000;
  std::mt19937_64 rng(7);
  std::vector<std::string> ids;
  ids.reserve(kIds);
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (std::size_t i = 0; i < kIds; ++i) {
    std::string id;
    const int shape = static_cast<int>(state.range(0));
    const std::size_t size = shape == 2 ? 26 : 32;
    for (std::size_t j = 0; j < size; ++j) id.push_back(digits[rng() % (shape == 2 ? 36 : 16)]);
    if (shape == 1) {
      for (std::size_t at : {8, 13, 18, 23}) id.insert(at, 1, '-');
    }
    ids.push_back(std::move(id));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    varnolt::IdSet set;
    for (const auto& id : ids) benchmark::DoNotOptimize(set.Insert(varnolt::IdSet::Key(id)));
    bytes = set.Bytes();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kIds * state.iterations()));
  state.counters["bytes_per_id"] = static_cast<double>(bytes) / kIds;
  state.SetLabel(state.range(0) == 0 ? "hex" : state.range(0) == 1 ? "uuid" : "opaque");
}
BENCHMARK(BM_SeenIds1M)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// A local server that notes when the first request of a run arrives and
// answers everything with an error, so that the program stops at once.
class FirstRequestServer {
 public:
  FirstRequestServer() {
    server_.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard guard(mu_);
        if (!first_) first_ = Clock::now();
      }
      cv_.notify_all();
      res.status = 401;
      res.set_content(R"({"error":{"reason":"UNAUTHORIZED"}})", "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FirstRequestServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Reset() {
    std::lock_guard guard(mu_);
    first_.reset();
  }
  // The arrival of the first request, or nothing when none came within
  // `limit` (a program that went elsewhere, or never started).
  std::optional<Clock::time_point> WaitFirst(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return first_.has_value(); });
    return first_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> first_;
};

// From spawning `args` (with `env`) to its first request at `server`.
void TimeFirstRequest(benchmark::State& state, FirstRequestServer& server,
                      const std::vector<std::string>& args, const std::vector<EnvEdit>& env) {
  for (auto _ : state) {
    server.Reset();
    auto start = Clock::now();
    Child child(args, env, varnolt::testing::ChildrenDir() / "out",
                varnolt::testing::ChildrenDir() / "err",
                ChildOutput{.fd = Null(), .err_fd = Null()});
    auto first = server.WaitFirst(std::chrono::seconds(20));
    if (!first) child.Signal(SIGKILL);
    child.Join();
    if (!first) {
      state.SkipWithError("no request reached the local server within 20 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*first - start).count());
  }
}

void BM_StartUpToFirstRequest(benchmark::State& state) {
  FirstRequestServer server;
  TimeFirstRequest(state, server, {(BinDir() / "varnolt").string()},
                   {{"PS_URL", server.Url()}, {"PS_KEY", "k"}});
}

// The same for the curl program: what any program on this machine's libcurl
// pays before its first request (loading libcurl's libraries).
void BM_CurlStartUpToFirstRequest(benchmark::State& state) {
  FirstRequestServer server;
  TimeFirstRequest(state, server,
                   {"/usr/bin/curl", "-s", "-o", "/dev/null", server.Url() + "/pins"}, {});
}

auto MinOf = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
BENCHMARK(BM_StartUpToFirstRequest)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50)
    ->Repetitions(3)
    ->ComputeStatistics("min", MinOf);
BENCHMARK(BM_CurlStartUpToFirstRequest)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50)
    ->Repetitions(3)
    ->ComputeStatistics("min", MinOf);

}  // namespace

BENCHMARK_MAIN();
