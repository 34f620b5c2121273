// The transport against services that misbehave: redirects that would turn
// a POST into a GET, endless or oversized bodies, silence and trickles,
// floods of header lines, URLs and proxy settings that carry a password;
// and the trace of redirects and proxies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/base/url.hpp"
#include "varnolt/openapi/bulk.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/internal/curl_easy.hpp"
#include "varnolt/openapi/internal/pipeline.hpp"
#include "varnolt/openapi/trace.hpp"

namespace varnolt::openapi {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;
using testing::RawServer;

using Clock = std::chrono::steady_clock;

HttpResult Send(HttpClient& client, std::string method, std::string url,
                std::optional<std::string> body = std::nullopt) {
  HttpRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  req.Header.Set("Authorization", "Bearer k");
  return client.Do(req);
}

// --- redirects ----------------------------------------------------------------------

// "/rNNN" answers status NNN towards the place its query names ("to=");
// every other path echoes the method, body and Authorization it got.
class RedirectServer {
 public:
  RedirectServer()
      : server_([this](const httplib::Request& req, httplib::Response& res) {
          if (req.path.starts_with("/r")) {
            res.status = std::stoi(req.path.substr(2));
            res.set_header("Location", Expand(req.get_param_value("to")));
            return;
          }
          res.set_content(
              req.method + ":" + req.body + ":auth=" + req.get_header_value("Authorization"),
              "text/plain");
        }) {}

  // "{base}" is this server by its address, "{other}" by the name
  // localhost, which counts as another host; "{password}" is a place with
  // user information.
  std::string Expand(std::string text) const {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{base}", server_.URL()},
                            {"{other}", "http://localhost:" + std::to_string(server_.Port())},
                            {"{password}", "http://user:secret@127.0.0.1"}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }
  std::string URL() const { return server_.URL(); }
  std::vector<testing::Seen> Requests() const { return server_.Requests(); }

 private:
  HttpServer server_;
};

TEST(RedirectTest, APostFollowsOnlyRedirectsThatKeepItsMethodAndBody) {
  struct Case {
    int code;
    std::string to;
    bool followed;
    std::string auth;  // what the new place sees
  };
  const Case cases[] = {
      {301, "{base}/new", false, ""},  {302, "/new", false, ""},
      {303, "{other}/new", false, ""}, {307, "/new", true, "Bearer k"},
      {308, "{other}/new", true, ""},
  };
  RedirectServer server;
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.code);
    const std::size_t before = server.Requests().size();
    const std::string url = server.URL() + "/r" + name + "?to=" + c.to;
    HttpResult r = Send(*DefaultHttpClient(), "POST", url, "{\"cid\":\"x\"}");
    std::vector<testing::Seen> seen = server.Requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    for (const auto& s : seen) EXPECT_EQ(s.method, "POST") << name << " " << s.target;
    ASSERT_TRUE(r.response) << name;
    if (c.followed) {
      ASSERT_FALSE(r.error) << name << ": " << r.error->Text();
      EXPECT_EQ(r.response->Body, "POST:{\"cid\":\"x\"}:auth=" + c.auth) << name;
      ASSERT_EQ(seen.size(), 2u) << name;
      EXPECT_EQ(seen[1].path, "/new");
    } else {
      ASSERT_TRUE(r.error) << name;
      EXPECT_EQ(r.error->Text(), "POST \"" + url + "\": the service answered " + name + " " +
                                     std::string(StatusText(c.code)) + " and moved to \"" +
                                     server.Expand(c.to == "/new" ? "{base}/new" : c.to) +
                                     "\"; a POST is not followed there, only a 307 or 308 "
                                     "keeps the method");
      EXPECT_EQ(r.response->StatusCode, c.code);
      EXPECT_EQ(seen.size(), 1u) << name;
    }
  }
}

