// The wire models' JSON: reading a listing page of 1000 pin statuses (the
// throughput that matters when paging through a large collection), the
// listing's guess of the cursor that page leaves (made before the page is
// read, so that the next request goes out meanwhile) and writing one Pin
// (the body of every add request).
#include <benchmark/benchmark.h>

#include <string>

#include "varnolt/base/internal/json_reader.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/internal/read_ahead.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace {

using varnolt::openapi::Pin;
using varnolt::openapi::PinResults;
using varnolt::openapi::PinStatus;
using varnolt::openapi::Status;

// Everything in the pin follows from i, so each run encodes and reads the same text. Adding i to
// 10000000 keeps the cid's suffix at eight digits, so cids have one length while names grow with
// i. The batch is a whole division: pin 250 gets "2", and pins 0 to 99 share "0".
Pin SamplePin(int i) {
  Pin pin("bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtq" + std::to_string(10000000 + i));
  pin.SetName("pin number " + std::to_string(i));
  pin.SetOrigins(
      {"/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWGRUVh6oKZzEQfCp2CtmkwLpRMHgqWJn5NqDAEhQ7mQk3",
       "/dns4/origin.example.net/tcp/443/wss"});
  pin.SetMeta({{"app", "varnolt"}, {"batch", std::to_string(i / 100)}});
  return pin;
}

std::string SamplePage(int n) {
  std::vector<PinStatus> results;
  results.reserve(n);
  const auto start = varnolt::Time::Date(2026, 1, 2, 3, 4, 5);
  for (int i = 0; i < n; ++i) {
    PinStatus ps;
    ps.SetRequestid("6d4c2f1e-8b3a-4f5e-9c7d-" + std::to_string(100000000000 + i));
    // Every third result is pinned: for n = 1000 that is 334 pinned (0, 3, up to 999) and 666
    // queued.
    ps.SetStatus(Status(i % 3 == 0 ? "pinned" : "queued"));
    // The widening to 64 bits has to come before the multiplication: as a plain int the product
    // would overflow from i = 2 on (2,469,135,782). The step of about 1.23 s gives each result its
    // own creation time, later than the one before, with varying fractional digits.
    ps.SetCreated(start + std::chrono::nanoseconds(std::int64_t{i} * 1'234'567'891));
    ps.SetPin(SamplePin(i));
    ps.SetDelegates(
        {"/ip4/198.51.100.1/tcp/4001/p2p/12D3KooWJx9i2PcAq9XyRt4TbYj2Z6EGYHx7uBxU6aS4vW3e8LKq"});
    ps.SetInfo({{"region", "eu-west"}});
    results.push_back(std::move(ps));
  }
  PinResults page;
  // The count exceeds the results present, 5000 against 1000, as on a listing with more pages to
  // come.
  page.SetCount(n * 5);
  page.SetResults(std::move(results));
  return page.MarshalJSON().value();
}

void BM_DecodePinResults1000(benchmark::State& state) {
  const std::string body = SamplePage(1000);
  for (auto _ : state) {
    // A new page each time, so that no iteration decodes into the storage of the one before;
    // building and destroying it is part of the time measured.
    PinResults page;
    auto ok = page.UnmarshalJSON(body);
    if (!ok) state.SkipWithError(ok.error().Text().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["page_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodePinResults1000)->Unit(benchmark::kMicrosecond);

// The JSON reader's share of the decode above: the page's tape alone.
void BM_ParsePinResults1000(benchmark::State& state) {
  const std::string body = SamplePage(1000);
  // Declared outside the loop, so one document serves all iterations, unlike the page in the
  // decode benchmark above.
  varnolt::json::Document doc;
  for (auto _ : state) {
    auto v = doc.Parse(body);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParsePinResults1000)->Unit(benchmark::kMicrosecond);

// From the page's text to the cursor its last result gives.
void BM_CursorGuess1000(benchmark::State& state) {
  const std::string body = SamplePage(1000);
  for (auto _ : state) {
    auto cursor = varnolt::LikelyCursor(body, 1000, 1, std::nullopt);
    // Without a guess the run is reported as an error rather than as a time.
    if (!cursor) state.SkipWithError("no guess");
    benchmark::DoNotOptimize(cursor);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_CursorGuess1000)->Unit(benchmark::kMicrosecond);

void BM_EncodePinResults1000(benchmark::State& state) {
  const std::string body = SamplePage(1000);
  // Filled once, before the timed loop, so that only the writing is measured.
  PinResults page;
  (void)page.UnmarshalJSON(body);
  for (auto _ : state) {
    auto text = page.MarshalJSON();
    benchmark::DoNotOptimize(text);
  }
  // The rate uses the length of body, itself written by MarshalJSON, as the size of each text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_EncodePinResults1000)->Unit(benchmark::kMicrosecond);

void BM_EncodePin(benchmark::State& state) {
  const Pin pin = SamplePin(7);
  for (auto _ : state) {
    auto text = pin.MarshalJSON();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodePin);

// With only the cid set, the gap to BM_EncodePin is the cost of name, origins and metadata.
void BM_EncodePinCidOnly(benchmark::State& state) {
  const Pin pin("bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi");
  for (auto _ : state) {
    auto text = pin.MarshalJSON();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodePinCidOnly);

}  // namespace

BENCHMARK_MAIN();
