// The shared pieces of a libcurl exchange (internal/curl_easy.hpp).
#include "varnolt/openapi/internal/curl_easy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/internal/http_rules.hpp"

namespace varnolt::openapi::curl_detail {

namespace {

using http_detail::ClientOwnedHeader;
using http_detail::TokenByte;
using http_detail::ValidHeaderValue;

// Bounds of the reply headers of one exchange, interim replies and
// redirects that libcurl follows included: far beyond what a service sends,
// short of letting one hold the client's memory or time. Debian's libcurl
// refuses more than 300 KB of heads in one transfer before these are
// reached; they hold for a libcurl without that bound.
constexpr std::size_t kMaxHeadBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxHeadLines = 100000;
// The largest body that a Content-Length makes room for at once.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

// "30 s", "1500 ms".
std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? Sprintf("%d s", d.count() / 1000) : Sprintf("%d ms", d.count());
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  std::size_t n = line.size();
  x->head_bytes += n;
  if (++x->head_lines > kMaxHeadLines) {
    return x->Fail(Sprintf("reply headers exceed the limit of %d lines", kMaxHeadLines));
  }
  if (x->head_bytes > kMaxHeadBytes) {
    return x->Fail(Sprintf("reply headers exceed the limit of %d bytes", kMaxHeadBytes));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply: after a redirect or an interim 1xx, the last one counts.
    if (x->have_status && x->resp.StatusCode / 100 == 3) {
      // libcurl followed the one before: the trace names the hop.
      if (!x->headers_done) x->EndHead();
      if (const std::string& to = x->resp.Header.Get("Location"); !to.empty()) {
        x->hops.emplace_back(x->resp.Status, to);
      }
    }
    x->resp.Header = HttpHeader();
    x->resp.Body.clear();
    x->headers_done = false;
    x->unsorted = false;
    x->body_started = false;
    x->length = kNoLength;
    auto sp = line.find(' ');
    x->resp.Proto.assign(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason =
        sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
    while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\t'))
      reason.remove_prefix(1);
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t'))
      reason.remove_suffix(1);
    int status = 0;
    for (char c : code) {
      if (!ascii::IsDigit(c) || status > 99999) return 0;  // not a status line: fail the exchange
      status = status * 10 + (c - '0');
    }
    x->resp.StatusCode = status;
    // HTTP/2 has no reason phrase: the standard one stands in.
    if (reason.empty()) reason = StatusText(status);
    x->resp.Status.assign(code);
    if (!reason.empty()) x->resp.Status.append(" ").append(reason);
    x->have_status = true;
    return n;
  }
  if (!x->have_status || x->headers_done) return n;  // trailers are not kept
  if (line.empty()) {
    x->EndHead();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string_view name = line.substr(0, colon);
  if (name.size() == 14 && ascii::EqualFold(name, "content-length")) {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) x->length = length;
  }
  // The field is written where it stays, without a text in between.
  HttpHeader::Fields& fields = x->resp.Header.Raw();
  if (fields.capacity() == 0) fields.reserve(8);
  HttpHeader::Field& field =
      fields.emplace_back(HttpHeader::Field{std::string(name), std::string(value)});
  CanonicalizeHeaderKey(field.name);
  if (fields.size() > 1 && fields[fields.size() - 2].name > field.name) x->unsorted = true;
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (!x->body_started) {
    // The body arrives in pieces; one allocation takes it whole, and a
    // length past the limit ends the exchange before it is read.
    x->body_started = true;
    if (x->length != kNoLength) {
      if (x->max_body != 0 && x->length > x->max_body) {
        return x->Fail(Sprintf("reply body of %d bytes exceeds the limit of %d bytes", x->length,
                               x->max_body));
      }
      if (x->length <= kMaxReserve) x->resp.Body.reserve(x->length);
    }
  }
  std::string& body = x->resp.Body;
  if (x->max_body != 0 && n > x->max_body - body.size()) {
    return x->Fail(Sprintf("reply body exceeds the limit of %d bytes", x->max_body));
  }
  if (x->max_body != 0 && body.size() + n > body.capacity()) {
    // Grown by doubling, but never past the limit: a string told to grow
    // by less than double doubles all the same, so the bounded room is
    // made in a fresh one.
    const std::size_t room = std::min(std::max(body.size() + n, 2 * body.capacity()), x->max_body);
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body = std::move(grown);
  }
  body.append(data, n);
  return n;
}

// The watch's clock: the steady clock's origin in steps of a few
// milliseconds. The progress callback runs some ten times an exchange, and
// the coarse clock costs a fraction of the precise one; the watch counts
// in seconds.
std::chrono::steady_clock::time_point WatchNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->IsDone()) return 1;
  if (x->stall.count() > 0 && x->connected) {
    // Header lines count as they come, the body and the request's own
    // body by libcurl's counters.
    const curl_off_t moved = dlnow + ulnow + static_cast<curl_off_t>(x->head_bytes);
    const auto now = WatchNow();
    if (moved != x->moved) {
      x->moved = moved;
      x->quiet_since = now;
    } else if (now - x->quiet_since >= x->stall) {
      x->failure = Sprintf("the service sent nothing for %s", DurationText(x->stall));
      x->failure_code = ErrorCode::kTimeout;
      return 1;
    }
    // Each byte resets the watch above, so a trickle would hold the
    // exchange for ever. Once the reply has started, the bytes moved since
    // the rate last met the floor must meet it again within the stall
    // time. The time a service takes to start its reply is not counted:
    // the watch above bounds it.
    if (x->min_speed != 0 && (dlnow > 0 || x->head_bytes > x->head_before)) {
      const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - x->brisk_since);
      if (x->brisk_moved < 0 || moved < x->brisk_moved ||
          static_cast<std::uint64_t>(moved - x->brisk_moved) * 1000 >=
              static_cast<std::uint64_t>(x->min_speed) * static_cast<std::uint64_t>(span.count())) {
        x->brisk_moved = moved;
        x->brisk_since = now;
      } else if (span >= x->stall) {
        x->failure = Sprintf("the service sent fewer than %d bytes/s for %s", x->min_speed,
                             DurationText(x->stall));
        x->failure_code = ErrorCode::kTimeout;
        return 1;
      }
    }
  }
  return 0;
}