TEST(RedirectTest, APostStopsAfterTenRedirects) {
  HttpResult r;
  {
    // Each hop names the same place again.
    HttpServer loop([](const httplib::Request&, httplib::Response& res) {
      res.status = 308;
      res.set_header("Location", "/again");
    });
    r = Send(*DefaultHttpClient(), "POST", loop.URL() + "/start", "b");
    EXPECT_EQ(loop.Requests().size(), 11u);
    for (const auto& s : loop.Requests()) EXPECT_EQ(s.body, "b");
  }
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), HasSubstr("Maximum (10) redirects followed"));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 308);
}

TEST(RedirectTest, RequestsWithoutABodyFollowEveryRedirectAsBefore) {
  RedirectServer server;
  for (int code : {301, 302, 303, 307, 308}) {
    for (const char* method : {"GET", "DELETE"}) {
      HttpResult r = Send(*DefaultHttpClient(), method,
                          server.URL() + "/r" + std::to_string(code) + "?to={base}/new");
      ASSERT_FALSE(r.error) << method << " " << code << ": " << r.error->Text();
      EXPECT_EQ(r.response->Body, std::string(method) + "::auth=Bearer k") << code;
    }
  }
}

// --- body limits --------------------------------------------------------------------

constexpr std::size_t kLimit = std::size_t{1} << 20;

// Writes `head`, then blocks of body until the peer goes away (a bounded
// number of them, far past any limit under test).
RawServer::Script Endless(std::string head, bool chunked) {
  return [head = std::move(head), chunked](int fd, const std::atomic<bool>& stopping) {
    RawServer::ReadHead(fd, stopping);
    RawServer::Write(fd, head);
    const std::string block(64 << 10, 'x');
    const std::string chunk = "10000\r\n" + block + "\r\n";
    RawServer::Flood(fd, chunked ? chunk : block, 4096, stopping);
  };
}

TEST(BodyLimitTest, ABodyPastTheLimitEndsTheExchangeWithMemoryBounded) {
  struct Case {
    const char* name;
    RawServer::Script script;
    std::string error;  // empty for success
  };
  const Case cases[] = {
      {"endless", Endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false),
       "reply body exceeds the limit of 1048576 bytes"},
      {"endless chunked", Endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true),
       "reply body exceeds the limit of 1048576 bytes"},
      {"announced too long",
       [](int fd, const std::atomic<bool>& stopping) {
         RawServer::ReadHead(fd, stopping);
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\nstart");
         RawServer::Stall(stopping);
       },
       "reply body of 10000000000 bytes exceeds the limit of 1048576 bytes"},
      {"exactly the limit",
       [](int fd, const std::atomic<bool>& stopping) {
         RawServer::ReadHead(fd, stopping);
         RawServer::Write(
             fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(kLimit, 'y'));
       },
       ""},
  };
  HttpClientOptions options;
  options.MaxBodySize = kLimit;
  auto client = NewHttpClient(options);
  for (const auto& c : cases) {
    RawServer server(c.script);
    const auto start = Clock::now();
    HttpResult r = Send(*client, "GET", server.URL() + "/");
    EXPECT_LT(Clock::now() - start, 20s) << c.name;
    ASSERT_TRUE(r.response) << c.name;
    EXPECT_EQ(r.response->StatusCode, 200) << c.name;
    EXPECT_LE(r.response->Body.capacity(), 2 * kLimit) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error->Text();
      EXPECT_EQ(r.response->Body.size(), kLimit) << c.name;
    } else {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->Text(), "GET \"" + server.URL() + "/\": " + c.error) << c.name;
    }
  }
}

