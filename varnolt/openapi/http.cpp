#include "varnolt/openapi/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "varnolt/base/format.hpp"

namespace varnolt::openapi {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Byte classes as one table: every request runs its URL and header names
// through them.
enum ByteClass : unsigned char {
  kAlnum = 1,
  kPath = 2,     // may stand unescaped in a path (PathByteOK)
  kToken = 4,    // may stand in a header name (TokenByte)
  kSegment = 8,  // stays unescaped in one path segment (PathEscape)
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  auto mark = [&](std::string_view bytes, unsigned char cls) {
    for (char c : bytes) t[static_cast<unsigned char>(c)] |= cls;
  };
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      t[c] |= kAlnum | kPath | kToken | kSegment;
    }
  }
  mark("-._~!$&'()*+,;=:@/%", kPath);
  mark("!#$%&'*+-.^_`|~", kToken);
  mark("-._~:@&=+$", kSegment);
  return t;
}();

bool IsAlnum(unsigned char c) { return (kByteClass[c] & kAlnum) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

// Bytes that may stand unescaped in a path: unreserved, sub-delims, ":@/",
// and "%" (escapes were checked when the URL was parsed).
bool PathByteOK(unsigned char c) { return (kByteClass[c] & kPath) != 0; }

// Header names are tokens (RFC 9110).
bool TokenByte(unsigned char c) { return (kByteClass[c] & kToken) != 0; }

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first bad "%" escape in `s`, or npos.
std::size_t BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return i;
    i += 2;
  }
  return std::string_view::npos;
}

bool HostByteOK(unsigned char c) {
  if (IsAlnum(c) || c >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- URLs -------------------------------------------------------------------

std::string RedactURL(std::string_view text) {
  // The authority starts after "scheme://" or a leading "//" and ends where
  // ParseURL ends it, at the first "/", "?" or "#"; the user information is
  // what comes before its last "@".
  std::size_t start = std::string_view::npos;
  if (text.starts_with("//")) {
    start = 2;
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = text[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
      if (c == ':' && i > 0 && text.substr(i + 1).starts_with("//")) start = i + 3;
      break;
    }
  }
  if (start == std::string_view::npos) return std::string(text);
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out.append("xxxxx").append(text.substr(start + at));
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(Sprintf("parse %q: %s", RedactURL(text), why));
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.Fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        u.Scheme.push_back(static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = rest.substr(q + 1);
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!u.Scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.Opaque = rest;
    return u;
  }
  if (u.Scheme.empty() && !rest.starts_with("//")) {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    u.HasAuthority = true;
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = authority.substr(0, at);
      u.HasUser = true;
      authority = authority.substr(at + 1);
    }
    for (unsigned char c : authority) {
      if (!HostByteOK(c)) {
        return fail(
            Sprintf("invalid character %q in host name", std::string(1, static_cast<char>(c))));
      }
    }
    std::string_view port;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':') {
        return fail(Sprintf("invalid port %q after host", port));
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return fail(Sprintf("invalid port %q after host", port));
      }
    }
    u.Host = authority;
  }
  if (auto bad = BadEscape(rest); bad != std::string_view::npos) {
    return fail(Sprintf("invalid URL escape %q", rest.substr(bad, 3)));
  }
  u.Path = rest;
  return u;
}

bool IsPlainURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty()) return false;
  std::size_t colon = authority.find(':');
  for (std::size_t i = 0; i < authority.size(); ++i) {
    unsigned char c = authority[i];
    if (i > colon) {
      if (c < '0' || c > '9') return false;
    } else if (i < colon && !IsAlnum(c) && c != '.' && c != '-') {
      return false;
    }
  }
  // One pass over the path, escapes checked as BadEscape does.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = path[i];
    if (!PathByteOK(c)) return false;
    if (c == '%' &&
        (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0)) {
      return false;
    }
  }
  return true;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out.append(Scheme).push_back(':');
  if (!Opaque.empty()) {
    out.append(Opaque);
  } else {
    if (HasAuthority || !Host.empty() || HasUser) {
      out.append("//");
      if (HasUser) out.append(User).push_back('@');
      out.append(Host);
    }
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out.push_back('/');
    for (unsigned char c : Path) {
      if (PathByteOK(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        AppendEscaped(out, c);
      }
    }
  }
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  if (!Fragment.empty()) out.append("#").append(Fragment);
  return out;
}

