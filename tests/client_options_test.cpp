// The client's additions against a scripted server: clients with options
// (retries, Retry-After, time-out, User-Agent), replace, the match filter
// and counting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pages.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/tls.hpp"
#include "varnolt/client.hpp"

namespace varnolt::testing {
namespace {

using std::chrono::milliseconds;

// The tests here check what the client sends and how it reports the answer. Most start a server in
// the test process whose lambda plays the remote service, call the client against its URL, then
// compare the result with the requests or connections the server recorded. Counters shared between
// a lambda and its test body are atomic. Two parameterised suites hold the cases where a retry
// must or must not happen, and the remaining tests each cover one feature.
constexpr const char* kCid = kCidV1;

// The tests use this text both as the server's answer and as the expected value, so the trace test
// can compare bodies and sizes byte for byte.
std::string StatusBody(const std::string& id) {
  return PinStatusJson({.id = id, .delegates = std::vector<std::string>{}});
}

void Json(httplib::Response& res, int code, const std::string& body) {
  res.status = code;
  res.set_content(body, "application/json");
}

void Failure(httplib::Response& res, int code) {
  Json(res, code, FailureJson("BUSY", "try later"));
}

// Retrying options whose waits are capped at 4 ms, so that a test which uses up its retries still
// ends quickly. The count excludes the first request: Fast(2) allows three requests in all.
ClientOptions Fast(int retries) {
  ClientOptions o;
  o.Retries = retries;
  o.Backoff = milliseconds(1);
  o.MaxBackoff = milliseconds(4);
  return o;
}

// Empty options must still give a working client: one request, the plain User-Agent, and an error
// that puts the service's reason and details before the HTTP status.
TEST(ClientOptions, DefaultsKeepNewClientsBehaviour) {
  HttpServer server([](const Seen&, httplib::Response& res) { Failure(res, 503); });
  Client c = NewClientWithOptions(server.URL(), "k", {});
  auto r = c.GetStatusByID(Background(), "r1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(reason: "BUSY", details: "try later": 503 Service Unavailable)");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u) << "no retry by default";
  EXPECT_EQ(seen[0].Header("User-Agent"), "varnolt");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer k");
}

// One script serves both operations. Attempt 0 gets 503, attempt 1 gets 429 and attempt 2
// succeeds, so each operation needs three requests, within the four that Fast(3) allows.
TEST(ClientOptions, IdempotentRequestsAreRetriedOn5xxAnd429) {
  std::atomic<int> calls{0};
  HttpServer server([&](const Seen& req, httplib::Response& res) {
    const int n = calls++;
    if (n == 0) return Failure(res, 503);
    if (n == 1) {
      // Zero seconds, so that an answer carrying the header is covered without slowing the test.
      res.set_header("Retry-After", "0");
      return Failure(res, 429);
    }
    // A delete is answered with 202 and no body, so success here must not depend on a pin status
    // being returned.
    if (req.method == "DELETE") {
      res.status = 202;
      return;
    }
    Json(res, 200, StatusBody("r1"));
  });
  ClientOptions o = Fast(3);
  o.UserAgentSuffix = "tool/1";
  Client c = NewClientWithOptions(server.URL(), "k", o);
  auto r = c.GetStatusByID(Background(), "r1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->GetRequestId(), "r1");
  EXPECT_EQ(calls.load(), 3);
  // The last request recorded is a retry, so this also shows that the suffix is sent again on
  // later attempts, joined to the name by one space.
  EXPECT_EQ(server.Requests().back().Header("User-Agent"), "varnolt tool/1");

  // Starting again from zero sends the delete through the same 503, 429 and success as the query.
  calls = 0;
  EXPECT_TRUE(c.DeleteByID(Background(), "r1"));
  EXPECT_EQ(calls.load(), 3);
}

// When every attempt fails, the listing carries the error of an answer in its err field, and the
// retries stop at the limit.
TEST(ClientOptions, RetriesEndWithTheLastAnswer) {
  HttpServer server([](const Seen&, httplib::Response& res) { Failure(res, 500); });
  Client c = NewClientWithOptions(server.URL(), "k", Fast(2));
  auto listing = c.LsSync(Background());
  ASSERT_TRUE(listing.err);
  EXPECT_NE(listing.err->Text().find("500 Internal Server Error"), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 3u) << "one request and two retries";
}

struct NoRetryCase {
  const char* name;
  int code;
  // An empty string means that the answer carries no Retry-After header.
  const char* retry_after;
  bool post;  // add instead of a status query
};

class ClientNoRetry : public ::testing::TestWithParam<NoRetryCase> {};

TEST_P(ClientNoRetry, OneRequestOnly) {
  const NoRetryCase& tc = GetParam();
  HttpServer server([&](const Seen&, httplib::Response& res) {
    if (*tc.retry_after != '\0') res.set_header("Retry-After", tc.retry_after);
    Failure(res, tc.code);
  });
  // Five retries are available, so a single request shows that the kind of request or answer
  // prevented the retry, not a limit already reached.
  Client c = NewClientWithOptions(server.URL(), "k", Fast(5));
  if (tc.post) {
    auto cid = cid::Decode(kCid);
    ASSERT_TRUE(cid);
    EXPECT_FALSE(c.Add(Background(), *cid));
    EXPECT_FALSE(c.Replace(Background(), "r1", *cid));
  } else {
    EXPECT_FALSE(c.GetStatusByID(Background(), "r1"));
  }
  // A POST case makes two calls, Add and Replace, and each may send just one request. Any retry
  // would push the count above 2.
  EXPECT_EQ(server.Requests().size(), tc.post ? 2u : 1u);
}

// The two POST cases and the client errors are refused whatever the retry limit. The last two
// cases cover both forms of Retry-After, a number of seconds and an HTTP date. The lambda turns
// each case's name into the test's suffix, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientNoRetry,
    ::testing::Values(
        // A lost answer to an add may hide a pin that was made.
        NoRetryCase{"AddAndReplaceOn503", 503, "", true}, NoRetryCase{"NotFound", 404, "", false},
        NoRetryCase{"Unauthorized", 401, "", false},
        // Longer than MaxRetryAfter: the caller hears it now.
        NoRetryCase{"RetryAfterTooLong", 429, "3600", false},
        NoRetryCase{"RetryAfterDateTooLate", 503, "Fri, 31 Dec 9999 23:59:59 GMT", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Three secrets pass through this exchange: the password in the URL, the bearer token and the
// session cookie. None may appear in a record, though the requests themselves must still work.
TEST(ClientOptions, TraceSeesEveryAttemptWithTheCredentialsMasked) {
  std::atomic<int> calls{0};
  HttpServer server([&](const Seen&, httplib::Response& res) {
    // fetch_add returns the value before the addition, so just the first attempt gets 503 and the
    // second one succeeds.
    if (calls.fetch_add(1) == 0) return Failure(res, 503);
    res.set_header("Set-Cookie", "session=s3cr3t");
    Json(res, 200, StatusBody("r1"));
  });
  std::vector<HttpTrace> seen;
  std::vector<std::string> bodies;
  ClientOptions o = Fast(2);
  o.Trace = [&](const HttpTrace& t) {
    seen.push_back(t);
    // The body is copied into a string of its own because it may be read only while the function
    // runs. The other fields are checked later from the saved record.
    bodies.emplace_back(t.ResponseBody);
  };
  const std::string url = "http://user:pa55@" + server.URL().substr(std::string("http://").size());
  // The trace function refers to seen and bodies, which are declared before the client and so
  // outlive it.
  Client c = NewClientWithOptions(url, "t0ken", std::move(o));
  ASSERT_TRUE(c.GetStatusByID(Background(), "r1"));
  ASSERT_EQ(seen.size(), 2u) << "one record per attempt";
  EXPECT_EQ(seen[0].StatusCode, 503);
  EXPECT_EQ(seen[1].StatusCode, 200);
  for (const auto& t : seen) {
    EXPECT_EQ(t.Method, "GET");
    EXPECT_EQ(t.URL.find("pa55"), std::string::npos) << t.URL;
    EXPECT_NE(t.URL.find("user:xxxxx@"), std::string::npos) << t.URL;
    // Counted because the loop alone would also pass if the header were missing from the record.
    // Exactly one masked header is expected per attempt.
    int authorizations = 0;
    for (const auto& [name, value] : t.RequestHeader) {
      EXPECT_EQ(value.find("t0ken"), std::string::npos) << name;
      if (name == "Authorization") {
        EXPECT_EQ(value, "Bearer xxxxx");
        ++authorizations;
      }
    }
    EXPECT_EQ(authorizations, 1);
    for (const auto& [name, value] : t.ResponseHeader) {
      EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(seen[1].ResponseBodySize, StatusBody("r1").size());
  EXPECT_EQ(bodies[1], StatusBody("r1")) << "the body while the function runs";
}

// No server is there to count the attempts, so this checks the error's text. The
// ConnectionFailures cases below count the attempts.
TEST(ClientOptions, ConnectionFailuresAreRetriedUntilTheyRunOut) {
  Client c = NewClientWithOptions("http://127.0.0.1:" + std::to_string(ClosedPort()), "k", Fast(2));
  auto r = c.GetStatusByID(Background(), "r1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("empty response from remote pinning service: "))
      << r.error().Text();
}

// A service whose first `dropped` connections end (reset) before it reads
// anything; every later one gets an answer.
struct DroppedCase {
  const char* name;
  const char* method;  // of the operation: GET a status or the listing, DELETE, POST an add
  // Read only for GET, since the test looks at POST and DELETE first.
  bool listing;
  int dropped;
  int retries;
  // For a single request this is the smaller of dropped and retries, plus one: 5 dropped with 2
  // retries gives 3.
  int connections;  // the attempts the client made
  bool succeeds;
};

class ConnectionFailures : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(ConnectionFailures, AreRetriedForIdempotentRequestsOnly) {
  const DroppedCase& c = GetParam();
  std::atomic<int> accepted{0};
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    // The old value is compared, so with dropped at 2, connections 0 and 1 are reset and
    // connection 2 is answered.
    if (accepted++ < c.dropped) return RawServer::ResetOnClose(fd);
    const std::string head = RawServer::ReadHead(fd, stopping);
    std::string status = "200 OK", body = StatusBody("r1");
    // The raw server hands over plain text, so the script picks its answer by the request line.
    if (head.starts_with("DELETE ")) {
      status = "202 Accepted";
      body.clear();
    } else if (head.starts_with("GET /pins?")) {
      // The one pin, and none before it.
      body = head.find("before=") == std::string::npos ? R"({"count":1,"results":[)" + body + "]}"
                                                       : R"({"count":0,"results":[]})";
    }
    // Connection: close makes each request open a new connection, which is what lets the number of
    // connections stand for the number of attempts.
    RawServer::Write(fd, "HTTP/1.1 " + status +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  Client client = NewClientWithOptions(server.URL(), "k", Fast(c.retries));
  bool ok = false;
  if (std::string_view(c.method) == "POST") {
    auto cid = cid::Decode(kCid);
    ASSERT_TRUE(cid);
    ok = client.Add(Background(), *cid).has_value();
  } else if (std::string_view(c.method) == "DELETE") {
    ok = client.DeleteByID(Background(), "r1").has_value();
  } else if (c.listing) {
    auto listed = client.LsSync(Background());
    // Exactly one pin is required, so a page that was fetched again after a lost connection must
    // not be listed twice.
    ok = !listed.err && listed.pins.size() == 1;
  } else {
    ok = client.GetStatusByID(Background(), "r1").has_value();
  }
  EXPECT_EQ(ok, c.succeeds);
  EXPECT_EQ(server.Connections(), c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionFailures,
    ::testing::Values(DroppedCase{"StatusAfterTwo", "GET", false, 2, 3, 3, true},
                      DroppedCase{"StatusUntilTheRetriesRunOut", "GET", false, 5, 2, 3, false},
                      // The listing's page, again, and the one that shows it was the last.
                      DroppedCase{"ListingAfterOne", "GET", true, 1, 3, 3, true},
                      DroppedCase{"DeleteAfterOne", "DELETE", false, 1, 3, 2, true},
                      // A lost add may have pinned: never sent again.
                      DroppedCase{"AddNever", "POST", false, 1, 3, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The client gives up after 100 ms while the handler would hold its answer for up to 500 waits of
// 10 ms, about 5 seconds.
TEST(ClientOptions, RequestTimeOutEndsASlowExchange) {
  std::atomic<bool> release{false};
  HttpServer server([&](const Seen&, httplib::Response& res) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(milliseconds(10));
    Json(res, 200, StatusBody("r1"));
  });
  ClientOptions o;
  o.RequestTimeout = milliseconds(100);
  Client c = NewClientWithOptions(server.URL(), "k", o);
  auto r = c.GetStatusByID(Background(), "r1");
  // Set before the assertions, so the handler stops waiting whether or not the test passes and
  // does not hold up the server's end.
  release = true;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("context deadline exceeded"), std::string::npos)
      << r.error().Text();
}

// The same server is queried twice, with and without CAFile, so the option is the only difference
// between success and failure.
TEST(ClientOptions, CAFileTrustsTheServersOwnAuthority) {
  // A self-signed certificate for 127.0.0.1, trusted only through CAFile.
  const std::string dir = ::testing::TempDir();
  const std::string cert = dir + "varnolt_ca_cert.pem";
  const std::string key = dir + "varnolt_ca_key.pem";
  WriteSelfSignedCertificate(cert, key);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusBody("r1"), "application/json");
  });
  // Binding comes before the thread starts, so the port is known here. The loop below then waits
  // until the server accepts requests.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread runner([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port);

  ClientOptions o;
  o.CAFile = cert;
  auto trusted = NewClientWithOptions(url, "k", o).GetStatusByID(Background(), "r1");
  auto untrusted = NewClient(url, "k").GetStatusByID(Background(), "r1");
  // The server is stopped, the thread joined and the files removed before any ASSERT. A failed
  // ASSERT returns at once, and destroying a thread that is still joinable would end the whole
  // program.
  server.stop();
  runner.join();
  std::remove(cert.c_str());
  std::remove(key.c_str());
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_EQ((*trusted)->GetRequestId(), "r1");
  ASSERT_FALSE(untrusted);
  // The text must mention the certificate, which tells a refused certificate from a server that
  // could not be reached.
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos)
      << untrusted.error().Text();
}

TEST(ClientReplace, PostsThePinToTheRequestAndReadsTheNewStatus) {
  HttpServer server([](const Seen&, httplib::Response& res) { Json(res, 202, StatusBody("r2")); });
  Client c = NewClient(server.URL(), "k");
  auto cid = cid::Decode(kCid);
  ASSERT_TRUE(cid);
  auto r = c.Replace(Background(), "r 1/x", *cid, {PinOpts.WithName("new")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->GetRequestId(), "r2");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The space and the slash in the id are escaped, so "r 1/x" stays one path segment instead of
  // becoming two.
  EXPECT_EQ(seen[0].target, "/pins/r%201%2Fx");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, std::string(R"({"cid":")") + kCid + R"(","name":"new"})" + "\n");

  // An option that fails ends it before anything is sent.
  auto bad = c.Replace(Background(), "r1", *cid, {PinOpts.WithName(std::string(256, 'x'))});
  ASSERT_FALSE(bad);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The number comes from the answer's count field: 42 is expected though results is empty. A limit
// of 1 keeps the page small. An unknown match value is refused by the client itself, so the
// request count stays at 1.
TEST(ClientListing, MatchFilterAndCount) {
  HttpServer server(
      [](const Seen&, httplib::Response& res) { Json(res, 200, R"({"count":42,"results":[]})"); });
  Client c = NewClient(server.URL(), "k");
  auto n = c.Count(Background(), {LsOpts.FilterName("Ab"), LsOpts.FilterMatch("ipartial")});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 42);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Param("match"), "ipartial");
  EXPECT_EQ(seen[0].Param("name"), "Ab");
  EXPECT_EQ(seen[0].Param("limit"), "1");

  auto listing = c.LsSync(Background(), {LsOpts.FilterMatch("fuzzy")});
  ASSERT_TRUE(listing.err);
  EXPECT_EQ(listing.err->Text(),
            R"(match must be exact, iexact, partial or ipartial, not "fuzzy")");
  EXPECT_EQ(server.Requests().size(), 1u) << "nothing sent";
}

}  // namespace
}  // namespace varnolt::testing