// libcurl names the TLS version of a connection only in the words it
// writes of the handshake ("SSL connection using TLSv1.3 / cipher"), once
// for each new connection.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  constexpr std::string_view kLead = "SSL connection using ";
  std::string_view text(data, size);
  if (type != CURLINFO_TEXT || !text.starts_with(kLead)) return 0;
  text.remove_prefix(kLead.size());
  text = text.substr(0, text.find_first_of(" \r\n"));
  auto* x = static_cast<Exchange*>(user);
  // OpenSSL's name, "TLSv1.3", as people write it.
  if (text.starts_with("TLSv")) {
    x->tls_version = "TLS " + std::string(text.substr(4));
  } else {
    x->tls_version = text;
  }
  return 0;
}

// A connection is made or taken from the cache: the request goes out now.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->connected = true;
  x->moved = -1;
  x->head_before = x->head_bytes;
  x->brisk_moved = -1;
  return CURL_PREREQFUNC_OK;
}

// The kind of a failure libcurl reports: the service not reached, or the
// connection lost mid-way, or its own time-out (the connect limit).
ErrorCode CodeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return ErrorCode::kConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::kTimeout;
    default:
      return ErrorCode::kOther;
  }
}

}  // namespace

void InitCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

Error ExchangeError(const HttpRequest& req, const Error& cause) {
  return Error::Wrap(Sprintf("%s %q", req.Method, RedactURL(req.URL)), cause);
}

HttpResult Failed(const HttpRequest& req, const Error& cause) {
  return HttpResult{std::nullopt, ExchangeError(req, cause)};
}

// --- the easy handle ---------------------------------------------------------

CurlEasy::CurlEasy() : easy_(curl_easy_init()) {
  // The callbacks' record and libcurl's error text, at addresses the
  // handle is given once.
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &x_);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &x_);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &x_);
  // Also tells whether the request went out, which a retrying client
  // needs to know after a failure.
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, &x_);
  curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, &x_);
}

CurlEasy::~CurlEasy() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(slist_);
  curl_url_cleanup(parsed_url_);
}

void CurlEasy::SetErrorText(std::string_view text) {
  std::snprintf(errbuf_, CURL_ERROR_SIZE, "%.*s", static_cast<int>(text.size()), text.data());
}

