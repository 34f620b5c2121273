// Speed of the content-identifier text and binary forms. Each benchmark
// reports allocs/op: heap allocations per operation, counted by the
// replacement operator new below.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "varnolt/cid/cid.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// Out of line, so that the compiler never pairs an inlined malloc with a
// delete it does not see through.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using varnolt::cid::Cid;

constexpr std::string_view kV1 = "bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy";
constexpr std::string_view kV0 = "QmXaEwGPvcbMDrEdTiFD9DKS8kWEsUQG9axHiZpwAo562Z";

// Runs `op` per iteration and reports its allocations per operation.
template <class Op>
void Measure(benchmark::State& state, Op op) {
  const std::size_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) benchmark::DoNotOptimize(op());
  const std::size_t after = allocations.load(std::memory_order_relaxed);
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(after - before) /
                                                   static_cast<double>(state.iterations()));
}

Cid MustDecode(std::string_view text) {
  auto c = varnolt::cid::Decode(text);
  if (!c) std::abort();
  return *c;
}

void BM_DecodeV1(benchmark::State& state) {
  Measure(state, [] { return varnolt::cid::Decode(kV1); });
}
void BM_DecodeV0(benchmark::State& state) {
  Measure(state, [] { return varnolt::cid::Decode(kV0); });
}
void BM_StringV1(benchmark::State& state) {
  const Cid c = MustDecode(kV1);
  Measure(state, [&] { return c.String(); });
}
void BM_StringV0(benchmark::State& state) {
  const Cid c = MustDecode(kV0);
  Measure(state, [&] { return c.String(); });
}
void BM_Cast36(benchmark::State& state) {
  const std::string bytes = MustDecode(kV1).Bytes();
  if (bytes.size() != 36) std::abort();
  Measure(state, [&] { return varnolt::cid::Cast(bytes); });
}

BENCHMARK(BM_DecodeV1);
BENCHMARK(BM_DecodeV0);
BENCHMARK(BM_StringV1);
BENCHMARK(BM_StringV0);
BENCHMARK(BM_Cast36);

}  // namespace

BENCHMARK_MAIN();
