// The varnolt program against varnolt-sim, as whole processes, beside the
// tools it replaces in the same run:
//  - BM_BulkAdd: `varnolt add --from FILE --concurrency 32` of 10,000 CIDs
//    (adds_per_s, the child's CPU per add), and BM_WrkPost: wrk's rate for
//    the same POST /pins at 32 connections (requests_per_s, CPU per
//    request). Goals: at least 0.8 of wrk's rate, at most twice its CPU.
//  - BM_StatusProcess: `varnolt status ID`, and BM_CurlStatus: `curl -s`
//    for the same request. Goal: at most 1.1 times curl's wall time.
//  - BM_StatusPaired: the same two in turn, one pair an iteration, and
//    BM_CidPaired: `varnolt cid X` beside `curl --version` (goal: at most
//    0.8 of it); each gives the median and the least of the pairs' ratios.
//  - BM_LsJsonProcess: `varnolt --json ls --max 100000` of a service holding
//    100,000 pins (pins_per_s, and the child's CPU per pin), and
//    BM_CurlPages: one curl fetching the same 100 pages of 1,000;
//    BM_LsJsonVsCurlPages runs the two in turn and takes the ratio of their
//    rates pair by pair (a load that drifts during the run moves both of a
//    pair). Goal: at least 0.6 of curl's rate, at most 3 us of CPU a pin.
// After the table, one line per goal gives the ratio it bounds, from the
// figures of this run.
// Needs wrk and curl; $VARNOLT_BIN (default: ../bin beside this executable)
// holds the programs.
// Every program runs with only the clean environment tests/support/process.hpp
// gives it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using varnolt::testing::BinDir;
using varnolt::testing::Child;
using varnolt::testing::ChildOutput;
using varnolt::testing::EnvEdit;
using varnolt::testing::OutputOf;
using varnolt::testing::RunToEnd;

constexpr const char* kCid = varnolt::testing::kRawCid;
constexpr std::size_t kBulk = 10000;