std::string URL::Redacted() const {
  const std::size_t colon = HasUser ? User.find(':') : std::string::npos;
  if (colon == std::string::npos) return String();
  URL shown = *this;
  shown.User.replace(colon + 1, std::string::npos, "xxxxx");
  return shown.String();
}

std::string URL::RequestURI() const {
  std::string out;
  if (!Opaque.empty()) {
    out = Opaque;
  } else {
    for (unsigned char c : Path) {
      if (PathByteOK(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        AppendEscaped(out, c);
      }
    }
  }
  if (out.empty()) out = "/";
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::size_t keep = 0;
  while (keep < s.size() && (kByteClass[static_cast<unsigned char>(s[keep])] & kSegment) != 0)
    ++keep;
  // Request ids nearly always need no escape at all.
  if (keep == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, keep));
  for (unsigned char c : s.substr(keep)) {
    if ((kByteClass[c] & kSegment) != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out.append(k).push_back('=');
      out.append(QueryEscape(v));
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

// --- headers ----------------------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!TokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

namespace {

// Whether CanonicalHeaderKey would return `name` unchanged.
bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (unsigned char c : name) {
    if (!TokenByte(c)) return true;  // such names are kept as they are
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

// Names are nearly always canonical already: those need no new text.
class CanonicalName {
 public:
  explicit CanonicalName(std::string_view name) : view_(name) {
    if (!IsCanonical(name)) {
      storage_ = CanonicalHeaderKey(name);
      view_ = storage_;
    }
  }
  CanonicalName(const CanonicalName&) = delete;
  CanonicalName& operator=(const CanonicalName&) = delete;
  operator std::string_view() const noexcept { return view_; }

 private:
  std::string storage_;
  std::string_view view_;
};

HttpHeader::Fields::const_iterator HttpHeader::LowerBound(std::string_view canonical) const {
  // A handful of fields is walked; a service may send thousands.
  if (fields_.size() > 16) {
    return std::partition_point(fields_.begin(), fields_.end(), [&](const Field& f) {
      return std::string_view(f.name) < canonical;
    });
  }
  auto it = fields_.begin();
  while (it != fields_.end() && std::string_view(it->name) < canonical) ++it;
  return it;
}

void HttpHeader::Set(std::string_view name, std::string value) {
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  if (fields_.capacity() == 0) fields_.reserve(8);
  auto first = fields_.begin() + (LowerBound(key) - fields_.cbegin());
  auto last = first;
  while (last != fields_.end() && last->name == key) ++last;
  if (first != last) {
    first->value = std::move(value);
    fields_.erase(first + 1, last);
    return;
  }
  fields_.emplace(first, std::string(key), std::move(value));
}

void HttpHeader::Add(std::string_view name, std::string value) {
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  if (fields_.capacity() == 0) fields_.reserve(8);
  // Fields mostly come in name order (servers that keep them sorted): then
  // the new one goes last.
  if (fields_.empty() || std::string_view(fields_.back().name) <= key) {
    fields_.emplace_back(std::string(key), std::move(value));
    return;
  }
  auto at = fields_.begin() + (LowerBound(key) - fields_.cbegin());
  while (at != fields_.end() && at->name == key) ++at;
  fields_.emplace(at, std::string(key), std::move(value));
}

void HttpHeader::Del(std::string_view name) {
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  std::erase_if(fields_, [&](const Field& f) { return f.name == key; });
}

const std::string& HttpHeader::Get(std::string_view name) const {
  static const std::string empty;
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  auto it = LowerBound(key);
  return it != fields_.end() && it->name == key ? it->value : empty;
}

std::vector<std::string> HttpHeader::Values(std::string_view name) const {
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  std::vector<std::string> out;
  for (auto it = LowerBound(key); it != fields_.end() && it->name == key; ++it)
    out.push_back(it->value);
  return out;
}

bool HttpHeader::Has(std::string_view name) const {
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  auto it = LowerBound(key);
  return it != fields_.end() && it->name == key;
}

// --- status texts and wire forms --------------------------------------------

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

// Headers that the client writes itself rather than from the header set.
bool ClientOwnedHeader(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding";
}

void AppendHeaderLines(std::string& out, const HttpHeader& header, bool skip_owned) {
  for (const auto& [name, value] : header) {
    if (skip_owned && (ClientOwnedHeader(name) || name == "User-Agent")) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
}

}  // namespace

Result<std::string> DumpRequestOut(const HttpRequest& req) {
  auto u = ParseURL(req.URL);
  if (!u) return Fail(u.error());
  std::string out;
  out.append(req.Method).push_back(' ');
  out.append(u->RequestURI()).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(u->Host).append("\r\n");
  if (const auto& ua = req.Header.Get("User-Agent"); !ua.empty()) {
    out.append("User-Agent: ").append(ua).append("\r\n");
  }
  if (req.Body)
    out.append("Content-Length: ").append(std::to_string(req.Body->size())).append("\r\n");
  AppendHeaderLines(out, req.Header, true);
  out.append("\r\n");
  if (req.Body) out.append(*req.Body);
  return out;
}

Result<std::string> DumpResponse(const HttpResponse& resp) {
  std::string out;
  out.append(resp.Proto.empty() ? "HTTP/1.1" : resp.Proto).push_back(' ');
  out.append(resp.Status).append("\r\n");
  AppendHeaderLines(out, resp.Header, false);
  out.append("\r\n").append(resp.Body);
  return out;
}

// --- the libcurl client -----------------------------------------------------

namespace {

// libcurl's global state is set up once, before the first handle, and never
// torn down: handles may be in use until the process ends.
void InitCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Bounds of the reply headers of one exchange, interim replies and
// redirects that libcurl follows included: far beyond what a service sends,
// short of letting one hold the client's memory or time. Debian's libcurl
// refuses more than 300 KB of heads in one transfer before these are
// reached; they hold for a libcurl without that bound.
constexpr std::size_t kMaxHeadBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxHeadLines = 100000;
// The largest body that a Content-Length makes room for at once.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;
constexpr std::size_t kNoLength = static_cast<std::size_t>(-1);
constexpr int kMaxRedirects = 10;

// "30 s", "1500 ms".
std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? Sprintf("%d s", d.count() / 1000) : Sprintf("%d ms", d.count());
}

// What one exchange collects from libcurl's callbacks.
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
  // The stall watch starts once a connection is there to send on; the
  // bytes moved so far and since when that count has stood.
  bool connected = false;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point quiet_since;
  // Why a callback ended the exchange; empty when none did.
  std::string failure;

  // Ends the exchange from a data callback.
  std::size_t Fail(std::string why) {
    failure = std::move(why);
    return 0;
  }
  void EndHead() {
    if (unsorted) {
      std::stable_sort(
          resp.Header.Raw().begin(), resp.Header.Raw().end(),
          [](const HttpHeader::Field& a, const HttpHeader::Field& b) { return a.name < b.name; });
      unsorted = false;
    }
    headers_done = true;
  }
};

// `a` equals `lower` (lower case) without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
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
      if (c < '0' || c > '9' || status > 99999) return 0;  // not a status line: fail the exchange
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
  if (name.size() == 14 && EqualFold(name, "content-length")) {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) x->length = length;
  }
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  HttpHeader::Fields& fields = x->resp.Header.Raw();
  if (fields.capacity() == 0) fields.reserve(8);
  if (!fields.empty() && std::string_view(fields.back().name) > key) x->unsorted = true;
  fields.push_back(HttpHeader::Field{std::string(key), std::string(value)});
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
  if (x->max_body != 0 && n > x->max_body - x->resp.Body.size()) {
    return x->Fail(Sprintf("reply body exceeds the limit of %d bytes", x->max_body));
  }
  x->resp.Body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->IsDone()) return 1;
  if (x->stall.count() > 0 && x->connected) {
    // Header lines count as they come, the body and the request's own
    // body by libcurl's counters.
    const curl_off_t moved = dlnow + ulnow + static_cast<curl_off_t>(x->head_bytes);
    const auto now = std::chrono::steady_clock::now();
    if (moved != x->moved) {
      x->moved = moved;
      x->quiet_since = now;
    } else if (now - x->quiet_since >= x->stall) {
      x->failure = Sprintf("the service sent nothing for %s", DurationText(x->stall));
      return 1;
    }
  }
  return 0;
}

// A connection is made or taken from the cache: the request goes out now.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->connected = true;
  x->moved = -1;
  return CURL_PREREQFUNC_OK;
}

