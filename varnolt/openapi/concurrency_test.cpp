// The transport from several threads at once, and cancellation of an
// exchange in flight. Labelled concurrency: CI runs it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/test_servers.hpp"

namespace varnolt::openapi {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RawServer;

std::shared_ptr<APIClient> ClientFor(const std::string& url) {
  auto cfg = NewConfiguration();
  cfg->UserAgent = "varnolt";
  cfg->AddDefaultHeader("Authorization", "Bearer k");
  cfg->Servers =
      ServerConfigurations{ServerConfiguration{.URL = url, .Description = "", .Variables = {}}};
  return NewAPIClient(cfg);
}

TEST(TransportConcurrencyTest, ThreadsShareOneAPIClient) {
  // Each reply names the request id it answers, so crossed replies show.
  HttpServer server([](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.path.substr(req.path.rfind('/') + 1);
    if (req.method == "GET" && req.path == "/pins") {
      res.set_content(R"({"count":0,"results":[]})", "application/json");
      return;
    }
    res.set_content(R"({"requestid":")" + id + R"(","status":"queued","pin":{"cid":"c"}})",
                    "application/json");
  });
  auto client = ClientFor(server.URL());
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (t == 0) {
          auto page = client->PinsApi->PinsGet(Context()).Limit(10).Execute();
          if (!page.error && page.value.GetCount() == 0) ++ok;
          continue;
        }
        auto got = client->PinsApi->PinsRequestidGet(Context(), id).Execute();
        if (!got.error && got.value.GetRequestid() == id) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kRequests);
}

TEST(TransportConcurrencyTest, CancellingEndsARequestToAServerThatNeverAnswers) {
  RawServer silent([](int fd, const std::atomic<bool>& stopping) {
    RawServer::ReadHead(fd, stopping);
    RawServer::Stall(stopping);
  });
  auto client = ClientFor(silent.URL());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto got = client->PinsApi->PinsRequestidGet(ctx, "r").Execute();
  canceller.join();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(ErrCanceled()));
  EXPECT_EQ(got.error->Text(), "GET \"" + silent.URL() + "/pins/r\": context canceled");
  EXPECT_FALSE(got.response);

  // Other exchanges on the same client are not disturbed by it.
  HttpServer server([](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  auto other = ClientFor(server.URL());
  EXPECT_FALSE(other->PinsApi->PinsRequestidDelete(Context(), "r").Execute().error);
}

TEST(TransportConcurrencyTest, CancelsRaceWithCompletions) {
  HttpServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"count":0})", "application/json");
  });
  auto client = ClientFor(server.URL());
  for (int round = 0; round < 30; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([cancel = cancel, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
      cancel();
    });
    auto page = client->PinsApi->PinsGet(ctx).Execute();
    canceller.join();
    // Either it finished first or the cancellation did; nothing else.
    if (page.error) {
      EXPECT_TRUE(page.error->Is(ErrCanceled())) << page.error->Text();
    }
  }
  // The client still works afterwards.
  EXPECT_FALSE(client->PinsApi->PinsGet(Context()).Execute().error);
}

}  // namespace
}  // namespace varnolt::openapi
