// The transport on a kept-alive loopback connection: sequential status
// reads through PinsRequestidGet(...).Execute() against a loop of bare
// libcurl reusing one easy handle for the same requests, both against the
// same local server in one run; and how long a cancelled exchange takes to
// end after the cancel. The interleaved loops also take each loop's CPU
// time and count the C++ heap allocations of each request
// (bench/allocations.hpp; libcurl's own mallocs are not among them). The
// process runs with no proxy settings (tests/support/clean_environment.cpp), so
// the bare handle, which has no loopback exception of its own, talks to
// the local server directly.
//
// Pin the run to processors. On one (taskset -c N) the caller and the
// server take turns on it and the ratios hold within some 2% from run to
// run; on two, whether a wake-up crosses to the other processor (a costly
// one in a virtual machine) swings them by 10%.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocations.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/model_pin_status.hpp"
#include "varnolt/openapi/pace.hpp"
#include "varnolt/openapi/retry.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char kReply[] =
    R"({"created":"2026-01-02T03:04:05.123456789Z","delegates":["/ip4/203.0.113.9/tcp/4001/p2p/)"
    R"(12D3KooWGRUVh6oKZzEQfCp2CtmkwLpRMHgqWJn5NqDAEhQ7mQk3"],"info":{"region":"eu"},)"
    R"("pin":{"cid":"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtq","name":"p2p"},)"
    R"("requestid":"6d4c2f1e-8b3a-4f5e-9c7d-100000000000","status":"pinned"})";