std::optional<HttpResult> CurlEasy::Refused(const HttpRequest& req) {
  if (!url_.empty() && req.URL == url_) return std::nullopt;
  // What the pipeline builds is mostly a plain URL, its own text form.
  if (IsPlainURL(req.URL)) {
    SetURL(req.URL, req.URL);
    return std::nullopt;
  }
  auto u = ParseURL(req.URL);
  if (auto refused = RefusedURL(req, u)) return refused;
  SetURL(req.URL, u->String());
  return std::nullopt;
}

std::optional<Error> CurlEasy::PrepareHeaderLines(const HttpRequest& req) {
  const bool with_body = req.Body.has_value();
  const bool post = req.Method == "POST";
  // Requests in sequence mostly carry the same header set: the lines
  // written for the first of them (and checked then) stand.
  const bool same_header =
      have_lines_ && with_body_ == with_body && post_ == post &&
      std::equal(fields_.begin(), fields_.end(), req.Header.begin(), req.Header.end(),
                 [](const HttpHeader::Field& a, const HttpHeader::Field& b) {
                   return a.name == b.name && a.value == b.value;
                 });
  if (same_header) return std::nullopt;
  // The lines are written into this thread's scratch list, whose texts
  // keep their room from one request to the next.
  thread_local std::vector<std::string> scratch;
  std::size_t count = 0;
  auto next_line = [&]() -> std::string& {
    if (scratch.size() <= count) scratch.emplace_back();
    return scratch[count++];
  };
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, v] : req.Header) {
    has_accept = has_accept || name == "Accept";
    has_content_type = has_content_type || name == "Content-Type";
    bool bad_name = name.empty();
    for (unsigned char c : name) bad_name = bad_name || !TokenByte(c);
    if (bad_name) return Error(Sprintf("invalid header field name %q", name));
    if (ClientOwnedHeader(name)) continue;
    if (!ValidHeaderValue(v)) return Error(Sprintf("invalid header field value for %q", name));
    std::string& line = next_line();
    line.assign(name);
    // "Name;" is libcurl's way to send a header with an empty value.
    if (v.empty()) {
      line.push_back(';');
    } else {
      line.append(": ").append(v);
    }
  }
  // libcurl's own defaults that the request did not ask for.
  if (!has_accept) next_line().assign("Accept:");
  if (with_body && !has_content_type) next_line().assign("Content-Type:");
  // libcurl asks for "100-continue" only before a body it sends; every
  // line here costs each request a scan in libcurl.
  if (with_body || post) next_line().assign("Expect:");
  const auto written = scratch.begin() + static_cast<std::ptrdiff_t>(count);
  if (!std::equal(scratch.begin(), written, lines_.begin(), lines_.end())) {
    lines_.assign(scratch.begin(), written);
    curl_slist_free_all(slist_);
    slist_ = nullptr;
    for (const auto& l : lines_) slist_ = curl_slist_append(slist_, l.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, slist_);
  }
  fields_.assign(req.Header.begin(), req.Header.end());
  with_body_ = with_body;
  post_ = post;
  have_lines_ = true;
  return std::nullopt;
}

void CurlEasy::PrepareExchange(const HttpRequest& req, std::size_t max_body,
                               std::chrono::milliseconds stall, std::size_t min_speed) {
  x_ = Exchange();
  x_.ctx = &req.Ctx;
  x_.max_body = max_body;
  x_.stall = stall;
  x_.min_speed = min_speed;
  errbuf_[0] = '\0';
  // What changes from one request to the next (the URL was set by
  // Refused); the rest was set when the handle was made.
  // The progress callback watches for cancellation and stalls.
  const bool watched = req.Ctx.Done().stop_possible() || stall.count() > 0;
  if (long noprogress = watched ? 0L : 1L; noprogress_ != noprogress) {
    noprogress_ = noprogress;
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, noprogress);
  }
}

