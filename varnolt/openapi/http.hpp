// The transport's HTTP facility: URLs and query strings, header sets,
// requests and replies as plain values, their wire form for the debug log,
// and the process-wide HTTP client over libcurl that sends them (connection
// cache, HTTP/2 over TLS, proxies from the environment, redirects, and
// cancellation through the request's Context).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"

namespace varnolt::openapi {

// --- URLs and query strings -------------------------------------------------

// A URL split into its parts. `Path` and `RawQuery` keep their escaped form.
struct URL {
  std::string Scheme;  // lower case, without "://"
  std::string Opaque;  // the rest of "scheme:opaque" URLs without "//"
  std::string User;    // the user information before "@", escaped
  bool HasUser = false;
  std::string Host;      // host or host:port; IPv6 hosts in brackets
  std::string Path;      // escaped
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;
  std::string Fragment;  // without "#"
  bool HasAuthority = false;

  // The URL's text; bytes that cannot stand in a path are escaped.
  std::string String() const;
  // The path (at least "/") and query as they go on the request line.
  std::string RequestURI() const;
  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // String() with the password of the user information, if any, shown as
  // "xxxxx": the form for errors and logs.
  std::string Redacted() const;
};

// Parses an absolute or relative URL ("parse <url>: <why>" on failure, the
// URL redacted).
Result<URL> ParseURL(std::string_view text);
// The text of a URL with the password of its user information replaced by
// "xxxxx", user name kept; for any text, parsable or not, so that errors
// about a malformed URL keep its password out too. Other text comes back
// unchanged.
std::string RedactURL(std::string_view text);
// Whether `url` is a plain http(s) URL (host of letters, digits, "." and
// "-", optional port, path of bytes that need no escaping, no query or
// fragment) that ParseURL and String would give back unchanged.
bool IsPlainURL(std::string_view url);

// Query parameters: name to values in order. Encode sorts by name.
using Values = std::map<std::string, std::vector<std::string>>;

// A query component: letters, digits and "-_.~" stay, space becomes "+",
// every other byte "%XX".
std::string QueryEscape(std::string_view s);
// One path segment: letters, digits, "-._~" and ":@&=+$" stay, every other
// byte (also "/", ";", ",", "?" and space) becomes "%XX".
std::string PathEscape(std::string_view s);
// "k=v&k2=v2" with keys in ascending byte order, values in their order.
std::string EncodeQuery(const Values& values);
// The pairs of a raw query; pairs with bad escapes or a ";" are dropped.
Values ParseQuery(std::string_view raw);

// --- headers ----------------------------------------------------------------

// "content-type" -> "Content-Type": the first letter and each letter after
// "-" in upper case, the others in lower case. A name holding a space or a
// byte not allowed in header names comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A header set: fields under their canonical names, kept in ascending name
// order, the values of one name in the order they were added. Requests and
// replies carry a handful of fields, so a flat list serves best.
class HttpHeader {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  using Fields = std::vector<Field>;

  // Replaces every value under the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value under the name, or the empty text.
  const std::string& Get(std::string_view name) const;
  // Every value under the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  bool empty() const noexcept { return fields_.empty(); }
  Fields::const_iterator begin() const noexcept { return fields_.begin(); }
  Fields::const_iterator end() const noexcept { return fields_.end(); }
  // Direct access; names stored here are taken as they are.
  Fields& Raw() noexcept { return fields_; }

 private:
  // The first field under the canonical name, or where it would go.
  Fields::const_iterator LowerBound(std::string_view canonical) const;

  Fields fields_;
};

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
};

// The standard reason phrase of a status code ("Not Found"), or "".
std::string_view StatusText(int code);

// The request in HTTP/1.1 wire form as the client sends it: request line,
// Host, User-Agent, Content-Length, the other headers, blank line, body.
Result<std::string> DumpRequestOut(const HttpRequest& req);
// The reply in wire form: status line, headers, blank line, body.
Result<std::string> DumpResponse(const HttpResponse& resp);

// --- the client -------------------------------------------------------------

// Sends requests and reads the whole reply. Safe for concurrent exchanges
// from many threads.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResult Do(const HttpRequest& req) = 0;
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
  // the moment its connection is there; zero for no limit.
  std::chrono::milliseconds StallTimeout{0};
  // The limit of making a connection, TLS included; zero for libcurl's own
  // (300 s).
  std::chrono::milliseconds ConnectTimeout{30000};
};

// A client like the default one, with a connection cache of its own and
// these settings.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options);

}  // namespace varnolt::openapi