// Both back ends hold the limit to the byte: a reply of exactly the limit
// is taken whole and one byte more fails, whether its length is announced
// or it comes in chunks (the last byte in a chunk of its own, so that the
// one past the limit arrives apart from the rest).
TEST(BodyLimitTest, TheLimitIsTakenAndOneByteMoreIsNot) {
  struct Case {
    const char* name;
    bool bulk;
    bool chunked;
    std::size_t size;
    std::string error;  // empty for success
  };
  const std::string past = "reply body exceeds the limit of 1048576 bytes";
  const std::string announced = "reply body of 1048577 bytes exceeds the limit of 1048576 bytes";
  const Case cases[] = {
      {"client, length, limit", false, false, kLimit, ""},
      {"client, length, limit + 1", false, false, kLimit + 1, announced},
      {"client, chunked, limit", false, true, kLimit, ""},
      {"client, chunked, limit + 1", false, true, kLimit + 1, past},
      {"bulk, length, limit", true, false, kLimit, ""},
      {"bulk, length, limit + 1", true, false, kLimit + 1, announced},
      {"bulk, chunked, limit", true, true, kLimit, ""},
      {"bulk, chunked, limit + 1", true, true, kLimit + 1, past},
  };
  HttpClientOptions options;
  options.MaxBodySize = kLimit;
  auto client = NewHttpClient(options);
  BulkOptions bulk_options;
  bulk_options.Http = options;
  BulkEngine bulk(bulk_options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](int fd, const std::atomic<bool>& stopping) {
      RawServer::ReadHead(fd, stopping);
      const std::string body(c.size, 'y');
      if (!c.chunked) {
        RawServer::Write(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(c.size) + "\r\n\r\n" + body);
        return;
      }
      RawServer::Write(
          fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::size_t whole = c.size - c.size % kLimit;  // the limit in one chunk, or none
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", whole);
      RawServer::Write(fd, size_line + body.substr(0, whole) + "\r\n");
      if (c.size > whole) RawServer::Write(fd, "1\r\ny\r\n");
      RawServer::Write(fd, "0\r\n\r\n");
    });
    HttpRequest req;
    req.Method = "GET";
    req.URL = server.URL() + "/";
    HttpResult r;
    if (c.bulk) {
      bulk.Run(
          Background(),
          [&](std::size_t i) -> std::optional<HttpRequest> {
            if (i > 0) return std::nullopt;
            return req;
          },
          [&](std::size_t, HttpResult got) { r = std::move(got); });
    } else {
      r = client->Do(req);
    }
    if (c.error.empty()) {
      ASSERT_FALSE(r.error) << r.error->Text();
      ASSERT_TRUE(r.response);
      EXPECT_EQ(r.response->StatusCode, 200);
      EXPECT_EQ(r.response->Body, std::string(kLimit, 'y'));
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->Text(), "GET \"" + server.URL() + "/\": " + c.error);
    }
  }
}

// --- stalls -------------------------------------------------------------------------

std::shared_ptr<HttpClient> StallingClient() {
  HttpClientOptions options;
  options.StallTimeout = 1s;
  return NewHttpClient(options);
}

TEST(StallTest, AServiceThatSendsNothingForTheStallTimeEndsTheExchange) {
  struct Case {
    const char* phase;
    std::string reply;  // written after the request head, then the server stalls
    bool headers_arrive;
  };
  const Case cases[] = {
      {"before the reply", "", false},
      {"in the headers", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", false},
      {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true},
  };
  auto client = StallingClient();
  for (const auto& c : cases) {
    RawServer server([&](int fd, const std::atomic<bool>& stopping) {
      RawServer::ReadHead(fd, stopping);
      RawServer::Write(fd, c.reply);
      RawServer::Stall(stopping);
    });
    const auto start = Clock::now();
    HttpResult r = Send(*client, "GET", server.URL() + "/");
    EXPECT_LT(Clock::now() - start, 10s) << c.phase;
    ASSERT_TRUE(r.error) << c.phase;
    EXPECT_EQ(r.error->Text(), "GET \"" + server.URL() + "/\": the service sent nothing for 1 s")
        << c.phase;
    EXPECT_EQ(r.response.has_value(), c.headers_arrive) << c.phase;
  }
}

TEST(StallTest, ASlowButSteadyReplyIsNoStall) {
  // Six blocks of 512 bytes over about 2.4 s: longer than the stall time in
  // all, never silent for that long, and at 1280 bytes/s above the rate
  // floor.
  std::string sent;
  for (char c : std::string("steady")) sent += std::string(512, c);
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    RawServer::ReadHead(fd, stopping);
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3072\r\n\r\n");
    for (std::size_t at = 0; at < sent.size(); at += 512) {
      std::this_thread::sleep_for(400ms);
      RawServer::Write(fd, std::string_view(sent).substr(at, 512));
    }
  });
  auto client = StallingClient();
  HttpResult r = Send(*client, "GET", server.URL() + "/");
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.response->Body, sent);
}

