// Cost of a logging call: a disabled debug call on a named logger, and an
// enabled error entry with two fields through each encoder to an output
// that discards. "allocs" counts heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "varnolt/log/log.hpp"
#include "varnolt/log/setup.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// GCC takes the free() in these replacements for a mismatch with new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace varnolt::log;

void Install(LogFormat format) {
  Config cfg;
  cfg.Stderr = false;  // no outputs: every entry is encoded, then dropped
  cfg.Format = format;
  cfg.Level = LevelError;
  SetupLogging(cfg);
}

void CountAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_DisabledDebug(benchmark::State& state) {
  Install(ColorizedOutput);
  EventLogger log = Logger("bench-disabled");
  const std::uint64_t before = allocations.load();
  for (auto _ : state) log.Debug("not written", 42);
  CountAllocations(state, before);
}
BENCHMARK(BM_DisabledDebug);

void BM_DisabledDebugw(benchmark::State& state) {
  Install(ColorizedOutput);
  EventLogger log = Logger("bench-disabled");
  const std::uint64_t before = allocations.load();
  for (auto _ : state) log.Debugw("not written", "key", "value", "n", 42);
  CountAllocations(state, before);
}
BENCHMARK(BM_DisabledDebugw);

void EnabledError(benchmark::State& state, LogFormat format) {
  Install(format);
  EventLogger log = Logger("bench-enabled");
  const std::uint64_t before = allocations.load();
  for (auto _ : state) log.Errorw("request failed", "path", "/pins", "status", 503);
  CountAllocations(state, before);
}

void BM_EnabledErrorConsole(benchmark::State& state) { EnabledError(state, ColorizedOutput); }
BENCHMARK(BM_EnabledErrorConsole);
void BM_EnabledErrorJSON(benchmark::State& state) { EnabledError(state, JSONOutput); }
BENCHMARK(BM_EnabledErrorJSON);

void BM_EnabledErrorConsoleThreads(benchmark::State& state) {
  if (state.thread_index() == 0) Install(ColorizedOutput);
  EventLogger log = Logger("bench-enabled");
  for (auto _ : state) log.Errorw("request failed", "path", "/pins", "status", 503);
}
BENCHMARK(BM_EnabledErrorConsoleThreads)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