// One local server for the whole run.
class Server {
 public:
  static Server& Get() {
    static Server* server = new Server();
    return *server;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Server() {
    // Small exchanges wait for a delayed ACK without it.
    svr_.set_tcp_nodelay(true);
    svr_.set_keep_alive_max_count(100000000);
    // One worker thread serves every connection in turn, so that all the
    // loops compared meet the same server thread; each loop closes its
    // connection when it is done, which frees the worker for the next.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    svr_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kReply, "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

std::shared_ptr<varnolt::openapi::APIClient> Client(
    const std::string& url, std::shared_ptr<varnolt::openapi::HttpClient> http = nullptr) {
  auto cfg = varnolt::openapi::NewConfiguration();
  cfg->HTTPClient = std::move(http);
  cfg->UserAgent = "varnolt";
  cfg->AddDefaultHeader("Authorization", "Bearer benchmark-key");
  cfg->Servers = varnolt::openapi::ServerConfigurations{
      varnolt::openapi::ServerConfiguration{.URL = url, .Description = "", .Variables = {}}};
  return varnolt::openapi::NewAPIClient(cfg);
}

void BM_ExecutePinsRequestidGet(benchmark::State& state) {
  auto client = Client(Server::Get().URL());
  const varnolt::Context ctx;
  for (auto _ : state) {
    auto got =
        client->PinsApi->PinsRequestidGet(ctx, "6d4c2f1e-8b3a-4f5e-9c7d-100000000000").Execute();
    if (got.error) {
      state.SkipWithError(got.error->Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  varnolt::openapi::DefaultHttpClient()->CloseIdleConnections();
}

// The same exchange with a cancellable context, as the client layer sends
// it (the cancel callback and progress checks are armed).
void BM_ExecutePinsRequestidGetCancellable(benchmark::State& state) {
  auto client = Client(Server::Get().URL());
  auto [ctx, cancel] = varnolt::WithCancel(varnolt::Background());
  for (auto _ : state) {
    auto got =
        client->PinsApi->PinsRequestidGet(ctx, "6d4c2f1e-8b3a-4f5e-9c7d-100000000000").Execute();
    if (got.error) {
      state.SkipWithError(got.error->Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  cancel();
  state.SetItemsProcessed(state.iterations());
  varnolt::openapi::DefaultHttpClient()->CloseIdleConnections();
}

// The HTTP facility alone: the same request straight to the shared client.
void BM_HttpClientDo(benchmark::State& state) {
  varnolt::openapi::HttpRequest req;
  req.URL = Server::Get().URL() + "/pins/6d4c2f1e-8b3a-4f5e-9c7d-100000000000";
  req.Header.Set("Accept", "application/json");
  req.Header.Set("Authorization", "Bearer benchmark-key");
  req.Header.Set("User-Agent", "varnolt");
  auto http = varnolt::openapi::DefaultHttpClient();
  for (auto _ : state) {
    auto got = http->Do(req);
    if (got.error) {
      state.SkipWithError(got.error->Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  http->CloseIdleConnections();
}

// The pipeline alone: Execute over an HTTP client that answers at once
// from memory, which is what the transport adds to each exchange.
class Canned : public varnolt::openapi::HttpClient {
 public:
  varnolt::openapi::HttpResult Do(const varnolt::openapi::HttpRequest&) override {
    varnolt::openapi::HttpResponse resp;
    resp.StatusCode = 200;
    resp.Status = "200 OK";
    resp.Proto = "HTTP/1.1";
    resp.Header.Add("Content-Type", "application/json");
    resp.Header.Add("Content-Length", std::to_string(sizeof kReply - 1));
    resp.Header.Add("Keep-Alive", "timeout=5, max=100000000");
    resp.Body = kReply;
    return {std::move(resp), std::nullopt};
  }
};

// A transport client whose requests `http` answers.
std::shared_ptr<varnolt::openapi::APIClient> offlineClient(
    std::shared_ptr<varnolt::openapi::HttpClient> http) {
  auto cfg = varnolt::openapi::NewConfiguration();
  cfg->UserAgent = "varnolt";
  cfg->AddDefaultHeader("Authorization", "Bearer benchmark-key");
  cfg->Servers = varnolt::openapi::ServerConfigurations{varnolt::openapi::ServerConfiguration{
      .URL = "http://127.0.0.1:1", .Description = "", .Variables = {}}};
  cfg->HTTPClient = std::move(http);
  return varnolt::openapi::NewAPIClient(cfg);
}

void BM_ExecuteWithoutNetwork(benchmark::State& state) {
  auto client = offlineClient(std::make_shared<Canned>());
  const varnolt::Context ctx;
  for (auto _ : state) {
    auto got =
        client->PinsApi->PinsRequestidGet(ctx, "6d4c2f1e-8b3a-4f5e-9c7d-100000000000").Execute();
    benchmark::DoNotOptimize(got);
  }
}

// The same under the request layer: what the layer adds to each request.
void BM_LayeredWithoutNetwork(benchmark::State& state) {
  auto client = offlineClient(varnolt::openapi::NewRetryingHttpClient(
      std::make_shared<Canned>(), varnolt::openapi::RetryOptions{.Retries = 3},
      std::make_shared<varnolt::openapi::Pacer>()));
  const varnolt::Context ctx;
  for (auto _ : state) {
    auto got =
        client->PinsApi->PinsRequestidGet(ctx, "6d4c2f1e-8b3a-4f5e-9c7d-100000000000").Execute();
    benchmark::DoNotOptimize(got);
  }
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The baseline: one easy handle, the same URL and headers, body collected.
class Bare {
 public:
  Bare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy_ = curl_easy_init();
    url_ = Server::Get().URL() + "/pins/6d4c2f1e-8b3a-4f5e-9c7d-100000000000";
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    headers_ = curl_slist_append(headers_, "Authorization: Bearer benchmark-key");
    headers_ = curl_slist_append(headers_, "User-Agent: varnolt");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~Bare() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  // An answer other than the server's 200 (a proxy's, say) is no round
  // trip of the kind measured: CURLE_HTTP_RETURNED_ERROR.
  CURLcode Once() {
    body_.clear();
    if (CURLcode rc = curl_easy_perform(easy_); rc != CURLE_OK) return rc;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 ? CURLE_OK : CURLE_HTTP_RETURNED_ERROR;
  }

 private:
  CURL* easy_;
  std::string url_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

void BM_BareCurlBaseline(benchmark::State& state) {
  Bare bare;
  for (auto _ : state) {
    if (CURLcode rc = bare.Once(); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The CPU time of the calling thread, in seconds.
double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The loops in alternating rounds of one run, so that the load of the
// machine weighs on all alike; the counters give round trips per second of
// each and the ratios to the baseline (of the totals, and the median of the
// rounds). "do" is the HTTP facility alone, "execute" the whole transport,
// "layered" the same under the request layer every client of the client
// layer sends through (time limit, retries, the pace of a rate limit), and
// "decoded" the HTTP facility's reply read into the pin status, which
// parts the transport's cost above "do" into reading the reply and the rest
// (building the request, handing the outcome on).
// cpu_us_* are the calling thread's CPU time per request of each loop, and
// cpu_* their ratios to the baseline's; new_* are the operator new calls
// per request of each loop.
void BM_InterleavedRatio(benchmark::State& state) {
  std::optional<Bare> bare;
  auto client = Client(Server::Get().URL());
  // The request layer of every client of the client layer, over the same
  // back end: time limit, retries, pace.
  auto layered = Client(Server::Get().URL(), varnolt::openapi::NewRetryingHttpClient(
                                                 varnolt::openapi::DefaultHttpClient(),
                                                 varnolt::openapi::RetryOptions{.Retries = 3},
                                                 std::make_shared<varnolt::openapi::Pacer>()));
  const varnolt::Context ctx;
  varnolt::openapi::HttpRequest req;
  req.URL = Server::Get().URL() + "/pins/6d4c2f1e-8b3a-4f5e-9c7d-100000000000";
  req.Header.Set("Accept", "application/json");
  req.Header.Set("Authorization", "Bearer benchmark-key");
  req.Header.Set("User-Agent", "varnolt");
  auto http = varnolt::openapi::DefaultHttpClient();
  constexpr int kRound = 200;
  constexpr int kLoops = 5;
  using Loop = std::function<void()>;
  const Loop loops[kLoops] = {
      [&] {
        if (bare->Once() != CURLE_OK) state.SkipWithError("baseline request failed");
      },
      [&] {
        auto got = http->Do(req);
        if (got.error) state.SkipWithError(got.error->Text().c_str());
        benchmark::DoNotOptimize(got);
      },
      [&] {
        auto got = client->PinsApi->PinsRequestidGet(ctx, "6d4c2f1e-8b3a-4f5e-9c7d-100000000000")
                       .Execute();
        if (got.error) state.SkipWithError(got.error->Text().c_str());
        benchmark::DoNotOptimize(got);
      },
      [&] {
        auto got = layered->PinsApi->PinsRequestidGet(ctx, "6d4c2f1e-8b3a-4f5e-9c7d-100000000000")
                       .Execute();
        if (got.error) state.SkipWithError(got.error->Text().c_str());
        benchmark::DoNotOptimize(got);
      },
      [&] {
        auto got = http->Do(req);
        if (got.error || !got.response) {
          state.SkipWithError("the request failed");
          return;
        }
        varnolt::openapi::PinStatus status;
        if (!status.UnmarshalJSON(got.response->Body))
          state.SkipWithError("the reply did not decode");
        benchmark::DoNotOptimize(status);
      }};
  double total[kLoops] = {};
  double cpu[kLoops] = {};
  std::size_t allocations[kLoops] = {};
  std::vector<double> ratio_do, ratio_execute, ratio_layered;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    double took[kLoops];
    for (int k = 0; k < kLoops; ++k) {
      // Each goes first in turn.
      int which = static_cast<int>((rounds + k) % kLoops);
      // A fresh connection each round (its set-up counted for every loop
      // alike), closed afterwards so that the next loop gets the worker.
      if (which == 0) bare.emplace();
      const std::size_t a0 = varnolt::bench::Allocations();
      const double c0 = ThreadCPU();
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kRound; ++i) loops[which]();
      took[which] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu[which] += ThreadCPU() - c0;
      allocations[which] += varnolt::bench::Allocations() - a0;
      total[which] += took[which];
      if (which == 0) {
        bare.reset();
      } else {
        http->CloseIdleConnections();
      }
    }
    ratio_do.push_back(took[0] / took[1]);
    ratio_execute.push_back(took[0] / took[2]);
    ratio_layered.push_back(took[0] / took[3]);
    ++rounds;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double n = static_cast<double>(rounds * kRound);
  state.counters["baseline_per_s"] = n / total[0];
  state.counters["do_per_s"] = n / total[1];
  state.counters["execute_per_s"] = n / total[2];
  state.counters["ratio_do"] = total[0] / total[1];
  state.counters["ratio_execute"] = total[0] / total[2];
  state.counters["median_do"] = median(ratio_do);
  state.counters["median_execute"] = median(ratio_execute);
  state.counters["ratio_layered"] = total[0] / total[3];
  state.counters["median_layered"] = median(ratio_layered);
  state.counters["cpu_us_layered"] = cpu[3] / n * 1e6;
  state.counters["cpu_layered"] = cpu[3] / cpu[0];
  state.counters["new_layered"] = static_cast<double>(allocations[3]) / n;
  state.counters["cpu_us_baseline"] = cpu[0] / n * 1e6;
  state.counters["cpu_us_do"] = cpu[1] / n * 1e6;
  state.counters["cpu_us_execute"] = cpu[2] / n * 1e6;
  state.counters["cpu_do"] = cpu[1] / cpu[0];
  state.counters["cpu_execute"] = cpu[2] / cpu[0];
  state.counters["new_baseline"] = static_cast<double>(allocations[0]) / n;
  state.counters["new_do"] = static_cast<double>(allocations[1]) / n;
  state.counters["new_execute"] = static_cast<double>(allocations[2]) / n;
  state.counters["ratio_decoded"] = total[0] / total[4];
  state.counters["cpu_us_decoded"] = cpu[4] / n * 1e6;
  state.counters["cpu_decoded"] = cpu[4] / cpu[0];
  state.counters["new_decoded"] = static_cast<double>(allocations[4]) / n;
}

// From the cancel to Execute's return, for a request the server never
// answers (manual time: the latency of each cancellation).
void BM_CancelLatency(benchmark::State& state) {
  std::atomic<bool> stop{false};
  httplib::Server silent;
  silent.set_tcp_nodelay(true);
  silent.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    while (!stop) std::this_thread::sleep_for(1ms);
    res.status = 204;
  });
  int port = silent.bind_to_any_port("127.0.0.1");
  std::thread runner([&] { silent.listen_after_bind(); });
  while (!silent.is_running()) std::this_thread::sleep_for(1ms);
  auto client = Client("http://127.0.0.1:" + std::to_string(port));
  double worst = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = varnolt::WithCancel(varnolt::Background());
    std::atomic<std::int64_t> cancelled_at{0};
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(5ms);
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel();
    });
    auto got = client->PinsApi->PinsRequestidGet(ctx, "r").Execute();
    auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    if (!got.error || !got.error->Is(varnolt::ErrCanceled())) {
      state.SkipWithError("the request did not end by its cancellation");
      break;
    }
    double seconds = static_cast<double>(returned - cancelled_at) / 1e9;
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_ms"] = worst * 1e3;
  stop = true;
  varnolt::openapi::DefaultHttpClient()->CloseIdleConnections();
  silent.stop();
  runner.join();
}

BENCHMARK(BM_BareCurlBaseline)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ExecutePinsRequestidGet)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ExecutePinsRequestidGetCancellable)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_HttpClientDo)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ExecuteWithoutNetwork);
BENCHMARK(BM_LayeredWithoutNetwork);
BENCHMARK(BM_InterleavedRatio)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelLatency)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