void CurlEasy::SetURL(const std::string& text, const std::string& shown) {
  url_ = text;
  // What goes to libcurl is the URL's text form, as the request's path
  // and query were built and checked here; libcurl reads it once for every
  // exchange to it (given the text, it would parse it afresh for each
  // transfer, about a fifth of a small exchange's cost), with the path as
  // it is: by its own rules "/pins/.." would go out as "/". Given the parts
  // one by one instead, this libcurl writes their escapes in lower case. A
  // URL it does not take (a host it refuses) goes to it as text, so that
  // the transfer fails as it would have.
  if (parsed_url_ == nullptr) parsed_url_ = curl_url();
  if (parsed_url_ != nullptr &&
      curl_url_set(parsed_url_, CURLUPART_URL, shown.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK) {
    curl_easy_setopt(easy_, CURLOPT_CURLU, parsed_url_);
    return;
  }
  curl_easy_setopt(easy_, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_URL, shown.c_str());
}

void CurlEasy::SetMethodAndBody(const HttpRequest& req, bool follow) {
  const bool plain_get = req.Method == "GET" && !req.Body;
  if (plain_get && plain_get_) return;
  const bool post_body = req.Method == "POST" && req.Body && !follow;
  if (post_body && post_body_) {
    // A POST after a POST: only the body is new.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req.Body->data());
    return;
  }
  // Back to a plain GET first, then the method's own options.
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (plain_get) {
    // as set
  } else if (req.Method == "HEAD" && !req.Body) {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    if (req.Body || req.Method == "POST") {
      std::size_t size = req.Body ? req.Body->size() : 0;
      const char* data = req.Body ? req.Body->data() : "";
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, data);
    }
    if (req.Method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  plain_get_ = plain_get;
  post_body_ = post_body;
}

HttpResult CurlEasy::ReadOutcome(const HttpRequest& req, RunEnd end, std::string* location,
                                 const Proxies& proxies) {
  // A reply whose head came whole goes beside the error.
  auto failed = [&](const Error& cause, bool with_reply) {
    HttpResult r = Failed(req, cause);
    if (with_reply) r.response = std::move(x_.resp);
    return r;
  };
  HttpResult out = [&]() -> HttpResult {
    if (!x_.failure.empty()) {
      return failed(Error(std::move(x_.failure), x_.failure_code),
                    x_.have_status && x_.headers_done);
    }
    if (end.cancelled || end.rc == CURLE_ABORTED_BY_CALLBACK) {
      if (auto err = req.Ctx.Err()) return failed(*err, x_.headers_done);
    }
    if (end.rc != CURLE_OK) {
      // libcurl's own words may quote the URL or a proxy setting whole.
      std::string text = errbuf_[0] != '\0' ? proxies.Masked(errbuf_, req.URL)
                                            : std::string(curl_easy_strerror(end.rc));
      long tunnel = 0;
      if (curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK &&
          tunnel == 407) {
        return failed(Error::WithCause(std::move(text), ErrProxyAuthentication()), false);
      }
      return failed(Error(std::move(text), CodeOf(end.rc)), x_.have_status && x_.headers_done);
    }
    if (!x_.have_status) return Failed(req, Error("no reply", ErrorCode::kConnection));
    if (!x_.headers_done) x_.EndHead();
    if (location != nullptr && x_.resp.StatusCode / 100 == 3) {
      // A place that does not parse is taken as it is, for the next hop to
      // refuse in its own words.
      if (const std::string& to = x_.resp.Header.Get("Location"); !to.empty()) {
        auto next = ResolveReference(req.URL, to);
        location->assign(next ? next->String() : to);
      }
    }
    return HttpResult{std::move(x_.resp), std::nullopt};
  }();
  out.Sent = x_.connected;
  out.TLSVersion = std::move(x_.tls_version);
  if (!x_.hops.empty()) {
    // Each Location is read against the place before it, as libcurl
    // followed it; one that does not parse is shown as sent.
    auto at = ParseURL(req.URL);
    for (auto& [status, to] : x_.hops) {
      std::string where = std::move(to);
      if (auto next = ParseURL(where); next && at) {
        at = ResolveReference(*at, *next);
        where = at->String();
      }
      std::string proxy = proxies.For(where);
      out.Redirects.push_back(HttpRedirect{std::move(status), RedactURL(where), std::move(proxy)});
    }
  }
  return out;
}

// --- proxies -----------------------------------------------------------------

namespace {

// The password of a URL or a proxy setting, whatever its shape ("http://",
// "http:/", "http//" or no scheme at all): between the first ":" and the
// last "@" of the part that holds the first "@", from the "/" before it
// (or the start) to the "/", "?" or "#" after it. Empty when there is
// none.
std::string_view PasswordOf(std::string_view text) {
  const std::size_t first_at = text.find('@');
  if (first_at == std::string_view::npos) return {};
  const std::size_t slash = text.rfind('/', first_at);
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t end = std::min(text.find_first_of("/?#", first_at), text.size());
  const std::string_view part = text.substr(start, end - start);
  const std::size_t colon = part.find(':');
  const std::size_t last_at = part.rfind('@');
  if (colon == std::string_view::npos || colon > last_at) return {};
  return part.substr(colon + 1, last_at - colon - 1);
}

void MaskPassword(std::string& text, std::string_view password) {
  if (password.empty()) return;
  const std::string secret = Sprintf(":%s@", password);
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 7)) {
    text.replace(at, secret.size(), ":xxxxx@");
  }
}

// Whether `host` is within `bits` of the address `network`: both IPv4 or
// both IPv6; all of them when `bits` is 0.
bool WithinNetwork(const std::string& host, const std::string& network, unsigned bits, bool ipv6) {
  std::array<unsigned char, 16> a{}, b{};
  const int family = ipv6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, host.c_str(), a.data()) != 1 ||
      inet_pton(family, network.c_str(), b.data()) != 1) {
    return false;
  }
  const unsigned width = ipv6 ? 128 : 32;
  if (bits == 0) bits = width;
  if (bits > width) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80U >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// libcurl's test of a host against a no-proxy list: "*" matches every