// Writes `first`, then the pieces one every 200 ms: never silent for a
// second, far below a rate floor of 1 KiB/s (and bounded: 12 s for 60
// pieces).
RawServer::Script Trickle(std::string first, std::vector<std::string> pieces) {
  return [first = std::move(first), pieces = std::move(pieces)](int fd,
                                                                const std::atomic<bool>& stopping) {
    RawServer::ReadHead(fd, stopping);
    RawServer::Write(fd, first);
    for (const auto& piece : pieces) {
      if (stopping) return;
      std::this_thread::sleep_for(200ms);
      RawServer::Write(fd, piece);
    }
  };
}

TEST(StallTest, ATrickleBelowTheRateFloorEndsTheExchange) {
  struct Case {
    const char* phase;
    std::string first;
    std::vector<std::string> pieces;
    bool proxied;  // the server is the proxy of a name it never resolves
    bool headers_arrive;
  };
  // libcurl hands on header lines whole: there the pieces are lines.
  const std::vector<std::string> lines(60, "X-A: 1\r\n");
  const std::vector<std::string> bytes(60, "b");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n";
  const Case cases[] = {
      {"in the headers", "HTTP/1.1 200 OK\r\n", lines, false, false},
      {"in the body", head, bytes, false, true},
      {"through a proxy", head, bytes, true, true},
  };
  for (const auto& c : cases) {
    RawServer server(Trickle(c.first, c.pieces));
    std::optional<testing::ProxyEnvironment> env;
    std::string url = server.URL() + "/";
    if (c.proxied) {
      env.emplace(std::map<std::string, std::string>{{"http_proxy", server.URL()}});
      url = "http://varnolt-test.invalid:7/";
    }
    auto client = StallingClient();
    const auto start = Clock::now();
    HttpResult r = Send(*client, "GET", url);
    EXPECT_LT(Clock::now() - start, 10s) << c.phase;
    ASSERT_TRUE(r.error) << c.phase;
    EXPECT_EQ(r.error->Text(),
              "GET \"" + url + "\": the service sent fewer than 1024 bytes/s for 1 s")
        << c.phase;
    EXPECT_EQ(r.response.has_value(), c.headers_arrive) << c.phase;
    EXPECT_EQ(server.Connections(), 1) << c.phase;
  }
}

TEST(ConnectTest, AConnectThatNeverCompletesEndsAtTheConnectTimeOut) {
  testing::FullListener unreachable;
  HttpClientOptions options;
  options.ConnectTimeout = 300ms;
  options.StallTimeout = 100ms;  // not yet running while the connection is made
  auto client = NewHttpClient(options);
  const auto start = Clock::now();
  HttpResult r = Send(*client, "GET", unreachable.URL() + "/");
  EXPECT_LT(Clock::now() - start, 10s);  // the default is 30 s
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  EXPECT_THAT(r.error->Text(), HasSubstr("GET \"" + unreachable.URL() + "/\": "));
  EXPECT_THAT(r.error->Text(), Not(HasSubstr("sent nothing")));
}

// --- header floods ------------------------------------------------------------------

