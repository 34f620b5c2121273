/*
 * Tests header storage, the dumped wire forms, and then real exchanges of the libcurl client with
 * servers on the loopback address. HttpServer and httplib::SSLServer stand in for ordinary
 * services, while RawServer hands the test a socket where exact bytes, a broken connection or a
 * stall matter. Get sends through DefaultHttpClient, which several tests share; NewHttpClient
 * gives a test a client or options of its own. The error is checked before the response is read,
 * since a failed exchange can still carry the part of a reply that arrived.
 */
#include "varnolt/openapi/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/http_server.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/tls.hpp"

namespace varnolt::openapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpServer;
using testing::RawServer;

// --- headers and wire forms ------------------------------------------------------

TEST(HeaderTest, CanonicalNames) {
  // Letters after the start or a hyphen go to upper case and the others to lower. An underscore
  // starts no new word, hence User_agent, and a name with a space or colon comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"AUTHORIZATION", "Authorization"},
      {"x-api-KEY", "X-Api-Key"},       {"user_agent", "User_agent"},
      {"bad name", "bad name"},         {"bad:name", "bad:name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;

  // Different spellings share one entry: Add appends to it, Set replaces both values, and Del
  // removes it under a third spelling. Get on an absent name gives an empty string, so only Has
  // tells absent from empty.
  HttpHeader h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("accept", "c");
  EXPECT_EQ(h.Get("Accept"), "c");
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("accept"));
  EXPECT_EQ(h.Get("accept"), "");
}

// Lookups among a handful of fields and among many (a service may send
// thousands): names of one length that differ, several values under one
// name, a name that is absent.
TEST(HeaderTest, FindsEachNameAmongFewAndMany) {
  // The same checks run on 4 fields and on 34. The fillers run from X-Filler-100 to X-Filler-129,
  // so they all have one length and differ only in their last digits.
  for (int extra : {0, 30}) {
    HttpHeader h;
    for (int i = 0; i < extra; ++i) h.Add("X-Filler-" + std::to_string(100 + i), "f");
    // The two x-b values are added on either side of X-A, so Values has to gather them in the
    // order they were added, and Get has to give the first.
    h.Add("x-b", "b1");
    h.Add("X-A", "a");
    h.Add("x-b", "b2");
    h.Add("x-c", "c");
    EXPECT_EQ(h.Get("x-a"), "a") << extra;
    EXPECT_EQ(h.Get("X-B"), "b1") << extra;
    EXPECT_EQ(h.Values("x-b"), (std::vector<std::string>{"b1", "b2"})) << extra;
    EXPECT_EQ(h.Values("x-c"), (std::vector<std::string>{"c"})) << extra;
    EXPECT_TRUE(h.Has("x-c")) << extra;
    EXPECT_FALSE(h.Has("x-d")) << extra;
    EXPECT_EQ(h.Get("x-d"), "") << extra;
    EXPECT_TRUE(h.Values("x-d").empty()) << extra;
  }
}

TEST(DumpTest, WireForms) {
  HttpRequest req;
  req.Method = "POST";
  req.URL = "http://127.0.0.1:9/pins?a=1";
  req.Header.Set("User-Agent", "varnolt");
  req.Header.Set("Content-Type", "application/json");
  req.Header.Add("Authorization", "Bearer x");
  req.Body = "{}\n";
  // Host, User-Agent and Content-Length come first and the other fields follow in name order, so
  // Authorization precedes Content-Type although it was set later. The length 3 counts the two
  // braces and the newline.
  EXPECT_EQ(*DumpRequestOut(req),
            "POST /pins?a=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nUser-Agent: varnolt\r\n"
            "Content-Length: 3\r\nAuthorization: Bearer x\r\nContent-Type: application/json\r\n"
            "\r\n{}\n");

  HttpResponse resp;
  resp.Proto = "HTTP/2";
  resp.Status = "404 Not Found";
  resp.Header.Add("content-type", "text/plain");
  resp.Body = "gone";
  // The response dump writes the fields it was given under canonical names and adds no
  // Content-Length for the body.
  EXPECT_EQ(*DumpResponse(resp), "HTTP/2 404 Not Found\r\nContent-Type: text/plain\r\n\r\ngone");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(601), "");
}

