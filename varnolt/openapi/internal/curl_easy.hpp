// The pieces of one libcurl exchange that the sequential client
// (curl_client.cpp) and the event loops' back end (curl_loop.cpp) share:
// the record the callbacks fill under the client's bounds, the easy handle
// that sends one request at a time, the options every handle gets, and the
// rules on URLs and redirects. Internal: not installed.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnolt/base/error.hpp"
#include "varnolt/base/url.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi::curl_detail {

// libcurl's global state is set up once, before the first handle, and never
// torn down: handles may be in use until the process ends.
void InitCurlOnce();

inline constexpr std::size_t kNoLength = static_cast<std::size_t>(-1);
inline constexpr int kMaxRedirects = 10;

Error ExchangeError(const HttpRequest& req, const Error& cause);
HttpResult Failed(const HttpRequest& req, const Error& cause);

// What libcurl's callbacks collect of one exchange.

struct Exchange {
  const Context* ctx = nullptr;
  HttpResponse resp;
  bool have_status = false;
  bool headers_done = false;
  // The fields came out of name order: they are sorted once the head ends,
  // rather than each put in its place as it arrives.
  bool unsorted = false;
  bool body_started = false;
  std::size_t length = kNoLength;  // the reply's Content-Length
  std::size_t head_bytes = 0;
  std::size_t head_lines = 0;
  // The client's limits.
  std::size_t max_body = 0;
  std::chrono::milliseconds stall{0};
  std::size_t min_speed = 0;
  // The stall watch starts once a connection is there to send on; the
  // bytes moved so far and since when that count has stood.
  bool connected = false;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point quiet_since;
  // The rate watch, once the reply has started (header bytes past those
  // of the replies before the request went out, a redirect's): the count
  // of bytes moved when the rate last met the floor, and when that was.
  std::size_t head_before = 0;
  curl_off_t brisk_moved = -1;
  std::chrono::steady_clock::time_point brisk_since;
  // The redirects libcurl followed: the status of each and its Location
  // as sent.
  std::vector<std::pair<std::string, std::string>> hops;
  // What the handshake of the connection the exchange made negotiated,
  // when asked (HttpClientOptions::TLSVersion).
  std::string tls_version;
  // Why a callback ended the exchange; empty when none did.
  std::string failure;
  ErrorCode failure_code = ErrorCode::kOther;

  // Ends the exchange from a data callback.
  std::size_t Fail(std::string why) {
    failure = std::move(why);
    return 0;
  }
  void EndHead() {
    if (unsorted) {
      HttpHeader::Fields& f = resp.Header.Raw();
      auto before = [](const HttpHeader::Field& a, const HttpHeader::Field& b) {
        return a.name < b.name;
      };
      if (f.size() <= 16) {
        // A reply's few fields are put in place one by one, keeping the
        // order of equal names: stable_sort would take a buffer for them.
        for (std::size_t i = 1; i < f.size(); ++i) {
          for (std::size_t j = i; j > 0 && before(f[j], f[j - 1]); --j) std::swap(f[j], f[j - 1]);
        }
      } else {
        std::stable_sort(f.begin(), f.end(), before);
      }
      unsorted = false;
    }
    headers_done = true;
  }
};

// How a run of the exchange ended, before its record is read.
struct RunEnd {
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
};

// The proxies as libcurl takes them from the environment, read once when a
// client is made, and what the transport says of them: which one an
// exchange goes through, and their passwords kept out of every message.
class Proxies {
 public:
  static Proxies FromEnvironment();

  // What CURLOPT_NOPROXY is set to: the loopback addresses and the
  // environment's no_proxy, or "*" where the environment names no proxy.
  const std::string& NoProxy() const noexcept { return no_proxy_; }
  // The proxy an exchange with `url` goes through, by libcurl's rules
  // (http_proxy for http, https_proxy or HTTPS_PROXY for https, else
  // all_proxy or ALL_PROXY; never for a host of the no-proxy list), its
  // password masked; empty when it goes direct.
  std::string For(std::string_view url) const;
  // `text` with the password of every proxy setting, and of `url`,
  // masked (":xxxxx@"), whatever their shape: libcurl's own messages quote
  // them as they were given.
  std::string Masked(std::string text, std::string_view url) const;

 private:
  std::string no_proxy_ = "*";
  // The setting for each scheme as libcurl would take it, password masked;
  // empty for none.
  std::string http_, https_;
  std::vector<std::string> passwords_;
};