// The proxies come from the environment as libcurl reads it; loopback
// addresses are never proxied, whatever the environment says.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      if (std::string_view(v) == "*") return "*";
      list.append(",").append(v);
      break;
    }
  }
  return list;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options = {})
      : no_proxy_(NoProxyList()), options_(std::move(options)) {
    InitCurlOnce();
    share_ = curl_share_init();
    // DNS answers and TLS sessions are shared by every handle; connections
    // stay with their handle's own multi, which libcurl does not let
    // threads share.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlClient() override {
    for (Handle* h : idle_) Destroy(h);
    curl_share_cleanup(share_);
  }

  HttpResult Do(const HttpRequest& req) override;

  void CloseIdleConnections() override {
    std::vector<Handle*> idle;
    {
      std::lock_guard guard(pool_mu_);
      idle.swap(idle_);
    }
    for (Handle* h : idle) Destroy(h);
  }

 private:
  // One exchange. With `location`, redirects are not followed: the place a
  // 3xx reply points to is stored there.
  HttpResult Send(const HttpRequest& req, std::string* location);

  // One easy handle in its own multi handle. The multi keeps the
  // connection cache, and lets the exchange wait in curl_multi_poll, which
  // a cancellation interrupts with curl_multi_wakeup from any thread.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // The callbacks' record and libcurl's error text, at addresses the
    // handle was given once.
    Exchange x;
    char errbuf[CURL_ERROR_SIZE];
    // What the handle was last set to: sequential requests that are alike
    // set nothing again.
    std::string url;
    std::vector<std::string> lines;
    curl_slist* slist = nullptr;
    // The header set and body kind the lines were written for.
    HttpHeader::Fields fields;
    bool with_body = false;
    bool post = false;
    bool have_lines = false;
    bool plain_get = false;
    long noprogress = -1;
  };

  // Idle handles kept for reuse; the most recently used comes back first,
  // so sequential requests find their kept-alive connection.
  static constexpr std::size_t kMaxIdle = 32;

  Handle* Acquire() {
    {
      std::lock_guard guard(pool_mu_);
      if (!idle_.empty()) {
        Handle* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    auto* h = new Handle();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    Configure(h->easy);
    curl_easy_setopt(h->easy, CURLOPT_ERRORBUFFER, h->errbuf);
    curl_easy_setopt(h->easy, CURLOPT_HEADERDATA, &h->x);
    curl_easy_setopt(h->easy, CURLOPT_WRITEDATA, &h->x);
    curl_easy_setopt(h->easy, CURLOPT_XFERINFODATA, &h->x);
    // Also tells whether the request went out, which a retrying client
    // needs to know after a failure.
    curl_easy_setopt(h->easy, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(h->easy, CURLOPT_PREREQDATA, &h->x);
    return h;
  }

  // The options every exchange shares.
  void Configure(CURL* e) const {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.CAFile.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(options_.ConnectTimeout.count(), 0)));
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A cancelled name lookup must not hold the caller until it finishes.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  }

  void Release(Handle* h) {
    {
      std::lock_guard guard(pool_mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    Destroy(h);
  }

  static void Destroy(Handle* h) {
    curl_easy_cleanup(h->easy);
    curl_multi_cleanup(h->multi);
    curl_slist_free_all(h->slist);
    delete h;
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->share_mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->share_mu_[Slot(data)].unlock();
  }
  static std::size_t Slot(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kSlots ? i : 0;
  }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  const std::string no_proxy_;
  const HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kSlots> share_mu_;
  std::mutex pool_mu_;
  std::vector<Handle*> idle_;
};

// "http://" or "https://" followed by a host.
bool PlainHttpURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  return !rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#' && rest[0] != ':';
}

Error ExchangeError(const HttpRequest& req, const Error& cause) {
  return Error::Wrap(Sprintf("%s %q", req.Method, RedactURL(req.URL)), cause);
}

// Whether both URLs name the same scheme, host (in any letter case) and
// port: libcurl's test before it lets credentials go along a redirect.
bool SameOrigin(std::string_view a, std::string_view b) {
  auto origin = [](std::string_view text) -> std::optional<std::string> {
    auto u = ParseURL(text);
    if (!u) return std::nullopt;
    std::string_view host = u->Host;
    std::string_view port;
    if (host.starts_with('[')) {
      if (auto close = host.find(']'); close != std::string_view::npos && close + 1 < host.size())
        port = host.substr(close + 2);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
    }
    if (port.empty()) port = u->Scheme == "https" ? "443" : "80";
    std::string out = u->Scheme + "://";
    for (char c : u->Hostname())
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    out.append(":").append(port);
    return out;
  };
  auto from = origin(a);
  return from && from == origin(b);
}

HttpResult CurlClient::Do(const HttpRequest& req) {
  // libcurl's redirects turn a POST into a GET on 301, 302 and 303, and a
  // request with a body loses it: such requests are followed here, and only
  // where method and body stay as they are.
  if (req.Method != "POST" && !req.Body) return Send(req, nullptr);
  std::string location;
  HttpResult r = Send(req, &location);
  std::optional<HttpRequest> hop;
  for (int followed = 0; !r.error && !location.empty(); ++followed) {
    const HttpResponse& resp = *r.response;
    if (resp.StatusCode == 301 || resp.StatusCode == 302 || resp.StatusCode == 303) {
      r.error = ExchangeError(
          req, Error(Sprintf("the service answered %s and moved to %q; a %s is not followed "
                             "there, only a 307 or 308 keeps the method",
                             resp.Status, RedactURL(location), req.Method)));
      break;
    }
    if (resp.StatusCode != 307 && resp.StatusCode != 308) break;
    if (followed == kMaxRedirects) {
      r.error =
          ExchangeError(req, Error(Sprintf("Maximum (%d) redirects followed", kMaxRedirects)));
      break;
    }
    if (!hop) hop = req;
    hop->URL = std::move(location);
    location.clear();
    hop->Header = req.Header;
    if (!SameOrigin(req.URL, hop->URL)) {
      hop->Header.Del("Authorization");
      hop->Header.Del("Cookie");
    }
    r = Send(*hop, &location);
  }
  return r;
}

HttpResult CurlClient::Send(const HttpRequest& req, std::string* location) {
  auto fail = [&](const Error& cause) {
    return HttpResult{std::nullopt, ExchangeError(req, cause)};
  };
  if (auto err = req.Ctx.Err()) return fail(*err);

  // URLs that the pipeline built pass the quick test; anything else is
  // parsed for a precise complaint.
  if (!PlainHttpURL(req.URL)) {
    auto u = ParseURL(req.URL);
    if (!u) return HttpResult{std::nullopt, u.error()};
    if (u->Scheme != "http" && u->Scheme != "https") {
      return fail(Error(Sprintf("unsupported protocol scheme %q", u->Scheme)));
    }
    if (u->Host.empty()) return fail(Error("no Host in request URL"));
  }

  const bool with_body = req.Body.has_value();
  const bool post = req.Method == "POST";
  Handle* h = Acquire();
  auto refuse = [&](const Error& cause) {
    Release(h);
    return fail(cause);
  };
  // Requests in sequence mostly carry the same header set: the lines
  // written for the first of them (and checked then) stand.
  const bool same_header =
      h->have_lines && h->with_body == with_body && h->post == post &&
      std::equal(h->fields.begin(), h->fields.end(), req.Header.begin(), req.Header.end(),
                 [](const HttpHeader::Field& a, const HttpHeader::Field& b) {
                   return a.name == b.name && a.value == b.value;
                 });
  if (!same_header) {
    // Header lines as libcurl takes them. Values with line breaks would
    // split the request, so they are refused, as are names that are not
    // tokens. They are written into this thread's scratch list, whose texts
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
      if (bad_name) return refuse(Error(Sprintf("invalid header field name %q", name)));
      if (ClientOwnedHeader(name)) continue;
      if (!ValidHeaderValue(v))
        return refuse(Error(Sprintf("invalid header field value for %q", name)));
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
    if (!std::equal(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count),
                    h->lines.begin(), h->lines.end())) {
      h->lines.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
      curl_slist_free_all(h->slist);
      h->slist = nullptr;
      for (const auto& l : h->lines) h->slist = curl_slist_append(h->slist, l.c_str());
      curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, h->slist);
    }
    h->fields.assign(req.Header.begin(), req.Header.end());
    h->with_body = with_body;
    h->post = post;
    h->have_lines = true;
  }

  CURL* e = h->easy;
  Exchange& x = h->x;
  x = Exchange();
  x.ctx = &req.Ctx;
  x.max_body = options_.MaxBodySize;
  x.stall = options_.StallTimeout;
  char* errbuf = h->errbuf;
  errbuf[0] = '\0';
  // What changes from one request to the next; the rest was set when the
  // handle was made.
  if (h->url != req.URL) {
    h->url = req.URL;
    curl_easy_setopt(e, CURLOPT_URL, h->url.c_str());
  }
  const bool cancellable = req.Ctx.Done().stop_possible();
  // The progress callback watches for cancellation and stalls.
  const bool watched = cancellable || x.stall.count() > 0;
  if (long noprogress = watched ? 0L : 1L; h->noprogress != noprogress) {
    h->noprogress = noprogress;
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, noprogress);
  }
  const bool plain_get = req.Method == "GET" && !req.Body;
  if (!plain_get || !h->plain_get) {
    // Back to a plain GET first, then the method's own options.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, location != nullptr ? 0L : 1L);
    if (plain_get) {
      // as set
    } else if (req.Method == "HEAD" && !req.Body) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req.Body || req.Method == "POST") {
        std::size_t size = req.Body ? req.Body->size() : 0;
        const char* data = req.Body ? req.Body->data() : "";
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
      }
      if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    h->plain_get = plain_get;
  }

  CancelRegistration wake;
  if (cancellable) {
    CURLM* m = h->multi;
    wake = req.Ctx.OnCancel([m] { curl_multi_wakeup(m); });
  }

  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  curl_multi_add_handle(h->multi, e);
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h->multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
      }
      break;
    }
    if (req.Ctx.IsDone()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(h->multi, nullptr, 0, 1000, nullptr);
    if (req.Ctx.IsDone()) {
      cancelled = true;
      break;
    }
  }
  // Removing a handle in the middle of an exchange aborts it and closes
  // its connection; after a complete one the connection stays cached.
  curl_multi_remove_handle(h->multi, e);
  wake = {};

  HttpResult out = [&]() -> HttpResult {
    if (!x.failure.empty()) {
      HttpResult r{std::nullopt, ExchangeError(req, Error(std::move(x.failure)))};
      if (x.have_status && x.headers_done) r.response = std::move(x.resp);
      return r;
    }
    if (cancelled || rc == CURLE_ABORTED_BY_CALLBACK) {
      if (auto err = req.Ctx.Err()) {
        HttpResult r{std::nullopt, ExchangeError(req, *err)};
        if (x.headers_done) r.response = std::move(x.resp);
        return r;
      }
    }
    if (rc != CURLE_OK) {
      std::string text =
          errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      HttpResult r{std::nullopt, ExchangeError(req, Error(std::move(text)))};
      if (x.have_status && x.headers_done) r.response = std::move(x.resp);
      return r;
    }
    if (!x.have_status) return fail(Error("no reply"));
    if (!x.headers_done) x.EndHead();
    if (location != nullptr && x.resp.StatusCode / 100 == 3) {
      char* next = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
        location->assign(next);
      }
    }
    return HttpResult{std::move(x.resp), std::nullopt};
  }();
  out.Sent = x.connected;
  // The body buffer must outlive the handle's use of it; the next request
  // that is not a plain GET sets its own. The handle's record is read by
  // now, so another exchange may have it.
  Release(h);
  return out;
}

}  // namespace

std::shared_ptr<HttpClient> DefaultHttpClient() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<CurlClient>();
  return client;
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace varnolt::openapi
