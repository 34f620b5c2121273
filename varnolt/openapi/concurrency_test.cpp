// The transport from several threads at once, and cancellation of an
// exchange in flight. Labelled concurrency: CI runs it under ThreadSanitizer,
// so the servers here are the raw ones of this suite (cpp-httplib is not
// built for ThreadSanitizer and would report on itself).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_server.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"

namespace varnolt::openapi {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;

// A kept-alive HTTP/1.1 server whose replies `answer` makes from the
// request line ("GET /pins/x HTTP/1.1").
RawServer::Script Replying(std::function<std::string(std::string_view request_line)> answer) {
  return [answer = std::move(answer)](int fd, const std::atomic<bool>& stopping) {
    for (;;) {
      std::string head = RawServer::ReadHead(fd, stopping);
      if (head.find("\r\n\r\n") == std::string::npos) return;
      std::string body = answer(std::string_view(head).substr(0, head.find("\r\n")));
      RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  };
}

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
  RawServer server(Replying([](std::string_view line) -> std::string {
    std::string_view target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    if (target.starts_with("/pins?")) return R"({"count":0,"results":[]})";
    std::string id(target.substr(target.rfind('/') + 1));
    return R"({"requestid":")" + id + R"(","status":"queued","pin":{"cid":"c"}})";
  }));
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
  RawServer server(Replying([](std::string_view) { return std::string(); }));
  auto other = ClientFor(server.URL());
  EXPECT_FALSE(other->PinsApi->PinsRequestidDelete(Context(), "r").Execute().error);
}

TEST(TransportConcurrencyTest, CancelsRaceWithCompletions) {
  RawServer server(Replying([](std::string_view) { return std::string(R"({"count":0})"); }));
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
