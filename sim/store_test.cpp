/*
 * Checks the store through its public calls, with made-up nanosecond clocks instead of real time,
 * so each lifecycle boundary can be hit exactly and no test waits. Small tests pin down ids,
 * states, time cuts and the quota. A larger one keeps its own list of pins beside the store and
 * compares Find with a slow scan of that list. The last adds, lists and removes from eight threads
 * and then compares what is left with the expected total.
 */
#include "sim/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

namespace varnolt::sim {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// The CID key comes from the name, so pins with equal names also share a key, such as "cid-beta".
// It is built before the name is moved from.
PinData Named(std::string name, bool fails = false) {
  PinData d;
  d.cid = "cid-" + name;
  d.cid_key = d.cid;
  d.name = std::move(name);
  d.fails = fails;
  return d;
}

TEST(RequestIdTest, FormatsAndParsesBack) {
  RequestId a = NewRequestId();
  RequestId b = NewRequestId();
  EXPECT_NE(a, b);
  std::string text = FormatRequestId(a);
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(ParseRequestId(text), a);
  // Too short twice, then 32 characters ending in one that isn't a hexadecimal digit, then 33
  // characters.
  for (std::string_view bad :
       {"", "abc", "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(ParseRequestId(bad)) << bad;
  }
}

TEST(StoreTest, LifecycleFollowsTheCreationTime) {
  Store store({.queued_ns = 100 * kMs, .pinning_ns = 50 * kMs});
  Store failing({.queued_ns = 100 * kMs, .pinning_ns = 50 * kMs});
  const std::int64_t t0 = 1'700'000'000'000'000'000;
  RequestId ok = store.Add(Named("ok"), t0)->id;
  RequestId bad = failing.Add(Named("bad", /*fails=*/true), t0)->id;
  // One nanosecond before each boundary and right on it: queued ends at 100 ms and pinning at 150
  // ms, and only then do the two stores differ.
  struct Case {
    std::int64_t at;
    PinState ok, bad;
  } cases[] = {
      {t0, PinState::kQueued, PinState::kQueued},
      {t0 + 100 * kMs - 1, PinState::kQueued, PinState::kQueued},
      {t0 + 100 * kMs, PinState::kPinning, PinState::kPinning},
      {t0 + 150 * kMs - 1, PinState::kPinning, PinState::kPinning},
      {t0 + 150 * kMs, PinState::kPinned, PinState::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.Get(ok, c.at)->state, c.ok) << c.at - t0;
    EXPECT_EQ(failing.Get(bad, c.at)->state, c.bad) << c.at - t0;
  }
}

TEST(StoreTest, CreationTimesNeverGoBackAndAreCut) {
  Store store({.precision_ns = 1000 * kMs});
  auto a = store.Add(Named("a"), 5'700 * kMs);
  // The store counts this pin from 5,700 ms plus 1 ns, one past the first, so the cut to whole
  // seconds gives 5,000 ms again.
  auto b = store.Add(Named("b"), 3'000 * kMs);  // the clock stepped back
  EXPECT_EQ(a->created_ns, 5'000 * kMs);
  EXPECT_EQ(b->created_ns, 5'000 * kMs);
  auto page = store.Find({.status_mask = 15}, 6'000 * kMs);
  ASSERT_EQ(page.results.size(), 2u);
  EXPECT_EQ(page.results[0].id, b->id);  // newest first

  // At full precision no two pins share a creation time.
  Store fine;
  auto c = fine.Add(Named("c"), 1000);
  auto d = fine.Add(Named("d"), 1000);
  EXPECT_LT(c->created_ns, d->created_ns);
}

TEST(StoreTest, QuotaCountsLivePinsAndReplaceKeepsTheCount) {
  Store store({.quota = 2});
  RequestId a = store.Add(Named("a"), 1)->id;
  ASSERT_TRUE(store.Add(Named("b"), 2));
  EXPECT_EQ(store.Add(Named("c"), 3).error(), StoreError::kQuotaReached);
  // Works at a full quota, because the old pin leaves before the new one enters.
  auto replaced = store.Replace(a, Named("a2"), 4);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->id, a);
  EXPECT_FALSE(store.Get(a, 5));
  EXPECT_EQ(store.Replace(a, Named("x"), 6).error(), StoreError::kNotFound);
  EXPECT_TRUE(store.Remove(replaced->id));
  EXPECT_FALSE(store.Remove(replaced->id));
  EXPECT_TRUE(store.Add(Named("d"), 7));
  EXPECT_EQ(store.Size(), 2u);
}

// The fast paths (runs by lifecycle stage, block counters, compaction) must
// agree with a plain scan over every pin, whatever was added and removed.
TEST(StoreTest, FindAgreesWithAPlainScan) {
  // A fixed seed gives the same run each time, so a failure can be repeated.
  std::mt19937_64 rng(7);
  Store store({.queued_ns = 3000, .pinning_ns = 2000});
  struct Known {
    RequestId id;
    std::int64_t at;
    PinData data;
  };
  std::vector<Known> known;
  std::int64_t now = 0;
  for (int i = 0; i < 9000; ++i) {
    now += static_cast<std::int64_t>(rng() % 3);
    if (!known.empty() && rng() % 3 == 0) {
      std::size_t k = rng() % known.size();
      ASSERT_TRUE(store.Remove(known[k].id));
      known.erase(known.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    PinData d = Named(rng() % 2 ? "Alpha" : "beta", rng() % 5 == 0);
    // The keys are written in sorted order, which the store's search by key needs.
    if (rng() % 2) d.meta = {{{"app", "1"}, {"k", std::to_string(rng() % 3)}}};
    auto added = store.Add(d, now);
    ASSERT_TRUE(added);
    // The precision is 1 ns, so created_ns is also the exact time that drives the lifecycle. It
    // can run ahead of `now`, which may stand still between adds.
    known.push_back({added->id, added->created_ns, d});
  }
  auto state_at = [&](const Known& k, std::int64_t t) {
    std::int64_t age = t - k.at;
    if (age < 3000) return PinState::kQueued;
    if (age < 5000) return PinState::kPinning;
    return k.data.fails ? PinState::kFailed : PinState::kPinned;
  };
  std::vector<Query> queries = {
      {.status_mask = 4},
      {.status_mask = 15, .limit = 1000},
      {.status_mask = 1 | 8, .limit = 7},
      {.status_mask = 2},
      {.name = "alpha", .match = MatchMode::kIexact, .status_mask = 15},
      {.name = "et", .match = MatchMode::kPartial, .status_mask = 4},
      {.status_mask = 15, .before_ns = now - 4000, .after_ns = now / 2},
      {.status_mask = 15, .meta = {{"app", "1"}, {"k", "2"}}},
      {.cid_keys = {"cid-beta"}, .status_mask = 8, .after_ns = 100},
  };
  // The same pins are read at three ages; at the last one, all are past the 5000 ns of queueing
  // and pinning.
  for (std::int64_t at : {now, now + 4000, now + 100000}) {
    for (const Query& q : queries) {
      std::vector<RequestId> want;
      // Backwards, because known is in creation order and Find answers newest first.
      for (auto it = known.rbegin(); it != known.rend(); ++it) {
        const PinData& d = it->data;
        std::int64_t created = it->at;
        if (!(q.status_mask & static_cast<unsigned>(state_at(*it, at)))) continue;
        if (q.before_ns && created >= *q.before_ns) continue;
        if (q.after_ns && created <= *q.after_ns) continue;
        if (!q.cid_keys.empty() && d.cid_key != q.cid_keys[0]) continue;
        if (q.name) {
          // The query's name is already in folded form, so only the pin's name is folded here.
          std::string n = q.match == MatchMode::kIexact ? FoldCase(*d.name) : *d.name;
          bool exact = q.match == MatchMode::kIexact || q.match == MatchMode::kExact;
          if (exact ? n != *q.name : n.find(*q.name) == std::string::npos) continue;
        }
        bool meta_ok = true;
        for (const auto& [k, v] : q.meta) {
          meta_ok = meta_ok && d.meta &&
                    std::find(d.meta->begin(), d.meta->end(), std::pair{k, v}) != d.meta->end();
        }
        if (meta_ok) want.push_back(it->id);
      }
      QueryResult got = store.Find(q, at);
      ASSERT_EQ(got.count, want.size());
      std::size_t page = std::min(want.size(), q.limit);
      ASSERT_EQ(got.results.size(), page);
      for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(got.results[i].id, want[i]) << i;
    }
  }
}

TEST(StoreTest, ConcurrentAddsLoseAndDuplicateNothing) {
  Store store({.queued_ns = 0, .pinning_ns = 0});
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<RequestId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread touches only its own inner vector, and the outer one is not resized
        // meanwhile, so the test needs no lock here.
        ids[t].push_back(store.Add(Named("n"), i)->id);
        if (i % 10 == 0) store.Find({.limit = 5}, i);
        if (i % 7 == 0) {
          EXPECT_TRUE(store.Remove(ids[t].back()));
          ids[t].pop_back();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) {
    for (const RequestId& id : v) {
      all.insert(FormatRequestId(id));
      EXPECT_TRUE(store.Get(id, 1'000'000));
    }
  }
  // Each thread removes at i = 0, 7 and so on to 497, which is (500 + 6) / 7 = 72 pins, so 428
  // stay per thread and 3424 in all.
  std::size_t kept = kThreads * (kEach - (kEach + 6) / 7);
  EXPECT_EQ(all.size(), kept);
  EXPECT_EQ(store.Size(), kept);
  EXPECT_EQ(store.Find({.status_mask = 15, .limit = 1}, 1'000'000).count, kept);
}

}  // namespace
}  // namespace varnolt::sim
