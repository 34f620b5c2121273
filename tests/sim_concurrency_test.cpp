// varnolt-sim under many clients at once: no add is lost or counted twice.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tests/support/process.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt {
namespace {

// Sixteen threads add 40 pins each over connections of their own, 640 adds in all, listing pages
// in between. The request ids handed out are then compared with those the service lists: a lost
// add would be missing from the list, and an id given to two adds would leave the set below 640.
TEST(SimConcurrencyTest, ConcurrentAddsLoseAndDuplicateNothing) {
  testing::SimProcess sim({"--no-auth", "--pin-delay", "0"});
  constexpr int kThreads = 16, kEach = 40;
  // Each thread appends only to its own slot and the main thread reads after the joins, so the ids
  // need no lock.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", sim.port());
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      for (int i = 0; i < kEach; ++i) {
        std::string body =
            "{\"cid\":\"bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy\","
            "\"name\":\"t" +
            std::to_string(t) + "-" + std::to_string(i) + "\"}";
        auto r = c.Post("/pins", body, "application/json");
        // A fatal assertion in the lambda ends only this thread's work; the ids it never collected
        // then leave the total short as well.
        ASSERT_TRUE(r) << httplib::to_string(r.error()) << " t=" << t << " i=" << i;
        ASSERT_EQ(r->status, 202) << r->body;
        openapi::PinStatus ps;
        ASSERT_TRUE(ps.UnmarshalJSON(r->body));
        ids[t].push_back(ps.GetRequestid());
        if (i % 8 == 0) {
          auto page = c.Get("/pins?limit=5");
          ASSERT_TRUE(page);
          EXPECT_EQ(page->status, 200);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> added;
  for (const auto& v : ids) added.insert(v.begin(), v.end());
  EXPECT_EQ(added.size(), static_cast<std::size_t>(kThreads * kEach));

  httplib::Client c("127.0.0.1", sim.port());
  // 1000 is above the 640 pins expected, so one page can hold them all.
  auto r = c.Get("/pins?limit=1000");
  ASSERT_TRUE(r);
  openapi::PinResults page;
  ASSERT_TRUE(page.UnmarshalJSON(r->body));
  EXPECT_EQ(page.GetCount(), kThreads * kEach);
  std::set<std::string> listed;
  for (const auto& ps : *page.GetResults()) listed.insert(ps.GetRequestid());
  EXPECT_EQ(listed, added);
  EXPECT_EQ(sim.Stop(), 0);
}

// SIGTERM while many clients are busy: the service ends cleanly and in
// time, and every answer that did arrive is a whole one.
TEST(SimConcurrencyTest, StopsCleanlyUnderLoad) {
  testing::SimProcess sim({"--no-auth", "--pin-delay", "0", "--threads", "4"});
  constexpr int kThreads = 16;
  std::atomic<bool> done = false;
  std::atomic<int> answered = 0, wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", sim.port());
      c.set_keep_alive(true);
      c.set_read_timeout(std::chrono::seconds(5));
      const std::string body =
          "{\"cid\":\"bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy\"}";
      for (int i = 0; !done; ++i) {
        // Even and odd threads start on opposite requests, so adds and listings overlap from the
        // first round.
        auto r = (i + t) % 2 ? c.Get("/pins?limit=20") : c.Post("/pins", body, "application/json");
        if (!r) continue;  // refused or cut by the stop
        ++answered;
        if (r->status != 200 && r->status != 202) ++wrong;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  // Not an ASSERT: returning here would destroy threads that are still joinable, which ends the
  // whole test program.
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The clients loop until this is set, so it has to come before the joins; setting it only after
  // the stop keeps them asking throughout the shutdown.
  done = true;
  for (auto& th : threads) th.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace varnolt
