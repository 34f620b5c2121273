// varnolt-sim's store and HTTP service: a 1000-pin page out of a million
// pins, lookups by id, adds, the resident memory each pin costs, and the
// reading of a Pin body and of a listing's query.
//
//   <build>/bench/sim_bench                          # everything
//   <build>/bench/sim_bench --benchmark_filter=Page  # the page figures only
//
// Requests per second of the in-process server over 1, 16 and 64 kept-alive
// connections: BM_HttpGetByIdConnections; of the varnolt-sim program:
// bench/sim-load (wrk).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "sim/request.hpp"
#include "sim/server.hpp"
#include "sim/service.hpp"
#include "sim/store.hpp"

namespace {

using namespace varnolt::sim;

constexpr std::size_t kMillion = 1'000'000;
constexpr char kCid[] = "bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy";

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

PinData SomePin(std::size_t i) {
  PinData d;
  d.cid = kCid;
  d.cid_key = std::string(36, static_cast<char>(i));  // as long as a CIDv1 key
  d.name = "pin-" + std::to_string(i);
  return d;
}

struct Filled {
  std::unique_ptr<Store> store;
  std::vector<RequestId> ids;
  double bytes_per_pin = 0;
};

// One store of a million pinned pins, shared by the benchmarks below.
Filled& Million() {
  static Filled f = [] {
    Filled out;
    std::size_t before = ResidentBytes();
    out.store = std::make_unique<Store>(StoreOptions{.queued_ns = 0, .pinning_ns = 0});
    std::int64_t t = NowNs() - static_cast<std::int64_t>(kMillion) * 1000;
    for (std::size_t i = 0; i < kMillion; ++i) {
      out.ids.push_back(out.store->Add(SomePin(i), t + static_cast<std::int64_t>(i) * 1000)->id);
    }
    // The id list itself is not the store's.
    out.bytes_per_pin = static_cast<double>(ResidentBytes() - before) / kMillion -
                        static_cast<double>(sizeof(RequestId));
    return out;
  }();
  return f;
}

void BM_StorePage1000Of1M(benchmark::State& state) {
  Filled& f = Million();
  Query q;
  q.limit = 1000;
  for (auto _ : state) {
    QueryResult r = f.store->Find(q, NowNs());
    benchmark::DoNotOptimize(r);
  }
  state.counters["resident_bytes_per_pin"] = f.bytes_per_pin;
}
BENCHMARK(BM_StorePage1000Of1M)->Unit(benchmark::kMicrosecond);

// A later page: the window is found by binary search, not by walking.
void BM_StorePage1000Of1MBefore(benchmark::State& state) {
  Filled& f = Million();
  Query q;
  q.limit = 1000;
  q.before_ns = f.store->Get(f.ids[kMillion / 2], NowNs())->created_ns;
  for (auto _ : state) benchmark::DoNotOptimize(f.store->Find(q, NowNs()));
}
BENCHMARK(BM_StorePage1000Of1MBefore)->Unit(benchmark::kMicrosecond);

// A name filter has to look at every pin to count the matches.
void BM_StorePageNameFilterOf1M(benchmark::State& state) {
  Filled& f = Million();
  Query q;
  q.limit = 1000;
  q.name = "pin-99";
  q.match = MatchMode::kPartial;
  for (auto _ : state) benchmark::DoNotOptimize(f.store->Find(q, NowNs()));
}
BENCHMARK(BM_StorePageNameFilterOf1M)->Unit(benchmark::kMillisecond);

void BM_StoreGet(benchmark::State& state) {
  Filled& f = Million();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->Get(f.ids[i], NowNs()));
    i = (i + 7919) % kMillion;
  }
}
BENCHMARK(BM_StoreGet)->ThreadRange(1, 16);

void BM_StoreAdd(benchmark::State& state) {
  static Store store;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.Add(SomePin(i++), NowNs()));
}
BENCHMARK(BM_StoreAdd)->ThreadRange(1, 8);

// A Pin body as the command line sends one, with origins and metadata.
void BM_ParsePinBody(benchmark::State& state) {
  const std::string body =
      std::string("{\"cid\":\"") + kCid +
      "\",\"meta\":{\"app\":\"demo\",\"env\":\"prod\",\"note\":\"caf\\u00e9\"},"
      "\"name\":\"pin-42\",\"origins\":[\"/ip4/10.0.0.1/tcp/4001\","
      "\"/ip6/::1/tcp/4001\"]}";
  for (auto _ : state) {
    auto pin = ParsePinBody(body);
    if (!pin) state.SkipWithError(pin.error().c_str());
    benchmark::DoNotOptimize(pin);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParsePinBody);

// A listing's query with a metadata filter, the one parameter read as JSON.
void BM_ParseListQueryMeta(benchmark::State& state) {
  const QueryParams params = {
      {"limit", "1000"}, {"status", "pinned,failed"}, {"meta", R"({"app":"demo","env":"prod"})"}};
  for (auto _ : state) {
    auto q = ParseListQuery(params);
    if (!q) state.SkipWithError(q.error().c_str());
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_ParseListQueryMeta);

// The whole HTTP exchange, in process: a service over a million pins.
struct Served {
  std::unique_ptr<Service> service;
  std::unique_ptr<varnolt::sim::Server> server;
  int port = 0;
  std::string some_id;
};

// Served as varnolt-sim serves by default: a thread per processor, up to 16.
Served& Server() {
  static Served* s = [] {
    auto* out = new Served;  // lives until the process ends
    ServiceOptions opts;
    opts.delegates = {"/ip4/127.0.0.1/tcp/4001/p2p/QmZcxoqA1eocrb2beJGCimmDwLRGHmqs5VnrAKyRWb2zPK"};
    out->service = std::move(*Service::New(opts));
    out->service->Preload(kMillion);
    ServerOptions serving;
    serving.threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    out->server = std::move(*varnolt::sim::Server::Listen("127.0.0.1", 0, serving, *out->service));
    out->server->Start();
    out->port = out->server->port();
    Query q;
    q.limit = 1;
    out->some_id = FormatRequestId(out->service->store().Find(q, NowNs()).results.at(0).id);
    return out;
  }();
  return *s;
}

void BM_HttpPage1000Of1M(benchmark::State& state) {
  Served& s = Server();
  httplib::Client c("127.0.0.1", s.port);
  c.set_keep_alive(true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Get("/pins?limit=1000");
    if (!r || r->status != 200) state.SkipWithError("request failed");
    bytes = r ? r->body.size() : 0;
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HttpPage1000Of1M)->Unit(benchmark::kMillisecond);

void BM_HttpGetById(benchmark::State& state) {
  Served& s = Server();
  httplib::Client c("127.0.0.1", s.port);
  c.set_keep_alive(true);
  std::string path = "/pins/" + s.some_id;
  for (auto _ : state) {
    auto r = c.Get(path);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpGetById)->Unit(benchmark::kMicrosecond);

// Requests per second over many kept-alive connections at once, one client
// thread each; the figure is the sum over the threads.
void BM_HttpGetByIdConnections(benchmark::State& state) {
  Served& s = Server();
  httplib::Client c("127.0.0.1", s.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::string path = "/pins/" + s.some_id;
  for (auto _ : state) {
    auto r = c.Get(path);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpGetByIdConnections)
    ->Threads(1)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
