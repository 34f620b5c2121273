// A decorator of an HTTP client that hands a record of each exchange to a
// function as it ends: what went out and what came back, with the URL's
// password and the credentials of the headers masked, so that the record
// can be shown as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi {

struct HttpTrace {
  using Fields = std::vector<std::pair<std::string, std::string>>;

  std::string Method;
  std::string URL;  // the password masked ("user:xxxxx@")
  // The proxy the request went through, its password masked; empty when
  // it went direct.
  std::string Proxy;
  // The redirects followed on the way to the reply, in order, each with
  // the place it led to and the proxy of the request there.
  std::vector<HttpRedirect> Redirects;
  // Authorization, Proxy-Authorization and Cookie keep their scheme word
  // at most ("Bearer xxxxx").
  Fields RequestHeader;
  std::size_t RequestBodySize = 0;
  // The bodies as sent and received, valid only while the function runs.
  std::string_view RequestBody;
  int StatusCode = 0;     // 0 when no reply came
  std::string Proto;      // "HTTP/1.1", "HTTP/2"
  Fields ResponseHeader;  // Set-Cookie masked
  std::size_t ResponseBodySize = 0;
  std::string_view ResponseBody;
  std::string Error;  // the exchange's failure, if any
  std::chrono::microseconds Took{0};
  // As HttpResult::TLSVersion: "TLS 1.3" for an exchange that made a TLS
  // connection, where the HTTP client was asked to tell.
  std::string TLSVersion;
};

using TraceFunc = std::function<void(const HttpTrace&)>;

// Sends through `inner` and calls `trace` once per exchange, after the
// exchange has ended, on the thread that it ended on (the caller's for the
// sequential client, an event loop's for the bulk engine).
std::shared_ptr<HttpClient> NewTracingHttpClient(std::shared_ptr<HttpClient> inner,
                                                 TraceFunc trace);

}  // namespace varnolt::openapi