// host; a name matches an entry equal to it or to one of its domains
// (leading and trailing dots aside, any letter case); an address matches
// an entry that is that address or a network of it ("127.0.0.0/8").
bool NoProxyMatch(std::string_view url, std::string_view list) {
  if (list == "*") return true;
  // The host as libcurl matches it: without user information, port and
  // the brackets of an IPv6 address.
  auto u = ParseURL(url);
  if (!u) return false;
  const bool ipv6 = u->Host.starts_with('[');
  const std::string name = u->Hostname();
  std::string_view host = name;
  if (host.empty()) return false;
  in_addr v4{};
  const bool address = ipv6 || inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
  if (!address && host.ends_with('.')) host.remove_suffix(1);
  while (!list.empty()) {
    const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
    std::string_view token = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    if (token.empty()) continue;
    if (address) {
      std::string network(token);
      unsigned bits = 0;
      if (const std::size_t slash = network.find('/'); slash != std::string::npos) {
        std::from_chars(network.data() + slash + 1, network.data() + network.size(), bits);
        network.resize(slash);
      }
      if (WithinNetwork(std::string(host), network, bits, ipv6)) return true;
      continue;
    }
    if (token.ends_with('.')) token.remove_suffix(1);
    if (token.starts_with('.')) token.remove_prefix(1);
    if (token.empty() || token.size() > host.size()) continue;
    const std::string_view tail = host.substr(host.size() - token.size());
    if (ascii::EqualFold(tail, token) &&
        (tail.size() == host.size() || host[host.size() - token.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

Proxies Proxies::FromEnvironment() {
  Proxies p;
  // libcurl takes a variable that is set but empty for one that is not set.
  auto get = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
  };
  // Every variable libcurl may read: their passwords stay out of messages.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* v = get(name); v != nullptr) {
      if (std::string_view pw = PasswordOf(v); !pw.empty()) p.passwords_.emplace_back(pw);
    }
  }
  auto masked = [&p](const char* v) {
    std::string shown = v == nullptr ? std::string() : std::string(v);
    for (const auto& pw : p.passwords_) MaskPassword(shown, pw);
    return shown;
  };
  // libcurl's choice for a scheme: its own variable (for http only in
  // lower case, which a CGI program's HTTP_PROXY cannot set), else
  // all_proxy or ALL_PROXY.
  const char* all = get("all_proxy") != nullptr ? get("all_proxy") : get("ALL_PROXY");
  const char* http = get("http_proxy") != nullptr ? get("http_proxy") : all;
  const char* https = get("https_proxy") != nullptr   ? get("https_proxy")
                      : get("HTTPS_PROXY") != nullptr ? get("HTTPS_PROXY")
                                                      : all;
  p.http_ = masked(http);
  p.https_ = masked(https);
  // libcurl matches the host against the no-proxy list on every transfer
  // (some 1,500 instructions for the loopback entries alone), and "*" ends
  // the match at once. Where the environment names no proxy for either
  // scheme, no host is proxied whatever the list says, so the cheap one
  // stands in. Loopback addresses are never proxied, whatever the
  // environment says.
  if (p.http_.empty() && p.https_.empty()) return p;
  p.no_proxy_ = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = get(name); v != nullptr) {
      if (std::string_view(v) == "*") {
        p.no_proxy_ = "*";
      } else {
        p.no_proxy_.append(",").append(v);
      }
      break;
    }
  }
  return p;
}