// --- the libcurl client over loopback -----------------------------------------------

HttpResult Get(const std::string& url, Context ctx = {}) {
  // Method stays at its default, which goes out as GET, as the error texts checked below show.
  HttpRequest req;
  req.URL = url;
  req.Ctx = std::move(ctx);
  return DefaultHttpClient()->Do(req);
}

// A URL that libcurl's own parser refuses reaches libcurl as text and fails
// in its words; the same handle then takes the next URLs parsed again.
TEST(HttpClientTest, AURLLibcurlRefusesFailsAndTheNextRequestsGoOut) {
  HttpServer server([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path, "text/plain");
  });
  // One client serves both rounds, so the second round also covers a refused URL that comes after
  // good ones.
  auto http = NewHttpClient({});
  for (int round = 0; round < 2; ++round) {
    HttpRequest bad;
    // Port 99999 is above 65535, the highest a port can be, so the URL fails before a connection
    // is tried and Sent stays false.
    bad.URL = "http://127.0.0.1:99999/x";
    HttpResult r = http->Do(bad);
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->Text(), HasSubstr("URL using bad/illegal format"));
    EXPECT_FALSE(r.Sent);
    // The paths come out as /a0, /b0, /a1 and /b1, and the server echoes them, so a URL left over
    // from an earlier request would show in the body.
    for (const std::string path : {"/a", "/b"}) {
      HttpRequest good;
      good.URL = server.URL() + path + std::to_string(round);
      r = http->Do(good);
      ASSERT_FALSE(r.error) << r.error->Text();
      EXPECT_EQ(r.response->Body, path + std::to_string(round));
    }
  }
}

TEST(HttpClientTest, StatusTextIsCodeAndReasonWithTheStandardPhraseWhenNoneCame) {
  // A missing reason, with or without the space after the code, is filled in from the standard
  // phrases, and a reason that was sent is kept as it is. 599 has no standard phrase, so the code
  // stands alone with no trailing space.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 404 ", "404 Not Found"},
      {"HTTP/1.1 404", "404 Not Found"},
      {"HTTP/1.1 418 Custom Phrase", "418 Custom Phrase"},
      {"HTTP/1.1 599", "599"},
  };
  for (const auto& [line, want] : cases) {
    RawServer server([line = line](int fd, const std::atomic<bool>& stopping) {
      RawServer::ReadHead(fd, stopping);
      RawServer::Write(fd, line + "\r\nContent-Length: 2\r\nX-Thing: a\r\n\r\nhi");
    });
    HttpResult r = Get(server.URL() + "/");
    ASSERT_FALSE(r.error) << r.error->Text();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->Status, want);
    EXPECT_EQ(r.response->Proto, "HTTP/1.1");
    EXPECT_EQ(r.response->Body, "hi");
    EXPECT_EQ(r.response->Header.Get("x-thing"), "a");
  }
}

TEST(HttpClientTest, SequentialRequestsReuseOneConnection) {
  HttpServer server(
      [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("body of " + req.path, "text/plain");
      },
      {.keepAlive = true});
  int port = -1;
  for (int i = 0; i < 4; ++i) {
    HttpResult r = Get(server.URL() + "/n" + std::to_string(i));
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.response->StatusCode, 200);
    EXPECT_EQ(r.response->Status, "200 OK");
    EXPECT_EQ(r.response->Body, "body of /n" + std::to_string(i));
    EXPECT_EQ(r.response->Header.Get("Content-Type"), "text/plain");
  }
  // The client's port identifies its connection: a second connection would come from another port.
  // The first request sets the port that the other three must match.
  for (const auto& seen : server.Requests()) {
    if (port < 0) port = seen.remote_port;
    EXPECT_EQ(seen.remote_port, port);
  }
  // The default client outlives this server, so its kept connection is dropped here while the
  // server is still up.
  DefaultHttpClient()->CloseIdleConnections();
}

