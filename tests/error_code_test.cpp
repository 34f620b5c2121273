// Errors as a C++ caller meets them. The kind of every failure, as
// Error::Code() gives it: from each reply a service may refuse with, a
// service that is not there, a deadline and a cancellation; through a
// single request and a listing. And a listing's error as the last element
// of its range.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/http_server.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/client.hpp"

namespace varnolt::testing {
namespace {

using namespace std::chrono_literals;

// One scripted reply and the code that both a status request and a listing must report for it.
struct CodeCase {
  std::string label;
  int status;          // the scripted reply; 0 for the cases below it
  std::string reason;  // the Failure's reason, empty for no body
  // Empty sends no Retry-After header. "0" is not empty, so that row does send one.
  std::string retry_after;
  ErrorCode code;
};

class CodeOfReply : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeOfReply, IsTheErrorsCodeThroughAStatusAndAListing) {
  const auto& c = GetParam();
  // Capturing c by reference holds because the parameter outlives the test body, and with it the
  // server.
  HttpServer server([&](const Seen&, httplib::Response& res) {
    res.status = c.status;
    if (!c.retry_after.empty()) res.set_header("Retry-After", c.retry_after);
    if (!c.reason.empty()) {
      // The reason is spliced into the JSON unescaped, so a row's reason must hold no quote or
      // backslash. With an empty reason no body is set, and the code has to come from the status
      // and headers alone.
      res.set_content(R"({"error":{"reason":")" + c.reason + R"("}})", "application/json");
    }
  });
  const Client client = NewClient(server.URL(), "key");

  auto status = client.GetStatusByID(Background(), "rid");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Code(), c.code) << status.error().Text();

  auto listed = client.LsSync(Background());
  ASSERT_TRUE(listed.err.has_value());
  EXPECT_EQ(listed.err->Code(), c.code) << listed.err->Text();
}

// Some rows share a status to show that it does not decide alone: 503 is a service fault, but with
// Retry-After it is rate limiting; 400 is a bad request, but with QUOTA_REACHED it is a quota
// error. Labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, CodeOfReply,
    ::testing::Values(
        CodeCase{"Unauthorized401", 401, "UNAUTHORIZED", "", ErrorCode::kKeyRefused},
        CodeCase{"Forbidden403", 403, "", "", ErrorCode::kKeyRefused},
        CodeCase{"NotFound404", 404, "NOT_FOUND", "", ErrorCode::kNotFound},
        CodeCase{"TooManyRequests429", 429, "TOO_MANY_REQUESTS", "", ErrorCode::kRateLimited},
        CodeCase{"Unavailable503WithRetryAfter", 503, "", "0", ErrorCode::kRateLimited},
        CodeCase{"InsufficientFunds409", 409, "INSUFFICIENT_FUNDS", "", ErrorCode::kQuota},
        CodeCase{"PaymentRequired402", 402, "", "", ErrorCode::kQuota},
        CodeCase{"QuotaInTheReasonOf400", 400, "QUOTA_REACHED", "", ErrorCode::kQuota},
        CodeCase{"BadRequest400", 400, "BAD_REQUEST", "", ErrorCode::kBadRequest},
        CodeCase{"Unprocessable422", 422, "", "", ErrorCode::kBadRequest},
        CodeCase{"Internal500", 500, "INTERNAL_SERVER_ERROR", "", ErrorCode::kServiceFault},
        CodeCase{"Unavailable503", 503, "", "", ErrorCode::kServiceFault}),
    [](const auto& info) { return info.param.label; });

TEST(CodeOf, ARefusedConnectionIsConnection) {
  const Client client = NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), "key");
  auto status = client.GetStatusByID(Background(), "rid");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Code(), ErrorCode::kConnection) << status.error().Text();
}

// A service that holds its answer past the caller's patience.
class Slow {
 public:
  Slow()
      : server_([](const Seen&, httplib::Response& res) {
          // Well beyond the 50ms limits and cancellation below. If a client ignored them, the 404
          // would arrive and the code would not be the expected one.
          std::this_thread::sleep_for(300ms);
          res.status = 404;
        }) {}
  std::string URL() const { return server_.URL(); }

 private:
  HttpServer server_;
};

TEST(CodeOf, AContextsDeadlineIsATimeOut) {
  Slow slow;
  const Client client = NewClient(slow.URL(), "key");
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto status = client.GetStatusByID(ctx, "rid");
  // Called only after the request has returned, so it is the deadline that ends the request and
  // not this call.
  cancel();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Code(), ErrorCode::kTimeout) << status.error().Text();
  // As a std::error_code: in its own category, and a time-out to std::errc.
  const std::error_code ec = status.error().Code();
  EXPECT_STREQ(ec.category().name(), "varnolt");
  // The categories differ, so this equality rests on the code's mapping to a generic condition.
  // The next check shows that the mapping tells a time-out from a cancellation.
  EXPECT_TRUE(ec == std::errc::timed_out);
  EXPECT_FALSE(ec == std::errc::operation_canceled);
}