std::string Proxies::For(std::string_view url) const {
  if (http_.empty() && https_.empty()) return {};
  const std::string& proxy = url.starts_with("https:") ? https_ : http_;
  if (proxy.empty() || NoProxyMatch(url, no_proxy_)) return {};
  return proxy;
}

std::string Proxies::Masked(std::string text, std::string_view url) const {
  for (const auto& pw : passwords_) MaskPassword(text, pw);
  MaskPassword(text, PasswordOf(url));
  return text;
}

std::optional<HttpResult> RefusedURL(const HttpRequest& req, const Result<URL>& u) {
  if (!u) return HttpResult{std::nullopt, u.error()};
  switch (HttpURLFaultOf(*u)) {
    case HttpURLFault::kNotHttp:
      return Failed(req, Error(Sprintf("unsupported protocol scheme %q", u->Scheme)));
    case HttpURLFault::kNoHost:
      return Failed(req, Error("no Host in request URL"));
    case HttpURLFault::kNone:
      break;
  }
  return std::nullopt;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto origin = [](std::string_view text) -> std::optional<std::string> {
    auto u = ParseURL(text);
    if (!u) return std::nullopt;
    std::string port = u->Port();
    if (port.empty()) port = u->Scheme == "https" ? "443" : "80";
    return u->Scheme + "://" + ascii::ToLower(u->Hostname()) + ":" + port;
  };
  auto from = origin(a);
  return from && from == origin(b);
}

void ConfigureEasy(CURL* e, const HttpClientOptions& options, const Proxies& proxies,
                   CURLSH* share) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(options.ConnectTimeout.count(), 0)));
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.NoProxy().c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A cancelled name lookup must not hold the caller until it finishes.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  // A listing's page of some 300 KB then comes in five reads instead of
  // twenty, each of which takes the socket's lock from the sender.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (options.TLSVersion) {
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  }
}

std::optional<HttpRequest> NextHop(const HttpRequest& req, HttpResult& r, std::string location,
                                   int followed) {
  if (r.error || location.empty()) return std::nullopt;
  const HttpResponse& resp = *r.response;
  if (resp.StatusCode == 301 || resp.StatusCode == 302 || resp.StatusCode == 303) {
    r.error = ExchangeError(
        req, Error(Sprintf("the service answered %s and moved to %q; a %s is not followed "
                           "there, only a 307 or 308 keeps the method",
                           resp.Status, RedactURL(location), req.Method)));
    return std::nullopt;
  }
  if (resp.StatusCode != 307 && resp.StatusCode != 308) return std::nullopt;
  if (followed == kMaxRedirects) {
    r.error = ExchangeError(req, Error(Sprintf("Maximum (%d) redirects followed", kMaxRedirects)));
    return std::nullopt;
  }
  HttpRequest hop = req;
  hop.URL = std::move(location);
  if (!SameOrigin(req.URL, hop.URL)) {
    hop.Header.Del("Authorization");
    hop.Header.Del("Cookie");
  }
  return hop;
}

HttpRedirect Hop(const HttpResult& r, const HttpRequest& next, const Proxies& proxies) {
  return HttpRedirect{r.response ? r.response->Status : std::string(), RedactURL(next.URL),
                      proxies.For(next.URL)};
}

void Chained(HttpResult& r, const HttpRequest& req, std::vector<HttpRedirect> before,
             const Proxies& proxies) {
  if (!before.empty()) {
    before.insert(before.end(), std::make_move_iterator(r.Redirects.begin()),
                  std::make_move_iterator(r.Redirects.end()));
    r.Redirects = std::move(before);
  }
  r.Proxy = proxies.For(req.URL);
}

}  // namespace varnolt::openapi::curl_detail