TEST(HeaderFloodTest, ManyHeadersInDescendingOrderAreStoredInOnePass) {
  // 50,000 distinct three-byte names, sent in descending order with empty
  // values (libcurl takes about 300 KB of head), and one name repeated
  // among them whose values must keep their order.
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz!#$%&'*+.^_`|~";
  std::vector<std::string> names;
  for (char a : kAlphabet) {
    for (char b : kAlphabet) {
      for (char c : kAlphabet) {
        if (names.size() < 50000) names.push_back(CanonicalHeaderKey(std::string{a, b, c}));
      }
    }
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 20000 == 0) head += "X-Dup: " + std::to_string(i / 20000) + "\r\n";
    head += names[i] + ":\r\n";
  }
  head += "Content-Length: 2\r\n\r\nok";
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    RawServer::ReadHead(fd, stopping);
    RawServer::Write(fd, head);
  });
  const auto start = Clock::now();
  HttpResult r = Send(*DefaultHttpClient(), "GET", server.URL() + "/");
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r.error) << r.error->Text();
  const HttpHeader& h = r.response->Header;
  EXPECT_EQ(r.response->Body, "ok");
  EXPECT_EQ(std::distance(h.begin(), h.end()), 50000 + 3 + 1);
  EXPECT_TRUE(std::is_sorted(h.begin(), h.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_EQ(h.Values("x-dup"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(h.Get("Content-Length"), "2");
  EXPECT_TRUE(h.Has(names.front()));
  EXPECT_TRUE(h.Has(names.back()));
  EXPECT_FALSE(h.Has("Zzzz"));
}

TEST(HeaderFloodTest, HeadsPastTheBoundsEndTheExchange) {
  // libcurl bounds the heads of a transfer (about 300 KB) itself, in its
  // own words, before the transport's wider bound; either way the exchange
  // ends, with no reply.
  std::string padding;
  for (int i = 0; padding.size() < (200 << 10); ++i) {
    padding += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
  }
  struct Case {
    const char* name;
    std::string first;
    std::string repeated;  // until the peer goes away
  };
  const Case cases[] = {
      {"endless interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"one endless head", "HTTP/1.1 200 OK\r\n", "X-Flood: " + std::string(40, 'f') + "\r\n"},
      {"redirects with large heads",
       "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n" +
           padding + "\r\n",
       ""},
  };
  for (const auto& c : cases) {
    RawServer server([&](int fd, const std::atomic<bool>& stopping) {
      RawServer::ReadHead(fd, stopping);
      RawServer::Write(fd, c.first);
      if (c.repeated.empty()) return;
      std::string block;
      while (block.size() < (64 << 10)) block += c.repeated;
      RawServer::Flood(fd, block, 1024, stopping);
    });
    const auto start = Clock::now();
    HttpResult r = Send(*DefaultHttpClient(), "GET", server.URL() + "/");
    EXPECT_LT(Clock::now() - start, 20s) << c.name;
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_FALSE(r.response) << c.name;
  }
}

// --- passwords in URLs --------------------------------------------------------------

TEST(RedactTest, NoErrorOfTheTransportShowsThePassword) {
  const std::string port = std::to_string(ClosedPort());
  HttpResult r =
      Send(*DefaultHttpClient(), "GET", "http://user:secret@127.0.0.1:" + port + "/pins");
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(),
              HasSubstr("GET \"http://user:xxxxx@127.0.0.1:" + port + "/pins\": "));
  EXPECT_THAT(r.error->Text(), Not(HasSubstr("secret")));

  // A POST redirected to a place with a password.
  RedirectServer server;
  r = Send(*DefaultHttpClient(), "POST", server.URL() + "/r301?to={password}/new", "{}");
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), HasSubstr("moved to \"http://user:xxxxx@127.0.0.1/new\""));
  EXPECT_THAT(r.error->Text(), Not(HasSubstr("secret")));
}

TEST(RedactTest, LibcurlsWordsOnAProxySettingShowNoPassword) {
  // Settings libcurl refuses, quoting them whole, in every shape; none
  // makes it look a name up or connect.
  const std::string settings[] = {
      "http://user:Pw-s3cret@127.0.0.1:99999",
      "user:Pw-s3cret@127.0.0.1:99999",
      "http:/user:Pw-s3cret@127.0.0.1:99999",
      "socks9://user:Pw-s3cret@127.0.0.1:1",
      "http://user:Pw-s3cret@[::1",
      "user:Pw-s3cret@bad host:1",
      "http://user:p@Pw-s3cret@127.0.0.1:99999",
  };
  for (const auto& setting : settings) {
    testing::ProxyEnvironment env(
        std::map<std::string, std::string>{{"http_proxy", setting}, {"HTTPS_PROXY", setting}});
    auto client = NewHttpClient({});
    BulkEngine bulk(BulkOptions{});
    for (const std::string url :
         {"http://varnolt-test.invalid:7/pins", "https://varnolt-test.invalid:7/pins"}) {
      HttpResult one = Send(*client, "GET", url);
      HttpResult many;
      bulk.Run(
          Background(),
          [&](std::size_t i) -> std::optional<HttpRequest> {
            if (i > 0) return std::nullopt;
            HttpRequest req;
            req.URL = url;
            return req;
          },
          [&](std::size_t, HttpResult r) { many = std::move(r); });
      for (const HttpResult* r : {&one, &many}) {
        ASSERT_TRUE(r->error) << setting;
        EXPECT_THAT(r->error->Text(), Not(HasSubstr("s3cret"))) << setting;
        EXPECT_THAT(r->error->Text(), HasSubstr(":xxxxx@")) << setting;
        EXPECT_THAT(r->error->Text(), HasSubstr("GET \"" + url + "\": ")) << setting;
      }
    }
  }
}

TEST(RedactTest, DebugDumpsShowNoPassword) {
  HttpServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("Location", "http://user:secret@127.0.0.1/pins/r1");
    res.set_content("{}", "application/json");
  });
  auto cfg = NewConfiguration();
  cfg->Debug = true;
  cfg->AddDefaultHeader("Authorization", "Bearer secret");
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/pins";
  auto client = NewAPIClient(cfg);
  HeaderParams headers;
  auto req =
      prepareRequest(*client, Context(), url, "GET", std::nullopt, headers, {}, {}, "", "", "");
  ASSERT_TRUE(req) << req.error().Text();
  ::testing::internal::CaptureStderr();
  HttpResult r = callAPI(*client, *req);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_THAT(log, HasSubstr("\nGET /pins HTTP/1.1\r\n"));
  EXPECT_THAT(log, HasSubstr("\r\nLocation: http://user:xxxxx@127.0.0.1/pins/r1\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
  // The caller still gets the reply as it came.
  EXPECT_EQ(r.response->Header.Get("Location"), "http://user:secret@127.0.0.1/pins/r1");
}

// --- the trace ---------------------------------------------------------------------

// Sends through a tracing client over `inner`; the trace of the exchange.
HttpTrace Traced(std::shared_ptr<HttpClient> inner, const std::string& method,
                 const std::string& url, HttpResult* result = nullptr) {
  std::vector<HttpTrace> seen;
  auto client = NewTracingHttpClient(std::move(inner), [&](const HttpTrace& t) {
    seen.push_back(t);
    seen.back().RequestBody = {};
    seen.back().ResponseBody = {};
  });
  HttpResult r = Send(*client, method, url,
                      method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
  EXPECT_EQ(seen.size(), 1u) << method << " " << url;
  if (result != nullptr) *result = std::move(r);
  return seen.empty() ? HttpTrace{} : seen[0];
}

using Hops = std::vector<std::pair<std::string, std::string>>;  // status, place

Hops HopsOf(const HttpTrace& t) {
  Hops out;
  for (const auto& h : t.Redirects) out.emplace_back(h.Status, h.URL);
  return out;
}

TEST(TraceTest, NamesEachRedirectFollowed) {
  RedirectServer server;
  const std::string base = server.URL();
  // Each hop's place as the service wrote it, relative; the trace has it
  // resolved. libcurl follows a GET's, the transport a POST's.
  struct Case {
    const char* method;
    std::string first;
    Hops hops;
  };
  const Case cases[] = {
      {"GET",
       "/r302?to=%2Fr307%3Fto%3D%2Fnew",
       {{"302 Found", base + "/r307?to=/new"}, {"307 Temporary Redirect", base + "/new"}}},
      {"POST",
       "/r308?to=%2Fr307%3Fto%3D%2Fnew",
       {{"308 Permanent Redirect", base + "/r307?to=/new"},
        {"307 Temporary Redirect", base + "/new"}}},
  };
  for (const auto& c : cases) {
    HttpResult r;
    HttpTrace t = Traced(DefaultHttpClient(), c.method, base + c.first, &r);
    ASSERT_FALSE(r.error) << c.method << ": " << r.error->Text();
    EXPECT_EQ(r.response->Body,
              std::string(c.method) + ":" + (c.method[0] == 'P' ? "{}" : "") + ":auth=Bearer k");
    EXPECT_EQ(HopsOf(t), c.hops) << c.method;
    EXPECT_EQ(t.Proxy, "") << c.method;
  }
}

// A Location with dot segments or an authority of its own: the place the
// trace names is the one the request went to, whether libcurl followed the
// redirect (GET) or the transport did (POST).
TEST(TraceTest, TheHopNamedIsWhereTheRequestWent) {
  RedirectServer server;
  const std::string base = server.URL();
  const std::string authority = base.substr(std::string_view("http:").size());
  const std::pair<std::string, std::string> cases[] = {
      // Location, the path it leads to from "/r307"
      {"new/../x/./y", "/x/y"},
      {"../../c?q=1", "/c?q=1"},
      {authority + "/a/b/../d", "/a/d"},
      {"/p/.", "/p/"},
  };
  for (const auto& [location, path] : cases) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " to " + location);
      HttpResult r;
      HttpTrace t =
          Traced(DefaultHttpClient(), method, base + "/r307?to=" + QueryEscape(location), &r);
      ASSERT_FALSE(r.error) << r.error->Text();
      EXPECT_EQ(HopsOf(t), (Hops{{"307 Temporary Redirect", base + path}}));
      EXPECT_EQ(server.Requests().back().target, path);
    }
  }
  // A place that does not parse is not sent to, and the error says why.
  const std::size_t before = server.Requests().size();
  HttpResult r = Send(*DefaultHttpClient(), "POST", base + "/r307?to=%2Fa%25zz", "{}");
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), HasSubstr("invalid URL escape \"%zz\""));
  EXPECT_EQ(server.Requests().size(), before + 1);
}