TEST(CodeOf, ARequestTimeOutIsATimeOut) {
  Slow slow;
  ClientOptions options;
  // The context used below has no deadline, which leaves this option as the only limit set by the
  // test.
  options.RequestTimeout = 50ms;
  const Client client = NewClientWithOptions(slow.URL(), "key", options);
  auto status = client.GetStatusByID(Background(), "rid");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Code(), ErrorCode::kTimeout) << status.error().Text();
}

TEST(CodeOf, ACancelledContextIsCancelled) {
  Slow slow;
  const Client client = NewClient(slow.URL(), "key");
  auto [ctx, cancel] = WithCancel(Background());
  // The thread holds its own copy of the cancel function and calls it while the service is still
  // sleeping.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto status = client.GetStatusByID(ctx, "rid");
  // Joined before any ASSERT: a failed one returns at once, and destroying a thread that is still
  // joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Code(), ErrorCode::kCancelled) << status.error().Text();
  const std::error_code ec = status.error().Code();
  EXPECT_TRUE(ec == std::errc::operation_canceled);
}

// A service whose first page holds ten of 25 pins; the page after it
// fails with a 500 when `fail_second`, else is empty.
HttpServer TenThen(bool fail_second) {
  // Captured by value, since the handler is still called after this function has returned.
  return HttpServer([fail_second](const Seen& req, httplib::Response& res) {
    // The first request carries no "before"; one that does is taken as asking for the page after
    // the ten pins.
    if (req.HasParam("before")) {
      if (fail_second) {
        res.status = 500;
        res.set_content(R"({"error":{"reason":"INTERNAL_SERVER_ERROR"}})", "application/json");
      } else {
        res.set_content(R"({"count":0,"results":[]})", "application/json");
      }
      return;
    }
    // A count of 25 against ten pins sent tells the client that more remain, so it goes on to the
    // failing page. A count of 10 says the listing is complete.
    std::string page = fail_second ? R"({"count":25,"results":[)" : R"({"count":10,"results":[)";
    for (int i = 0; i < 10; ++i) {
      if (i > 0) page += ",";
      // Times fall as i grows, so the page is newest first: id0 is created at second 50 and id9 at
      // second 41.
      page +=
          Sprintf(R"({"requestid":"id%d","status":"pinned","created":"2026-01-02T03:04:%02dZ",)"
                  R"("pin":{"cid":"bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy"},)"
                  R"("delegates":["/ip4/127.0.0.1/tcp/4001"]})",
                  i, 50 - i);
    }
    res.set_content(page + "]}", "application/json");
  });
}

TEST(ListResults, AListingThatFailsMidWayYieldsItsPinsThenOneError) {
  HttpServer server = TenThen(true);
  const Client client = NewClient(server.URL(), "key");
  std::vector<std::string> ids;
  std::vector<Error> errors;
  // The loop does not stop at an error, so that a pin or a second error after it would be noticed.
  for (const auto& pin : client.ListResults(Background())) {
    if (pin) {
      EXPECT_TRUE(errors.empty()) << "a pin after the error";
      ids.push_back((*pin)->GetRequestId());
    } else {
      errors.push_back(pin.error());
    }
  }
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), "id0");
  EXPECT_EQ(ids.back(), "id9");
  ASSERT_EQ(errors.size(), 1u);
  // The reply gives a reason but no details, hence the empty quotes.
  EXPECT_EQ(errors[0].Text(),
            R"(reason: "INTERNAL_SERVER_ERROR", details: "": 500 Internal Server Error)");
  EXPECT_EQ(errors[0].Code(), ErrorCode::kServiceFault);
}

TEST(ListResults, AWholeListingYieldsOnlyItsPins) {
  HttpServer server = TenThen(false);
  const Client client = NewClient(server.URL(), "key");
  int pins = 0;
  for (const auto& pin : client.ListResults(Background())) {
    // The message is evaluated only on failure, so error() is not called on an element that holds
    // a pin.
    ASSERT_TRUE(pin.has_value()) << pin.error().Text();
    ++pins;
  }
  EXPECT_EQ(pins, 10);
}

TEST(ListResults, AnOptionThatFailsIsTheOnlyElement) {
  // No scripted service is started, so the text expected below can only come from checking the
  // option, not from a reply.
  const Client client = NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), "key");
  auto results = client.ListResults(Background(), {LsOpts.Limit(0)});
  auto it = results.begin();
  ASSERT_FALSE(it == results.end());
  ASSERT_FALSE(it->has_value());
  EXPECT_EQ(it->error().Text(), "limit must be from 1 to 1000, not 0");
  // One step past the error must reach the end, or a caller's loop would go on after a listing
  // that never began.
  ++it;
  EXPECT_TRUE(it == results.end());
}

}  // namespace
}  // namespace varnolt::testing
