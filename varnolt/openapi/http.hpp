// The transport's HTTP facility: requests and replies as plain values,
// their wire form for the debug log, and the process-wide HTTP client over
// libcurl that sends them (connection cache, HTTP/2 over TLS, proxies from
// the environment, redirects, and cancellation through the request's
// Context). URLs and query strings are base's (varnolt/base/url.hpp), the
// header set has a header of its own (http_header.hpp); both come with this
// one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/url.hpp"
#include "varnolt/openapi/http_header.hpp"

namespace varnolt::openapi {

// --- requests and replies ---------------------------------------------------

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;  // absolute http or https URL
  HttpHeader Header;
  std::optional<std::string> Body;
  // Cancelling it ends the exchange in any phase, the body's reading included.
  Context Ctx;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found": code, blank, reason phrase
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  HttpHeader Header;
  std::string Body;  // read whole
  // Set by a retrying client when an earlier attempt of the same request
  // got no reply at all.
  bool AfterUnansweredAttempt = false;
};

// A redirect that was followed on the way to the reply.
struct HttpRedirect {
  std::string Status;  // of the reply that redirected: "307 Temporary Redirect"
  std::string URL;     // where it led, resolved, its password masked
  std::string Proxy;   // the proxy the request there went through, as HttpResult::Proxy
};

// The outcome of one exchange. Both can be present: a reply whose body
// failed to arrive whole or passed the limit, the last reply of too many
// redirects, or a redirect that a POST does not follow.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<Error> error;
  // Whether the request went out on a connection. False when the exchange
  // failed before (name lookup, connect, TLS handshake, a refused URL): the
  // service cannot have acted on it.
  bool Sent = false;
  // The proxy the request went through, as the environment names it for
  // the request's URL, its password masked; empty when it went direct.
  std::string Proxy{};
  // The redirects followed, in order; the reply is that of the last place.
  std::vector<HttpRedirect> Redirects{};
  // The TLS version of the handshake that made the exchange's connection
  // ("TLS 1.3"), where HttpClientOptions::TLSVersion asks for it; empty
  // when the exchange made none (plain http, a kept-alive connection).
  std::string TLSVersion{};
};

// The cause of an exchange that failed because the proxy asked for
// credentials it was not given (a tunnel refused with 407), found with
// Error::Is. A plain http request refused so gets the 407 as its reply.
[[nodiscard]] const Error& ErrProxyAuthentication();

// The standard reason phrase of a status code ("Not Found"), or "".
std::string_view StatusText(int code);

// The request in HTTP/1.1 wire form as the client sends it: request line,
// Host, User-Agent, Content-Length, the other headers, blank line, body.
[[nodiscard]] Result<std::string> DumpRequestOut(const HttpRequest& req);
// The reply in wire form: status line, headers, blank line, body.
[[nodiscard]] Result<std::string> DumpResponse(const HttpResponse& resp);

// --- the client -------------------------------------------------------------

// What a request that was never sent fails with when the work it belonged to
// was stopped (see BulkEngine::Stop); the service cannot have acted on it.
[[nodiscard]] const Error& ErrNotSent();

// Sends requests and reads the whole reply. Safe for concurrent exchanges
// from many threads, except where a client says otherwise.
//
// An exchange is either waited for (Do) or started and told of its end
// (Start). A client implements one of the two and inherits the other: Do is
// Start and a wait for the completion, Start is Do with its outcome handed
// on. The layers over a back end (retries, pacing, tracing) implement Start
// and After, so that they serve the sequential back end, which completes
// each exchange on the caller's thread before Start returns, and an event
// loop, which completes them later on its own thread, alike.
class HttpClient {
 public:
  using Completion = std::function<void(HttpResult)>;
  using Task = std::function<void()>;

  virtual ~HttpClient() = default;
  virtual HttpResult Do(const HttpRequest& req);
  // Starts the exchange of `req`, which the caller keeps, unchanged, until
  // `done` has been called: once, with the outcome, on the thread that
  // drives this client.
  virtual void Start(const HttpRequest& req, Completion done);
  // Runs `task` once, when `delay` has passed or, sooner, once `ctx` is
  // done, on the thread that drives this client. By default it sleeps on
  // the caller's thread and then runs it there.
  virtual void After(const Context& ctx, std::chrono::nanoseconds delay, Task task);
  // Whether After returns at once and its task runs later on the driving
  // thread (an event loop's timers). The layers above keep the deadlines of
  // their exchanges there then, rather than at a process-wide timer.
  virtual bool OwnsTimers() const { return false; }
  // Closes the kept-alive connections that no exchange is using.
  virtual void CloseIdleConnections() {}
};

// The process-wide client on libcurl, shared by every APIClient: kept-alive
// connections reused across requests, HTTP/2 where TLS negotiates it, TLS
// peer and host verification, proxies from the environment (never for
// loopback), at most 10 redirects (Authorization stays with the first
// host), no overall time-out. A POST or a request with a body follows only
// 307 and 308, with its method and body; on 301, 302 or 303 it fails with
// the 3xx reply beside the error. A reply's headers are bounded (100,000
// lines, 1 MiB for the exchange).
std::shared_ptr<HttpClient> DefaultHttpClient();

// Settings of an HTTP client of its own (NewHttpClient).
struct HttpClientOptions {
  // A PEM file of the certificate authorities to trust instead of the
  // system's; empty for the system's.
  std::string CAFile;
  // The largest reply body taken, in bytes; a longer one fails the
  // exchange. Zero for no limit.
  std::size_t MaxBodySize = 0;
  // How long an exchange may receive nothing before it fails, counted from
  // the moment its connection is there; zero for no limit. Once the reply
  // has started, it also fails when fewer than MinSpeed bytes a second
  // move over this long, so that a service cannot hold it with a trickle.
  std::chrono::milliseconds StallTimeout{0};
  // The rate floor of the stall watch, in bytes a second; zero for none.
  std::size_t MinSpeed = 1024;
  // The limit of making a connection, TLS included; zero for libcurl's own
  // (300 s).
  std::chrono::milliseconds ConnectTimeout{30000};
  // Whether each exchange that makes a TLS connection tells its version
  // (HttpResult::TLSVersion). Off, libcurl is not asked to describe its
  // handshakes, which costs every exchange something.
  bool TLSVersion = false;
};

// A client like the default one, with a connection cache of its own and
// these settings.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options);

}  // namespace varnolt::openapi
