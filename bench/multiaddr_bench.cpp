// Parsing and printing addresses as delegates arrive: ns per operation, and
// heap allocations per operation (counted by the replaced operator new).
#include <benchmark/benchmark.h>

#include <string>

#include "allocations.hpp"
#include "varnolt/multiaddr/multiaddr.hpp"

namespace {

namespace ma = varnolt::multiaddr;

// Must stay above kP2p and kDns: strings at namespace scope in one source file are initialised in
// order of definition, and both are built from this one.
const std::string kPeer = "QmPzTpaUpT5VTaFiJbJ6DWsuSoujbs518chS9urkcYYun9";
const std::string kP2p = "/ip4/203.0.113.42/tcp/4001/p2p/" + kPeer;
const std::string kDns = "/dns4/node0.example.net/tcp/443/wss/p2p/" + kPeer;
const std::string kIp6 = "/ip6/2001:db8::42/tcp/8080";

// Maps a benchmark argument to its address; anything but 0 or 1 gives the ip6 one. The returned
// reference is to a namespace-scope string, so callers can hold it through their loops.
const std::string& Address(std::int64_t which) {
  switch (which) {
    case 0:
      return kP2p;
    case 1:
      return kDns;
    default:
      return kIp6;
  }
}

// The cases must match those of Address, or results are reported under the wrong label.
const char* Label(std::int64_t which) {
  switch (which) {
    case 0:
      return "ip4/tcp/p2p";
    case 1:
      return "dns4/tcp/wss/p2p";
    default:
      return "ip6/tcp";
  }
}

// Allocations per iteration, measured over the benchmark's own loop.
class AllocationCounter {
 public:
  // Create it last before the loop, since allocations made after this point are counted, set-up
  // included.
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(varnolt::bench::Allocations()) {}
  // Runs when the benchmark function returns, after the loop has ended. The total is read first,
  // so that storing the counter adds nothing to it. 3000 allocations over 1000 iterations are
  // reported as 3.
  ~AllocationCounter() {
    std::size_t n = varnolt::bench::Allocations() - start_;
    state_.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(n) / static_cast<double>(state_.iterations()));
  }

 private:
  benchmark::State& state_;
  std::size_t start_;
};

std::shared_ptr<const ma::Multiaddr> Parsed(std::int64_t which) {
  return ma::NewMultiaddr(Address(which)).value();
}

void BM_NewMultiaddr(benchmark::State& state) {
  const std::string& text = Address(state.range(0));
  state.SetLabel(Label(state.range(0)));
  AllocationCounter count(state);
  for (auto _ : state) {
    auto m = ma::NewMultiaddr(text);
    benchmark::DoNotOptimize(m);
  }
}

void BM_String(benchmark::State& state) {
  auto m = Parsed(state.range(0));
  state.SetLabel(Label(state.range(0)));
  AllocationCounter count(state);
  for (auto _ : state) {
    std::string s = m->String();
    benchmark::DoNotOptimize(s);
  }
}

void BM_NewMultiaddrBytes(benchmark::State& state) {
  // The bytes are copied into a string because the parsed address is a temporary, released at the
  // end of this statement.
  const std::string bytes(Parsed(state.range(0))->Bytes());
  state.SetLabel(Label(state.range(0)));
  AllocationCounter count(state);
  for (auto _ : state) {
    auto m = ma::NewMultiaddrBytes(bytes);
    benchmark::DoNotOptimize(m);
  }
}

void BM_Protocols(benchmark::State& state) {
  auto m = Parsed(state.range(0));
  state.SetLabel(Label(state.range(0)));
  AllocationCounter count(state);
  for (auto _ : state) {
    auto p = m->Protocols();
    benchmark::DoNotOptimize(p);
  }
}

// Each of the three addresses has tcp as its second component, so the lookup has a match in all of
// them.
void BM_ValueForProtocol(benchmark::State& state) {
  auto m = Parsed(state.range(0));
  state.SetLabel(Label(state.range(0)));
  AllocationCounter count(state);
  for (auto _ : state) {
    auto v = m->ValueForProtocol(ma::P_TCP);
    benchmark::DoNotOptimize(v);
  }
}

// DenseRange includes both ends, so each benchmark runs with 0, 1 and 2. A further address needs a
// case in Address and in Label, and a higher upper bound here.
BENCHMARK(BM_NewMultiaddr)->DenseRange(0, 2);
BENCHMARK(BM_String)->DenseRange(0, 2);
BENCHMARK(BM_NewMultiaddrBytes)->DenseRange(0, 2);
BENCHMARK(BM_Protocols)->DenseRange(0, 2);
BENCHMARK(BM_ValueForProtocol)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