// The path goes out as the request has it: "." and ".." segments (request
// ids that are one) are the service's to read, not the client's to take out.
TEST(TraceTest, ThePathIsSentAsItIs) {
  RedirectServer server;
  for (const char* path : {"/pins/..", "/pins/.", "/a/./b//c/../d"}) {
    HttpResult r = Send(*DefaultHttpClient(), "GET", server.URL() + path);
    ASSERT_FALSE(r.error) << path << ": " << r.error->Text();
    EXPECT_EQ(server.Requests().back().target, path);
  }
}

// The proxy the trace names for a URL, by libcurl's reading of the
// environment; none of these sends anything.
TEST(TraceTest, TheProxyNamedIsTheOneLibcurlTakes) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;  // as named, "" for none
  };
  const std::string p = "http://u:pw@proxy.test:3128";
  const std::string shown = "http://u:xxxxx@proxy.test:3128";
  const Case cases[] = {
      {{}, "http://pins.example/", ""},
      {{{"http_proxy", p}}, "http://pins.example/", shown},
      {{{"http_proxy", p}}, "https://pins.example/", ""},
      // Only the lower-case form for http.
      {{{"HTTP_PROXY", p}}, "http://pins.example/", ""},
      {{{"HTTPS_PROXY", p}}, "https://pins.example/", shown},
      {{{"https_proxy", p}, {"HTTPS_PROXY", "http://other.test:1"}},
       "https://pins.example/",
       shown},
      // An empty variable is none, and all_proxy stands in.
      {{{"http_proxy", ""}, {"all_proxy", p}}, "http://pins.example/", shown},
      {{{"ALL_PROXY", p}}, "https://pins.example/", shown},
      // Loopback goes direct, whatever the environment says.
      {{{"http_proxy", p}}, "http://127.0.0.5:80/", ""},
      {{{"http_proxy", p}}, "http://[::1]:80/", ""},
      {{{"http_proxy", p}}, "http://LocalHost/", ""},
      // The environment's no-proxy list: domains, addresses, networks, "*".
      {{{"http_proxy", p}, {"no_proxy", ".example.org"}}, "http://a.example.org/", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "example.org"}}, "http://example.org./", ""},
      {{{"http_proxy", p}, {"no_proxy", "example.org"}}, "http://notexample.org/", shown},
      {{{"http_proxy", p}, {"no_proxy", "a.test, 10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://11.0.0.1/", shown},
      {{{"http_proxy", p}, {"no_proxy", "*"}}, "http://pins.example/", ""},
  };
  for (const auto& c : cases) {
    testing::ProxyEnvironment env(c.env);
    const auto proxies = curl_detail::Proxies::FromEnvironment();
    EXPECT_EQ(proxies.For(c.url), c.proxy) << c.url;
    if (c.env.empty()) {
      EXPECT_EQ(proxies.NoProxy(), "*");
    }
  }
}