// /dev/null for the standard output and error of a child that runs the
// length of the benchmark.
int Null() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// One service for the whole run, with a token of its own.
class Service {
 public:
  // `name` keeps the directories of two services apart; `extra` goes to
  // varnolt-sim.
  explicit Service(const std::string& name = "", const std::vector<std::string>& extra = {}) {
    dir_ = fs::temp_directory_path() /
           ("varnolt-cli-bench-" + std::to_string(getpid()) + (name.empty() ? "" : "-" + name));
    fs::create_directories(dir_);
    token_ = "bench-" + std::to_string(getpid());
    std::string port_file = (dir_ / "port").string();
    std::vector<std::string> args = {
        BinDir() + "/varnolt-sim", "--port-file", port_file, "--pin-delay", "0", "--threads", "96"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.emplace(args, std::vector<EnvEdit>{{"VARNOLT_SIM_TOKEN", token_}}, dir_ / "out",
                 dir_ / "err", ChildOutput{.fd = Null(), .err_fd = Null()});
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("varnolt-sim did not start");
    std::ofstream(dir_ / "auth") << "Authorization: Bearer " << token_ << "\n";
  }
  ~Service() {
    sim_->Signal(SIGTERM);
    sim_->Join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<EnvEdit> Env() const { return {{"PS_URL", Url()}, {"PS_KEY", token_}}; }
  const fs::path& Dir() const { return dir_; }
  const std::string& Token() const { return token_; }

  // The request id of one pin, made once.
  const std::string& OneId() {
    if (id_.empty()) {
      std::string out = OutputOf({BinDir() + "/varnolt", "--json", "add", kCid}, Env());
      auto at = out.find("\"requestid\":\"");
      if (at != std::string::npos) id_ = out.substr(at + 13, out.find('"', at + 13) - at - 13);
    }
    return id_;
  }

 private:
  fs::path dir_;
  std::string token_;
  std::optional<Child> sim_;
  int port_ = 0;
  std::string id_;
};

// What the goals compare, as this run measured it; zero when a benchmark
// did not run (filtered out) or failed.
struct Figures {
  double bulkAddsPerSecond = 0;
  double wrkRequestsPerSecond = 0;
  double bulkCpuPerAdd = 0;  // seconds, user + system
  double wrkCpuPerRequest = 0;
  double statusSeconds = 0;  // one `varnolt status`, wall time
  double curlSeconds = 0;    // one `curl -s`, wall time
  // Wall-time ratios of the pairs run in turn: `varnolt status` to `curl
  // -s`, `varnolt cid` to `curl --version`.
  std::vector<double> statusRatios;
  std::vector<double> cidRatios;
  // ls --json's pins per second over curl's for the same pages, pair by
  // pair, and its CPU per pin: medians and the best of the pairs.
  double lsRatioMedian = 0;
  double lsRatioBest = 0;
  double lsCpuUsMedian = 0;
  double lsCpuUsBest = 0;
};

Figures& TheFigures() {
  static Figures f;
  return f;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Service& TheService() {
  static Service s;
  return s;
}

// kBulk distinct version-1 CIDs, one a line.
fs::path BulkFile() {
  fs::path path = TheService().Dir() / "cids";
  if (fs::exists(path)) return path;
  std::ofstream f(path);
  for (std::size_t i = 0; i < kBulk; ++i) f << varnolt::testing::NthCid(i) << "\n";
  return path;
}

void BM_BulkAdd(benchmark::State& state) {
  Service& svc = TheService();
  const std::string file = BulkFile().string();
  bool ok = true;
  const double cpu = ChildrenCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int rc = RunToEnd(
        {BinDir() + "/varnolt", "--json", "add", "--from", file, "--concurrency", "32"}, svc.Env());
    if (rc != 0) {
      state.SkipWithError("varnolt add --from failed");
      ok = false;
    }
  }
  const double adds = static_cast<double>(kBulk * state.iterations());
  const double cpu_per_add = (ChildrenCpuSeconds() - cpu) / adds;
  if (ok) {
    TheFigures().bulkAddsPerSecond = adds / SecondsSince(start);
    TheFigures().bulkCpuPerAdd = cpu_per_add;
  }
  state.counters["adds_per_s"] = benchmark::Counter(adds, benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_add"] = cpu_per_add * 1e6;
}
BENCHMARK(BM_BulkAdd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WrkPost(benchmark::State& state) {
  Service& svc = TheService();
  const fs::path script = svc.Dir() / "post.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                        << "wrk.body = '{\"cid\":\"" << kCid << "\"}'\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Authorization\"] = \"Bearer " << svc.Token() << "\"\n";
  double rate = 0;
  double cpu_per_request = 0;
  for (auto _ : state) {
    const double cpu = ChildrenCpuSeconds();
    std::string out =
        OutputOf({"wrk", "-t4", "-c32", "-d3s", "-s", script.string(), svc.Url() + "/pins"});
    auto at = out.find("Requests/sec:");
    // "  123456 requests in 3.00s, ..."
    auto in = out.find(" requests in ");
    if (at == std::string::npos || in == std::string::npos) {
      state.SkipWithError("wrk gave no rate (is wrk installed?)");
      break;
    }
    rate = std::strtod(out.c_str() + at + 13, nullptr);
    const auto from = out.find_last_of('\n', in);
    const double requests =
        std::strtod(out.c_str() + (from == std::string::npos ? 0 : from + 1), nullptr);
    if (requests > 0) cpu_per_request = (ChildrenCpuSeconds() - cpu) / requests;
  }
  state.counters["requests_per_s"] = rate;
  state.counters["cpu_us_per_request"] = cpu_per_request * 1e6;
  TheFigures().wrkRequestsPerSecond = rate;
  TheFigures().wrkCpuPerRequest = cpu_per_request;
}
BENCHMARK(BM_WrkPost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StatusProcess(benchmark::State& state) {
  Service& svc = TheService();
  const std::string id = svc.OneId();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (RunToEnd({BinDir() + "/varnolt", "status", id}, svc.Env()) != 0) {
      state.SkipWithError("varnolt status failed");
      return;
    }
  }
  TheFigures().statusSeconds = SecondsSince(start) / state.iterations();
}
BENCHMARK(BM_StatusProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_CurlStatus(benchmark::State& state) {
  Service& svc = TheService();
  const std::string id = svc.OneId();
  const std::string header = "@" + (svc.Dir() / "auth").string();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (RunToEnd({"curl", "-s", "-f", "-H", header, svc.Url() + "/pins/" + id}) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  TheFigures().curlSeconds = SecondsSince(start) / state.iterations();
}
BENCHMARK(BM_CurlStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// Runs `a` then `b` each iteration and keeps the ratio of their wall times:
// taken pair by pair, a drift of the machine's speed during the run moves
// both alike.
void RunPairs(benchmark::State& state, const std::vector<std::string>& a,
              const std::vector<std::string>& b, const std::vector<EnvEdit>& env,
              std::vector<double>& ratios) {
  ratios.clear();
  auto timed = [&](const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    return RunToEnd(args, env) == 0 ? SecondsSince(start) : -1.0;
  };
  for (auto _ : state) {
    const double ta = timed(a);
    const double tb = timed(b);
    if (ta < 0 || tb < 0) {
      state.SkipWithError(ta < 0 ? "the first command failed" : "the second command failed");
      ratios.clear();
      return;
    }
    ratios.push_back(ta / tb);
  }
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  state.counters["ratio_median"] = sorted[sorted.size() / 2];
  state.counters["ratio_min"] = sorted.front();
}

void BM_StatusPaired(benchmark::State& state) {
  Service& svc = TheService();
  const std::string id = svc.OneId();
  RunPairs(
      state, {BinDir() + "/varnolt", "status", id},
      {"curl", "-s", "-f", "-H", "Authorization: Bearer " + svc.Token(), svc.Url() + "/pins/" + id},
      svc.Env(), TheFigures().statusRatios);
}
BENCHMARK(BM_StatusPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_CidPaired(benchmark::State& state) {
  RunPairs(state, {BinDir() + "/varnolt", "cid", kCid}, {"curl", "--version"}, {},
           TheFigures().cidRatios);
}
BENCHMARK(BM_CidPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// "0.93 (least 0.81, 200 pairs)" for the ratios of a paired benchmark.
std::string PairedFigure(std::vector<double> ratios) {
  if (ratios.empty()) return "not measured";
  std::sort(ratios.begin(), ratios.end());
  char text[80];
  std::snprintf(text, sizeof text, "%.2f (least %.2f, %zu pairs)", ratios[ratios.size() / 2],
                ratios.front(), ratios.size());
  return text;
}

// The figures of a goal line, printf-formatted.
template <typename... Args>
std::string Measured(const char* format, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// One goal's line: what this run measured beside the goal, or what must
// run for it to be measured.
void GoalLine(const char* goal, bool measured, const std::string& figures, const char* needs) {
  std::cout << "goal: " << goal << ": "
            << (measured ? figures : std::string("not measured (") + needs + ")") << "\n";
}

void PrintGoals(const Figures& f) {
  const char* bulk_needs = "BM_BulkAdd and BM_WrkPost must both run";
  GoalLine("bulk add at least 0.80 of wrk's rate",
           f.bulkAddsPerSecond > 0 && f.wrkRequestsPerSecond > 0,
           Measured("%.2f (%.0f adds/s, wrk %.0f/s)", f.bulkAddsPerSecond / f.wrkRequestsPerSecond,
                    f.bulkAddsPerSecond, f.wrkRequestsPerSecond),
           bulk_needs);
  GoalLine("bulk add CPU per add at most 2.00 times wrk's",
           f.bulkCpuPerAdd > 0 && f.wrkCpuPerRequest > 0,
           Measured("%.2f (%.1f us, wrk %.1f us)", f.bulkCpuPerAdd / f.wrkCpuPerRequest,
                    f.bulkCpuPerAdd * 1e6, f.wrkCpuPerRequest * 1e6),
           bulk_needs);
  GoalLine("status at most 1.10 times curl's wall time", f.statusSeconds > 0 && f.curlSeconds > 0,
           Measured("%.2f (%.2f ms, curl %.2f ms)", f.statusSeconds / f.curlSeconds,
                    f.statusSeconds * 1e3, f.curlSeconds * 1e3),
           "BM_StatusProcess and BM_CurlStatus must both run");
  std::cout << "goal: status at most 1.10 times curl's wall time, in pairs (median): "
            << PairedFigure(f.statusRatios) << "\n";
  std::cout << "goal: cid at most 0.80 of curl --version's wall time, in pairs (median): "
            << PairedFigure(f.cidRatios) << "\n";
  GoalLine("ls --json at least 0.60 of curl's pins/s, at most 3 us CPU a pin", f.lsRatioMedian > 0,
           Measured("%.2f (best %.2f), %.2f us (best %.2f)", f.lsRatioMedian, f.lsRatioBest,
                    f.lsCpuUsMedian, f.lsCpuUsBest),
           "BM_LsJsonVsCurlPages must run");
  std::cout << std::flush;
}

constexpr std::size_t kListed = 100000;
constexpr std::size_t kPage = 1000;

Service& TheListing() {
  static Service s("listing", {"--preload", std::to_string(kListed)});
  return s;
}

void ListingCounters(benchmark::State& state, double cpu) {
  const double pins = static_cast<double>(kListed * state.iterations());
  state.counters["pins_per_s"] = benchmark::Counter(pins, benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_pin"] = cpu * 1e6 / pins;
}

void BM_LsJsonProcess(benchmark::State& state) {
  Service& svc = TheListing();
  const std::vector<std::string> args = {BinDir() + "/varnolt", "--json", "ls", "--max",
                                         std::to_string(kListed)};
  const double before = ChildrenCpuSeconds();
  for (auto _ : state) {
    if (RunToEnd(args, svc.Env()) != 0) {
      state.SkipWithError("varnolt ls failed");
      break;
    }
  }
  ListingCounters(state, ChildrenCpuSeconds() - before);
}
BENCHMARK(BM_LsJsonProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The pages that ls fetches, one URL a line of a curl config file: each
// page's last creation time is where the next one ends.
fs::path PagesFile(Service& svc) {
  fs::path path = svc.Dir() / "pages";
  if (fs::exists(path)) return path;
  const std::string header = "@" + (svc.Dir() / "auth").string();
  std::ofstream f(path);
  std::string before;
  for (std::size_t page = 0; page < kListed / kPage; ++page) {
    std::string url = svc.Url() + "/pins?limit=" + std::to_string(kPage);
    if (!before.empty()) url += "&before=" + before;
    f << "url = \"" << url << "\"\n";
    const std::string body = OutputOf({"curl", "-s", "-f", "-H", header, url});
    const auto at = body.rfind("\"created\":\"");
    if (at == std::string::npos) break;
    before = body.substr(at + 11, body.find('"', at + 11) - at - 11);
  }
  return path;
}

void BM_CurlPages(benchmark::State& state) {
  Service& svc = TheListing();
  const std::string header = "@" + (svc.Dir() / "auth").string();
  const std::string pages = PagesFile(svc).string();
  const double before = ChildrenCpuSeconds();
  for (auto _ : state) {
    if (RunToEnd({"curl", "-s", "-f", "-H", header, "-K", pages}) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  ListingCounters(state, ChildrenCpuSeconds() - before);
}
BENCHMARK(BM_CurlPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_LsJsonVsCurlPages(benchmark::State& state) {
  Service& svc = TheListing();
  const std::vector<std::string> ls = {BinDir() + "/varnolt", "--json", "ls", "--max",
                                       std::to_string(kListed)};
  const std::vector<std::string> curl = {
      "curl", "-s", "-f", "-H", "@" + (svc.Dir() / "auth").string(), "-K", PagesFile(svc).string()};
  std::vector<double> ratios, cpu_us;
  for (auto _ : state) {
    const double cpu = ChildrenCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    if (RunToEnd(ls, svc.Env()) != 0) {
      state.SkipWithError("varnolt ls failed");
      return;
    }
    const double ls_seconds = SecondsSince(start);
    cpu_us.push_back((ChildrenCpuSeconds() - cpu) * 1e6 / kListed);
    start = std::chrono::steady_clock::now();
    if (RunToEnd(curl) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    ratios.push_back(SecondsSince(start) / ls_seconds);
  }
  Figures& f = TheFigures();
  f.lsRatioMedian = Median(ratios);
  f.lsRatioBest = *std::max_element(ratios.begin(), ratios.end());
  f.lsCpuUsMedian = Median(cpu_us);
  f.lsCpuUsBest = *std::min_element(cpu_us.begin(), cpu_us.end());
  state.counters["ratio_median"] = f.lsRatioMedian;
  state.counters["cpu_us_per_pin_median"] = f.lsCpuUsMedian;
}
BENCHMARK(BM_LsJsonVsCurlPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintGoals(TheFigures());
  return 0;
}