// One easy handle with the header lines it was given: their one owner.
// What the handle was last set to is kept beside it: sequential requests
// that are alike set nothing again. Whoever runs it (a multi handle of its
// own, or the bulk engine's shared one) calls the Prepare steps, runs the
// transfer, then ReadOutcome.
class CurlEasy {
 public:
  CurlEasy();
  // libcurl holds the addresses of the record and the error text.
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  ~CurlEasy();

  CURL* easy() const noexcept { return easy_; }
  const Exchange& record() const noexcept { return x_; }

  // Why the handle does not send to the request's URL, if it does not
  // (RefusedURL); the URL of its last exchange passed that test then.
  // A URL it sends to is the handle's from then on.
  std::optional<HttpResult> Refused(const HttpRequest& req);
  // The request's header lines as libcurl takes them. Values with line
  // breaks would split the request, so they are refused, as are names that
  // are not tokens.
  std::optional<Error> PrepareHeaderLines(const HttpRequest& req);
  // A fresh record for the exchange, under the client's limits.
  void PrepareExchange(const HttpRequest& req, std::size_t max_body,
                       std::chrono::milliseconds stall, std::size_t min_speed);
  // The method, the body and whether libcurl follows redirects itself.
  void SetMethodAndBody(const HttpRequest& req, bool follow);
  // The result of the exchange that ended as `end`, the redirects libcurl
  // followed in it, libcurl's words with every password masked; with
  // `location`, the place a 3xx reply points to is stored there.
  HttpResult ReadOutcome(const HttpRequest& req, RunEnd end, std::string* location,
                         const Proxies& proxies);
  // Sets libcurl's error text, for failures outside the transfer.
  void SetErrorText(std::string_view text);

 private:
  CURL* const easy_;
  Exchange x_;
  char errbuf_[CURL_ERROR_SIZE];
  // Sets the URL of the next exchange: `text`, whose text form (ParseURL,
  // then URL::String) is `shown`.
  void SetURL(const std::string& text, const std::string& shown);

  // What the handle was last set to.
  std::string url_;
  // The URL as libcurl read it, once for every exchange to it; null while
  // the handle takes its URL as text.
  CURLU* parsed_url_ = nullptr;
  std::vector<std::string> lines_;
  curl_slist* slist_ = nullptr;
  // The header set and body kind the lines were written for.
  HttpHeader::Fields fields_;
  bool with_body_ = false;
  bool post_ = false;
  bool have_lines_ = false;
  bool plain_get_ = false;
  bool post_body_ = false;
  long noprogress_ = -1;
};

// The options every exchange shares: protocols, HTTP/2 over TLS,
// redirects, TLS verification, time-outs, proxies, the callbacks. `share`
// may be null.
void ConfigureEasy(CURL* e, const HttpClientOptions& options, const Proxies& proxies,
                   CURLSH* share);

// Why the client does not send to the request's URL, parsed as `u`, if it
// does not.
std::optional<HttpResult> RefusedURL(const HttpRequest& req, const Result<URL>& u);

// Whether both URLs name the same scheme, host (in any letter case) and
// port: libcurl's test before it lets credentials go along a redirect.
bool SameOrigin(std::string_view a, std::string_view b);

// Whether libcurl may follow this request's redirects itself: not for a
// POST or a request with a body, which its redirects would turn into a GET
// or strip of the body.
inline bool CurlFollows(const HttpRequest& req) { return req.Method != "POST" && !req.Body; }

// The next hop of a request that libcurl does not follow (CurlFollows is
// false), after the reply `r` of hop number `followed` pointed to
// `location`: absent when `r` stands as the outcome (no redirect, or `r`
// now carries the error of one that is not followed), else the request to
// send to `location` with the method and body kept.
std::optional<HttpRequest> NextHop(const HttpRequest& req, HttpResult& r, std::string location,
                                   int followed);

// The record of the hop from the reply `r` to `next`, for the chain that
// Chained puts in the outcome.
HttpRedirect Hop(const HttpResult& r, const HttpRequest& next, const Proxies& proxies);

// The outcome `r` of the request `req` as its caller sees it: the
// redirects followed before its last exchange (`before`) ahead of those
// libcurl followed in it, and the proxy of the first.
void Chained(HttpResult& r, const HttpRequest& req, std::vector<HttpRedirect> before,
             const Proxies& proxies);

}  // namespace varnolt::openapi::curl_detail