TEST(TraceTest, NamesTheProxyOfEachHopWithItsPasswordMasked) {
  // Through the proxy to a name it never resolves, then on to loopback,
  // which is never proxied.
  HttpServer direct([](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  testing::HostileServer proxy([&](const testing::HostileRequest& req) {
    if (req.target == "http://varnolt-test.invalid:7/a") {
      return testing::Reply::Redirect(307, "http://varnolt-test.invalid:7/b");
    }
    if (req.target == "http://varnolt-test.invalid:7/b") {
      return testing::Reply::Redirect(307, direct.URL() + "/c");
    }
    return testing::Reply::Answer(404, {}, "");
  });
  const std::string port = std::to_string(proxy.Port());
  testing::ProxyEnvironment env(std::map<std::string, std::string>{
      {"http_proxy", "http://user:Pw-s3cret@127.0.0.1:" + port}});
  const std::string shown = "http://user:xxxxx@127.0.0.1:" + port;
  for (const char* method : {"GET", "POST"}) {
    HttpResult r;
    HttpTrace t = Traced(NewHttpClient({}), method, "http://varnolt-test.invalid:7/a", &r);
    ASSERT_FALSE(r.error) << method << ": " << r.error->Text();
    EXPECT_EQ(r.response->Body, "direct");
    EXPECT_EQ(t.Proxy, shown) << method;
    ASSERT_EQ(t.Redirects.size(), 2u) << method;
    EXPECT_EQ(t.Redirects[0].Status, "307 Scripted");
    EXPECT_EQ(t.Redirects[0].URL, "http://varnolt-test.invalid:7/b");
    EXPECT_EQ(t.Redirects[0].Proxy, shown);
    EXPECT_EQ(t.Redirects[1].URL, direct.URL() + "/c");
    EXPECT_EQ(t.Redirects[1].Proxy, "") << "loopback goes direct";
  }
}

}  // namespace
}  // namespace varnolt::openapi
