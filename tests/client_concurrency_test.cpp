// The client from several threads at once, and the listing's producer
// thread when its caller stops receiving. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/process.hpp"
#include "varnolt/client.hpp"

namespace varnolt::testing {
namespace {

using namespace std::chrono_literals;

// A distinct version-0 CID for each n.
cid::Cid CidNumber(int n) { return *cid::Parse(NthCidV0(n)); }

TEST(SharedClient, ManyThreadsAddQueryListAndDelete) {
  Sim sim({"--pin-delay", "0"});
  const Client client = NewClient(sim.Url(), sim.Token());
  constexpr int kThreads = 6, kEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "thread-" + std::to_string(t);
      std::vector<std::string> ids;
      for (int i = 0; i < kEach; ++i) {
        auto added = client.Add(Background(), CidNumber(t * kEach + i), {PinOpts.WithName(name)});
        if (!added) {
          ++failures;
          continue;
        }
        ids.push_back((*added)->GetRequestId());
        auto status = client.GetStatusByID(Background(), ids.back());
        if (!status || (*status)->GetRequestId() != ids.back()) ++failures;
      }
      // Each thread sees exactly its own pins by name, through both kinds
      // of listing.
      auto listed = client.LsSync(Background(), {LsOpts.FilterName(name), LsOpts.Limit(2)});
      if (listed.err || listed.pins.size() != ids.size()) ++failures;
      auto listing = client.List(Background(), {LsOpts.FilterName(name)});
      std::set<std::string> ranged;
      for (const auto& pin : listing) ranged.insert(pin->GetRequestId());
      if (listing.Err() || ranged != std::set<std::string>(ids.begin(), ids.end())) ++failures;
      for (const auto& id : ids) {
        if (!client.DeleteByID(Background(), id)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto rest = client.LsSync(Background());
  ASSERT_FALSE(rest.err.has_value()) << rest.err->Text();
  EXPECT_TRUE(rest.pins.empty());
}

TEST(Listing, CancellingReleasesAProducerWhoseCallerStoppedReceiving) {
  Sim sim({"--preload", "50"});
  const Client client = NewClient(sim.Url(), sim.Token());
  auto [ctx, cancel] = WithCancel(Background());
  auto stream = client.Ls(ctx, {LsOpts.Limit(10)});
  auto first = stream.Results().Receive();
  ASSERT_TRUE(first.has_value());
  // The producer fills the channel and waits to put the next view.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stream.Results().Closed());
  cancel();

  int rest = 0;
  while (stream.Results().Receive()) ++rest;
  // At most the view waiting in the channel was left to take.
  EXPECT_LE(rest, 1);
  auto err = stream.Errors().Receive();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context canceled");
  EXPECT_TRUE(err->Is(ErrCanceled()));
  EXPECT_EQ(stream.Errors().Receive(), std::nullopt);
}

TEST(Listing, CancellingReleasesAPageProducerWhoseCallerStoppedReceiving) {
  Sim sim({"--preload", "50"});
  const Client client = NewClient(sim.Url(), sim.Token());
  auto [ctx, cancel] = WithCancel(Background());
  auto stream = client.LsPages(ctx, {LsOpts.Limit(10)});
  auto first = stream.Pages().Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 10u);
  // The producer fills the channel and waits to put the next page.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stream.Pages().Closed());
  cancel();

  int rest = 0;
  while (stream.Pages().Receive()) ++rest;
  // At most the page waiting in the channel was left to take.
  EXPECT_LE(rest, 1);
  auto err = stream.Errors().Receive();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrCanceled()));
  EXPECT_EQ(stream.Errors().Receive(), std::nullopt);

  // Dropping the handle of a running page listing cancels and joins it.
  const auto start = std::chrono::steady_clock::now();
  {
    auto dropped = client.LsPages(Background(), {LsOpts.Limit(10)});
    ASSERT_TRUE(dropped.Pages().Receive().has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A page listing asks for each next page while it reads one, and frees
// the pages its caller has dropped: every pin comes once, whether the
// caller drops each page at once or keeps some.
TEST(Listing, APageListingReadAheadGivesEveryPinOnce) {
  Sim sim({"--preload", "95"});
  const Client client = NewClient(sim.Url(), sim.Token());
  for (const bool keep : {false, true}) {
    auto stream = client.LsPages(Background(), {LsOpts.Limit(10)});
    std::set<std::string> ids;
    std::vector<PinPage> kept;
    while (auto page = stream.Pages().Receive()) {
      for (const auto& v : *page) ids.insert(v->GetRequestId());
      if (keep && ids.size() % 20 == 0) kept.push_back(std::move(*page));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(stream.Errors().Receive(), std::nullopt);
    EXPECT_EQ(ids.size(), 95u);
    for (const auto& page : kept) EXPECT_FALSE(page.front()->GetRequestId().empty());
  }
}

TEST(Listing, CancellingBeforeItStartsReportsTheTransportsWording) {
  Sim sim({"--preload", "5"});
  const Client client = NewClient(sim.Url(), sim.Token());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto listed = client.LsSync(ctx);
  ASSERT_TRUE(listed.err.has_value());
  EXPECT_TRUE(listed.err->Text().starts_with("empty response from remote pinning service: "))
      << listed.err->Text();
  EXPECT_TRUE(listed.pins.empty());
}

TEST(Listing, DroppingTheHandlesEndsTheProducer) {
  Sim sim({"--preload", "200"});
  const Client client = NewClient(sim.Url(), sim.Token());
  std::weak_ptr<Channel<PinStatusView>> results;
  auto start = std::chrono::steady_clock::now();
  {
    auto stream = client.Ls(Background(), {LsOpts.Limit(10)});
    results = stream.ResultsChannel();
    ASSERT_TRUE(stream.Results().Receive().has_value());
  }
  // The producer was cancelled and joined: nothing holds its channels.
  EXPECT_TRUE(results.expired());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Leaving a range early does the same.
  {
    auto listing = client.List(Background(), {LsOpts.Limit(10)});
    int n = 0;
    for (const auto& pin : listing) {
      ASSERT_NE(pin, nullptr);
      if (++n == 3) break;
    }
    EXPECT_EQ(n, 3);
  }
}

}  // namespace
}  // namespace varnolt::testing
