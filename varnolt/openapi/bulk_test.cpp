// The bulk engine's safety as the sequential client's: retries only for
// idempotent requests, a POST's redirects followed only where the method
// and body stay, the body bound, the stall and rate watch, and a cancelled
// run handing on every request it had taken.
#include "varnolt/openapi/bulk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/raw_server.hpp"

namespace varnolt::openapi {
namespace {

using testing::HttpServer;
using testing::Seen;

// Element i of results belongs to request i, whatever order the outcomes arrived in. An index the
// engine never took keeps a default HttpResult.
struct Outcome {
  std::vector<HttpResult> results;
  BulkStats stats;
};

// Runs the requests through an engine of its own and returns once the run is over, so the
// callbacks can capture these locals by reference and no connection carries over from one Send to
// the next.
Outcome Send(BulkOptions o, std::vector<HttpRequest> reqs, const Context& ctx = Background()) {
  BulkEngine engine(std::move(o));
  Outcome run;
  // Sized before the run because the sink may be called on several threads at once: each call
  // assigns a different element, which needs no lock as long as the vector does not grow.
  run.results.resize(reqs.size());
  run.stats = engine.Run(
      ctx,
      [&](std::size_t i) -> std::optional<HttpRequest> {
        // Several loops may ask at the same time near the end, so i can pass the size by more than
        // one; hence >= and not ==.
        if (i >= reqs.size()) return std::nullopt;
        return reqs[i];
      },
      [&](std::size_t i, HttpResult r) { run.results[i] = std::move(r); });
  return run;
}

// Only a POST gets a body, a fixed one that the redirect test compares byte for byte.
HttpRequest Request(const HttpServer& srv, std::string method, std::string path = "/pins") {
  HttpRequest r;
  r.Method = std::move(method);
  r.URL = srv.URL() + path;
  if (r.Method == "POST") r.Body = R"({"cid":"x"})";
  return r;
}

// Three retries allow four exchanges, one more than a service that fails twice needs, so a count
// of 3 also shows that the engine stops at the first good reply. The tiny backoff keeps the waits
// short.
BulkOptions Retrying() {
  BulkOptions o;
  o.InFlight = 4;
  o.Retry.Retries = 3;
  o.Retry.Backoff = std::chrono::milliseconds(1);
  o.Retry.MaxBackoff = std::chrono::milliseconds(2);
  return o;
}

// want_requests counts the exchanges that reach the service: a GET sees 503, 503, 200 and makes 3,
// while a POST ends with its first 503 and makes 1.
struct RetryCase {
  const char* name;
  const char* method;
  int want_requests;
  int want_status;
};

class BulkRetry : public ::testing::TestWithParam<RetryCase> {};

// The service fails twice with 503, then answers 200.
TEST_P(BulkRetry, OnlyIdempotentRequestsAreRetried) {
  const RetryCase& c = GetParam();
  // Atomic because the handler counts on the server's side while the test reads the total on its
  // own thread.
  std::atomic<int> calls{0};
  HttpServer srv([&](const Seen&, httplib::Response& res) {
    res.status = ++calls <= 2 ? 503 : 200;
    res.set_content("{}", "application/json");
  });
  Outcome run = Send(Retrying(), {Request(srv, c.method)});
  // A 503 still counts as a response here, not as an error, so the POST case passes this check too
  // and differs only in status and count.
  ASSERT_TRUE(run.results[0].response) << run.results[0].error->Text();
  EXPECT_EQ(run.results[0].response->StatusCode, c.want_status);
  EXPECT_EQ(calls.load(), c.want_requests);
}

INSTANTIATE_TEST_SUITE_P(Methods, BulkRetry,
                         ::testing::Values(RetryCase{"Get", "GET", 3, 200},
                                           RetryCase{"Delete", "DELETE", 3, 200},
                                           RetryCase{"Post", "POST", 1, 503}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal by a rate limit means the service did not act: a POST is sent
// again too, and the run waits such refusals out beyond the retries.
TEST(BulkRetry, APostRefusedByALimitIsSentAgain) {
  std::atomic<int> calls{0};
  HttpServer srv([&](const Seen&, httplib::Response& res) {
    if (++calls <= 4) {
      res.status = 429;
      res.set_header("Retry-After", "0");
      return;
    }
    res.status = 202;
    res.set_content("{}", "application/json");
  });
  BulkOptions o = Retrying();
  o.Retry.Retries = 1;
  o.Retry.OutwaitLimits = true;
  Outcome run = Send(o, {Request(srv, "POST")});
  ASSERT_TRUE(run.results[0].response) << run.results[0].error->Text();
  EXPECT_EQ(run.results[0].response->StatusCode, 202);
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(run.stats.Limited, 4u);
}

// Stop ends a run from its sink: no more are taken, those not yet sent end
// with ErrNotSent, and those in flight run to their end or, abandoned,
// end with its reason.
TEST(BulkStop, TakesNoMoreAndEndsWhatIsInFlightWhenAbandoned) {
  for (const bool abandon : {false, true}) {
    HttpServer srv([](const Seen& req, httplib::Response& res) {
      if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(500));
      res.status = req.path == "/refuse" ? 401 : 200;
    });
    BulkOptions o;
    o.InFlight = 2;
    o.Loops = 1;
    BulkEngine engine(o);
    std::vector<HttpRequest> reqs = {Request(srv, "GET", "/slow"), Request(srv, "GET", "/refuse")};
    for (int i = 0; i < 10; ++i) reqs.push_back(Request(srv, "GET"));
    std::vector<std::optional<HttpResult>> results(reqs.size());
    BulkStats stats = engine.Run(
        Background(),
        [&](std::size_t i) -> std::optional<HttpRequest> {
          if (i >= reqs.size()) return std::nullopt;
          return reqs[i];
        },
        [&](std::size_t i, HttpResult r) {
          if (r.response && r.response->StatusCode == 401) engine.Stop(Error("refused"), abandon);
          results[i] = std::move(r);
        });
    ASSERT_TRUE(stats.Stopped);
    EXPECT_EQ(stats.Stopped->Text(), "refused");
    EXPECT_LE(stats.Taken, 3u) << "no more are taken once stopped";
    ASSERT_TRUE(results[0]);
    if (abandon) {
      ASSERT_TRUE(results[0]->error);
      EXPECT_NE(results[0]->error->Text().find("refused"), std::string::npos);
      EXPECT_EQ(stats.Abandoned, 1u);
    } else {
      ASSERT_TRUE(results[0]->response) << "run to its end";
      EXPECT_EQ(results[0]->response->StatusCode, 200);
    }
  }
}

// A source that has nothing for now is asked again once woken.
TEST(BulkSource, ASourceWithNoneForNowIsAskedAgainOnWake) {
  HttpServer srv([](const Seen&, httplib::Response& res) { res.status = 200; });
  BulkOptions o;
  o.InFlight = 4;
  // No ticks to ask again by chance: only the wake does.
  o.TickEvery = std::chrono::seconds(60);
  BulkEngine engine(o);
  std::mutex mu;
  std::vector<HttpRequest> ready;
  bool last = false;
  std::size_t done = 0;
  std::thread feeder([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      {
        std::lock_guard guard(mu);
        ready.push_back(Request(srv, "GET"));
        last = i == 2;
      }
      engine.Wake();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  engine.Run(
      Background(),
      [&](std::size_t) -> BulkEngine::Supply {
        std::lock_guard guard(mu);
        if (ready.empty()) return last ? BulkEngine::Supply() : BulkEngine::Supply::Later();
        std::optional<HttpRequest> r = std::move(ready.back());
        ready.pop_back();
        return r;
      },
      [&](std::size_t, HttpResult r) {
        EXPECT_TRUE(r.response);
        ++done;
      });
  feeder.join();
  EXPECT_EQ(done, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(BulkRedirect, APostFollowsOnly307And308WithItsBody) {
  HttpServer srv([](const Seen& req, httplib::Response& res) {
    if (req.path == "/moved") {
      res.status = 301;
      res.set_header("Location", "/pins");
    } else if (req.path == "/kept") {
      res.status = 307;
      res.set_header("Location", "/pins");
    } else {
      res.status = 200;
      // Echoes what arrived, so the reply itself proves that the method and body survived the
      // redirect.
      res.set_content(req.method + " " + req.body, "text/plain");
    }
  });
  Outcome run =
      Send(BulkOptions{}, {Request(srv, "POST", "/moved"), Request(srv, "POST", "/kept")});
  ASSERT_TRUE(run.results[0].error);
  EXPECT_NE(run.results[0].error->Text().find("is not followed there"), std::string::npos)
      << run.results[0].error->Text();
  ASSERT_FALSE(run.results[1].error) << run.results[1].error->Text();
  EXPECT_EQ(run.results[1].response->Body, R"(POST {"cid":"x"})");
}

TEST(BulkBounds, ABodyPastTheLimitFails) {
  HttpServer srv([](const Seen&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  BulkOptions o;
  o.Http.MaxBodySize = 100;
  Outcome run = Send(o, {Request(srv, "GET")});
  ASSERT_TRUE(run.results[0].error);
  EXPECT_NE(run.results[0].error->Text().find("exceeds the limit of 100 bytes"), std::string::npos)
      << run.results[0].error->Text();
}

// A transfer that waits for a silent service is still watched: its stall
// limit and its own Context end it, though its socket never becomes ready.
TEST(BulkWatch, AWaitingTransferEndsOnItsStallLimitOrItsOwnContext) {
  // The reply takes 1500 ms, far longer than the 200 ms that each of the two runs waits, so the
  // stall limit or the cancel comes first.
  HttpServer srv([](const Seen&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  BulkOptions stalls;
  stalls.Http.StallTimeout = std::chrono::milliseconds(200);
  auto [ctx, cancel] = WithCancel(Background());
  HttpRequest own = Request(srv, "POST");
  own.Ctx = ctx;
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The stopper is already counting, so its cancel comes while this request waits for the reply.
  // The stall run starts only after this one has ended.
  Outcome cancelled = Send(BulkOptions{}, {own});
  Outcome stalled = Send(stalls, {Request(srv, "POST")});
  stopper.join();
  // Loose on purpose: it catches a transfer that hangs, not a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(stalled.results[0].error);
  EXPECT_NE(stalled.results[0].error->Text().find("sent nothing for 200 ms"), std::string::npos)
      << stalled.results[0].error->Text();
  ASSERT_TRUE(cancelled.results[0].error);
  EXPECT_NE(cancelled.results[0].error->Text().find("context canceled"), std::string::npos)
      << cancelled.results[0].error->Text();
}

// The request time limit holds for each attempt on a loop, whose own
// timers keep it; a request that ends in time is untouched by its limit.
TEST(BulkWatch, EachAttemptEndsAtTheRequestTimeLimit) {
  HttpServer srv([](const Seen& seen, httplib::Response& res) {
    if (seen.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  BulkOptions o = Retrying();
  o.Retry.Retries = 1;
  o.Retry.RequestTimeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  Outcome run = Send(o, {Request(srv, "GET", "/slow"), Request(srv, "GET", "/fast")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(run.results[0].error);
  const std::string text = run.results[0].error->Text();
  EXPECT_NE(text.find("context deadline exceeded"), std::string::npos) << text;
  EXPECT_NE(text.find("2 attempts"), std::string::npos) << text;
  ASSERT_TRUE(run.results[1].response) << run.results[1].error->Text();
  EXPECT_EQ(run.results[1].response->StatusCode, 200);
}

// One byte every 200 ms after the head resets the stall watch each time:
// the rate floor ends the transfer all the same, in every transfer in
// flight.
TEST(BulkWatch, ATrickleBelowTheRateFloorEnds) {
  testing::RawServer srv([](int fd, const std::atomic<bool>& stopping) {
    testing::RawServer::ReadHead(fd, stopping);
    testing::RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n");
    for (int i = 0; i < 60 && !stopping; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      testing::RawServer::Write(fd, "x");
    }
  });
  BulkOptions o;
  o.InFlight = 2;
  o.Http.StallTimeout = std::chrono::seconds(1);
  HttpRequest req;
  req.URL = srv.URL() + "/pins";
  const auto start = std::chrono::steady_clock::now();
  Outcome run = Send(o, {req, req});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (const auto& r : run.results) {
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->Text().find(": the service sent fewer than 1024 bytes/s for 1 s"),
              std::string::npos)
        << r.error->Text();
  }
}

TEST(BulkCancel, RequestsInFlightAreHandedOnWithTheContextsError) {
  HttpServer srv([](const Seen&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  BulkOptions o;
  o.InFlight = 4;
  // Ten requests for four places: the first four are still waiting when the cancel comes at 200
  // ms, so six are left that the engine must not take.
  std::vector<HttpRequest> reqs(10, Request(srv, "POST"));
  const auto start = std::chrono::steady_clock::now();
  Outcome run = Send(o, reqs, ctx);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(run.stats.Taken, 4u) << "no more are taken once the run is cancelled";
  EXPECT_EQ(run.stats.Abandoned, 4u);
  // Indices are given out in the order the engine asks, so the four taken are 0 to 3; entries 4 to
  // 9 were never written.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(run.results[i].error);
    EXPECT_NE(run.results[i].error->Text().find("context canceled"), std::string::npos)
        << run.results[i].error->Text();
  }
}

// Kept-alive connections that the service closes while they idle between
// two runs of one engine: the loop notices the closes it is told of, and the
// second run goes out on new connections, each of which may take the
// number of a socket closed before it.
TEST(BulkConnections, TheOnesTheServiceClosedWhileIdleAreReplaced) {
  testing::RawServer srv([](int fd, const std::atomic<bool>& stopping) {
    if (testing::RawServer::ReadHead(fd, stopping).empty()) return;
    // Kept alive as far as the client knows; closed when the script ends.
    testing::RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  BulkOptions o;
  o.InFlight = 4;
  o.Loops = 1;
  BulkEngine engine(o);
  HttpRequest req;
  req.Method = "GET";
  req.URL = srv.URL() + "/pins";
  for (int run = 0; run < 2; ++run) {
    std::vector<std::optional<HttpResult>> results(4);
    const BulkStats stats = engine.Run(
        Background(),
        [&](std::size_t i) -> std::optional<HttpRequest> {
          if (i >= results.size()) return std::nullopt;
          return req;
        },
        [&](std::size_t i, HttpResult r) { results[i] = std::move(r); });
    EXPECT_EQ(stats.Ended, 4u);
    for (const auto& r : results) {
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->response) << "run " << run << ": " << (r->error ? r->error->Text() : "");
      EXPECT_EQ(r->response->StatusCode, 200);
    }
    // The closes arrive while the connections idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(srv.Connections(), 8) << "one connection a request: the service closes each";
}

}  // namespace
}  // namespace varnolt::openapi