TEST(HttpClientTest, SendsMethodBodyAndOnlyTheGivenHeaders) {
  HttpServer server([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  const std::string methods[] = {"POST", "PUT", "DELETE", "GET"};
  for (const auto& m : methods) {
    HttpRequest req;
    req.Method = m;
    req.URL = server.URL() + "/x";
    if (m != "GET") req.Body = std::string(3000, 'b');  // large enough for libcurl's Expect
    HttpResult r = DefaultHttpClient()->Do(req);
    ASSERT_FALSE(r.error) << m << ": " << r.error->Text();
    // The server echoes method and body, so POST must give "POST:" and 3000 letters, while GET,
    // whose Body is left unset, must give just "GET:".
    EXPECT_EQ(r.response->Body, m + ":" + (req.Body ? *req.Body : ""));
  }

  // libcurl's own defaults stay out of the request; an empty value is sent.
  std::string head;
  {
    // The handler writes head by reference, so head is declared outside the block and outlives the
    // server.
    RawServer raw([&](int fd, const std::atomic<bool>& stopping) {
      head = RawServer::ReadHead(fd, stopping);
      // A 204 reply has no body, so it ends at the blank line and needs no Content-Length.
      RawServer::Write(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    });
    HttpRequest req;
    req.Method = "POST";
    req.URL = raw.URL() + "/x";
    req.Body = std::string(3000, 'b');
    req.Header.Set("X-Empty", "");
    HttpResult r = DefaultHttpClient()->Do(req);
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.response->Status, "204 No Content");
  }
  // libcurl takes a header line with nothing after the colon as an order to drop that header, so
  // an empty value reaches the server only if the client writes the line in libcurl's special form
  // for it.
  EXPECT_THAT(head, HasSubstr("\r\nX-Empty:"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 3000\r\n"));
  for (const char* absent : {"Accept:", "Content-Type:", "Expect:", "User-Agent:"}) {
    EXPECT_THAT(head, ::testing::Not(HasSubstr(absent)));
  }
}

TEST(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  // The handler does nothing because no connection should arrive; the server is there for its URL
  // and its connection count.
  RawServer server([](int, const std::atomic<bool>&) {});
  HttpRequest req;
  req.URL = server.URL() + "/";
  req.Header.Set("Authorization", "Bearer x\r\nX-Injected: 1");
  HttpResult r = DefaultHttpClient()->Do(req);
  ASSERT_TRUE(r.error);
  // The whole text is compared: it names the field but leaves out the value, so the credential
  // does not get into the message.
  EXPECT_EQ(r.error->Text(),
            "GET \"" + req.URL + "\": invalid header field value for \"Authorization\"");
  // The header is replaced first, or the bad Authorization value would still be there to be
  // refused.
  req.Header = HttpHeader();
  req.Header.Set("Bad Name", "v");
  r = DefaultHttpClient()->Do(req);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), HasSubstr("invalid header field name \"Bad Name\""));
  // Both requests were refused before a connection was opened.
  EXPECT_EQ(server.Connections(), 0);

  r = Get("ftp://127.0.0.1/x");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "GET \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClientTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
  // The handler needs the server's own port for absolute redirects, so the pointer is declared
  // first and captured by reference. It is set before the first request calls the handler.
  std::unique_ptr<HttpServer> server;
  server = std::make_unique<HttpServer>([&](const httplib::Request& req, httplib::Response& res) {
    const std::string port = std::to_string(server->Port());
    if (req.path == "/same") {
      res.set_redirect("http://127.0.0.1:" + port + "/target");
    } else if (req.path == "/other") {
      // The same server and port are reached under another host name. Hosts are compared by name,
      // not by address, so this counts as a different host.
      res.set_redirect("http://localhost:" + port + "/target");
    } else if (req.path == "/loop") {
      res.set_redirect("/loop");
    } else {
      res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    }
  });
  auto get = [&](const std::string& path) {
    HttpRequest req;
    req.URL = server->URL() + path;
    req.Header.Set("Authorization", "Bearer secret");
    return DefaultHttpClient()->Do(req);
  };
  HttpResult same = get("/same");
  ASSERT_FALSE(same.error) << same.error->Text();
  EXPECT_EQ(same.response->Body, "auth=Bearer secret");

  HttpResult other = get("/other");
  ASSERT_FALSE(other.error) << other.error->Text();
  EXPECT_EQ(other.response->Body, "auth=");
  auto seen = server->Requests();
  ASSERT_FALSE(seen.empty());
  // The last request seen is the redirect's target, and its Host proves that the hop to localhost
  // was made.
  EXPECT_EQ(seen.back().Header("Host"), "localhost:" + std::to_string(server->Port()));
  // The body "auth=" would look the same for an empty header, so the count shows that the header
  // was not sent at all.
  EXPECT_EQ(seen.back().headers.count("Authorization"), 0u);

  // The eleventh redirect is not followed: the error comes with that reply.
  std::size_t before = server->Requests().size();
  HttpResult loop = get("/loop");
  ASSERT_TRUE(loop.error);
  EXPECT_THAT(loop.error->Text(), HasSubstr("redirects"));
  ASSERT_TRUE(loop.response);
  EXPECT_EQ(loop.response->StatusCode, 302);
  // The first request and ten followed redirects make 11 requests; the 302 that answers the last
  // one is the reply returned beside the error.
  EXPECT_EQ(server->Requests().size() - before, 11u);
}

TEST(HttpClientTest, VerifiesTheServersCertificate) {
  // A self-signed certificate that no trusted authority vouches for.
  const std::string dir = ::testing::TempDir();
  const std::string cert = dir + "varnolt_tls_cert.pem";
  const std::string key = dir + "varnolt_tls_key.pem";
  testing::WriteSelfSignedCertificate(cert, key, {.ipSubjectAltName = false});
  httplib::SSLServer server(cert.c_str(), key.c_str());
  // The handler runs on a server thread while the test reads the count, hence the atomic.
  std::atomic<int> served{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  // Binding comes before the thread starts, so the port is known here; listen_after_bind then
  // blocks its thread until stop is called.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread runner([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  HttpResult r = Get("https://127.0.0.1:" + std::to_string(port) + "/");
  // The server is stopped and its thread joined before the first ASSERT: a failed ASSERT returns
  // from the test, and destroying a thread that is still joinable ends the process.
  server.stop();
  runner.join();
  std::remove(cert.c_str());
  std::remove(key.c_str());
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  EXPECT_THAT(r.error->Text(), HasSubstr("certificate"));
  // The handshake failed before the request was sent, so the handler never ran.
  EXPECT_EQ(served, 0);
}

// A client asked for it tells the TLS version its connection negotiated;
// one not asked, and any exchange over plain http, tells none.
TEST(HttpClientTest, TellsTheTlsVersionWhenAsked) {
  const std::string dir = ::testing::TempDir();
  const std::string cert = dir + "varnolt_tls_version_cert.pem";
  const std::string key = dir + "varnolt_tls_version_key.pem";
  testing::WriteSelfSignedCertificate(cert, key);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread runner([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  HttpServer plain(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

  // Each exchange gets a new client, so it makes its own connection and handshake instead of
  // reusing one from the exchange before.
  auto exchange = [](bool asked, const std::string& url, const std::string& ca) {
    HttpClientOptions o;
    o.CAFile = ca;
    o.TLSVersion = asked;
    HttpRequest req;
    req.URL = url;
    return NewHttpClient(std::move(o))->Do(req);
  };
  const std::string https = "https://127.0.0.1:" + std::to_string(port) + "/";
  // The self-signed certificate is its own authority, so passing it as the CA file makes
  // verification succeed.
  const HttpResult told = exchange(true, https, cert);
  const HttpResult untold = exchange(false, https, cert);
  const HttpResult clear = exchange(true, plain.URL() + "/", "");
  // As above, the thread is joined before an ASSERT can return from the test.
  server.stop();
  runner.join();
  std::remove(cert.c_str());
  std::remove(key.c_str());
  ASSERT_FALSE(told.error) << told.error->Text();
  ASSERT_FALSE(untold.error) << untold.error->Text();
  ASSERT_FALSE(clear.error) << clear.error->Text();
  EXPECT_EQ(told.TLSVersion, "TLS 1.3");
  EXPECT_EQ(untold.TLSVersion, "");
  // This client was asked for the version too, but plain http has no handshake to report on.
  EXPECT_EQ(clear.TLSVersion, "");
}

TEST(HttpClientTest, ConnectionFaultsAreErrors) {
  // The handler returns after reading the request without writing a byte, so there is an error and
  // no response.
  RawServer closed(
      [](int fd, const std::atomic<bool>& stopping) { RawServer::ReadHead(fd, stopping); });
  HttpResult r = Get(closed.URL() + "/");
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  EXPECT_THAT(r.error->Text(), HasSubstr("GET \"" + closed.URL() + "/\": "));

  // Headers arrived, the body did not: the reply comes back beside the error.
  RawServer reset([](int fd, const std::atomic<bool>& stopping) {
    RawServer::ReadHead(fd, stopping);
    // The head promises 100 bytes and 10 follow, so the client knows the body is cut short and
    // returns those 10.
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    // The pause lets the client read what was sent; a reset that came at once could discard bytes
    // still waiting in its receive buffer.
    std::this_thread::sleep_for(20ms);
    RawServer::ResetOnClose(fd);
  });
  r = Get(reset.URL() + "/");
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 200);
  EXPECT_EQ(r.response->Body, "0123456789");

  // Nothing listens on a port that was just closed.
  int port;
  {
    RawServer gone([](int, const std::atomic<bool>&) {});
    // The port follows the last colon; the first one belongs to the scheme.
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  r = Get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
}

TEST(HttpClientTest, CancellationEndsAnExchangeInAnyPhase) {
  struct Case {
    const char* phase;
    std::string reply;  // written after the request head, then the server stalls
    bool headers_arrive;
  };
  // The replies stop at three points: before any byte, inside a field name, and after a complete
  // head with 4 of 100 body bytes. Only the last has a finished head, so only it yields a
  // response.
  const Case cases[] = {
      {"waiting for the reply", "", false},
      {"reading headers that never finish", "HTTP/1.1 200 OK\r\nContent-", false},
      {"reading the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true},
  };
  for (const auto& c : cases) {
    RawServer server([&](int fd, const std::atomic<bool>& stopping) {
      RawServer::ReadHead(fd, stopping);
      RawServer::Write(fd, c.reply);
      // The connection is held open and silent, so the exchange can end only through the
      // cancellation.
      RawServer::Stall(stopping);
    });
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([cancel = cancel] {
      // The delay lets the exchange reach the phase under test before it is cancelled.
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    HttpResult r = Get(server.URL() + "/", ctx);
    // The join comes before the ASSERT, which could otherwise leave the test with the thread still
    // joinable.
    canceller.join();
    ASSERT_TRUE(r.error) << c.phase;
    EXPECT_TRUE(r.error->Is(ErrCanceled())) << c.phase << ": " << r.error->Text();
    // The text is the same in all three phases, with the context's own words and none of
    // libcurl's.
    EXPECT_EQ(r.error->Text(), "GET \"" + server.URL() + "/\": context canceled") << c.phase;
    EXPECT_EQ(r.response.has_value(), c.headers_arrive) << c.phase;
  }

  // A deadline ends it with its own error; a context done before the
  // start sends nothing.
  RawServer silent([](int fd, const std::atomic<bool>& stopping) {
    RawServer::ReadHead(fd, stopping);
    RawServer::Stall(stopping);
  });
  auto [timed, cancel_timed] = WithTimeout(Background(), 30ms);
  HttpResult r = Get(silent.URL() + "/", timed);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrDeadlineExceeded()));
  cancel_timed();

  RawServer untouched([](int, const std::atomic<bool>&) {});
  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  r = Get(untouched.URL() + "/", done);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrCanceled()));
  // A connection opened by mistake might be counted late, so the test waits before it checks for
  // zero.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(untouched.Connections(), 0);
}

}  // namespace
}  // namespace varnolt::openapi
