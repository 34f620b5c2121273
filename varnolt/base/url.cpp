/*
 * Splits URL text into parts, joins parts into text, resolves references against a base, and
 * escapes or decodes paths and queries. ParseURL checks the path's escapes but stores path and
 * query as written, so String and RequestURI escape raw path bytes and leave "%" alone.
 * ResolveReference works on parsed URLs and takes from the base what the reference lacks.
 * IsPlainURL judges a text without building a URL. Parse errors quote their input through
 * RedactURL, which finds the password in the raw text because no parsed URL exists at that point.
 */
#include "varnolt/base/url.hpp"

#include <algorithm>
#include <array>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"

namespace varnolt {

namespace {

// Byte classes as one table: every request runs its URL through them.
enum ByteClass : unsigned char {
  // Each class is one bit, so an entry can hold several: a letter has all three (7), '@' has kPath
  // and kSegment (6), '/' has kPath alone (2).
  kAlnum = 1,
  kPath = 2,     // may stand unescaped in a path (PathByteOK)
  kSegment = 4,  // stays unescaped in one path segment (PathEscape)
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  auto mark = [&](std::string_view bytes, unsigned char cls) {
    for (char c : bytes) t[static_cast<unsigned char>(c)] |= cls;
  };
  for (int c = 0; c < 256; ++c) {
    if (ascii::IsLetter(static_cast<char>(c)) || ascii::IsDigit(static_cast<char>(c))) {
      t[c] |= kAlnum | kPath | kSegment;
    }
  }
  mark("-._~!$&'()*+,;=:@/%", kPath);
  // '/' and '%' are missing here although a path may hold them: within one segment they are data
  // and must become %2F and %25, or they would read as a separator and an escape.
  mark("-._~:@&=+$", kSegment);
  return t;
}();

// The parameter is unsigned because it indexes the table; a byte such as 0xc3 in a signed char
// would be a negative index.
bool IsAlnum(unsigned char c) { return (kByteClass[c] & kAlnum) != 0; }

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  ascii::AppendHexByte(out, c, ascii::kUpperHex);
}

// Bytes that may stand unescaped in a path: unreserved, sub-delims, ":@/",
// and "%" (escapes were checked when the URL was parsed).
bool PathByteOK(unsigned char c) { return (kByteClass[c] & kPath) != 0; }

// Whether `s` holds a "%" escape at `i`: "%" and two hexadecimal digits.
bool EscapeAt(std::string_view s, std::size_t i) {
  // Both digits must lie inside `s`: for "%4" and i = 0 the test 2 < 2 fails before anything is
  // read. Callers have already seen the "%" at `i`.
  return i + 2 < s.size() && ascii::IsHexDigit(s[i + 1]) && ascii::IsHexDigit(s[i + 2]);
}

// `s` with its escapes decoded into `out`; the position of the first bad
// escape, or npos. With `keep_bad`, a bad escape is kept as written and the
// decoding goes on.
std::size_t Unescape(std::string_view s, bool plus_is_space, std::string& out,
                     bool keep_bad = false) {
  out.reserve(s.size());
  std::size_t first_bad = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (!EscapeAt(s, i)) {
        // `out` then holds just the part decoded so far, so callers must check the result before
        // they use it.
        if (!keep_bad) return i;
        if (first_bad == std::string_view::npos) first_bad = i;
        out.push_back(c);
        // Only the "%" is consumed, and the bytes behind it are read again as ordinary input:
        // "%4%41" gives "%4A".
        continue;
      }
      out.push_back(static_cast<char>(ascii::HexValue(s[i + 1]) * 16 + ascii::HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return first_bad;
}

// The first bad "%" escape in `s`, or npos.
std::size_t BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!EscapeAt(s, i)) return i;
    i += 2;
  }
  return std::string_view::npos;
}

// ParseURL calls this once userinfo, path, query and fragment are cut off, so '@', '/', '?' and
// '#' are not accepted. Brackets and ':' are, for IPv6 addresses and ports.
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

// The path with the bytes that cannot stand in one escaped.
void AppendPath(std::string& out, std::string_view path) {
  // As "%" passes, an existing %20 stays as it is while a raw space becomes %20; applying this
  // twice changes nothing more.
  for (unsigned char c : path) {
    if (PathByteOK(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
}

// The path without its "." and ".." segments, as RFC 3986 section 5.2.4
// takes them out: ".." goes up one segment, never above the root.
std::string RemoveDotSegments(std::string_view in) {
  // Segments move from the front of `in` to `out`, each with its leading slash. For /a/b/../c,
  // `out` grows to /a/b; then "/../c" shrinks to "/c" and /b is dropped; the result is /a/c.
  std::string out;
  out.reserve(in.size());
  auto drop_last = [&out] {
    const std::size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Two bytes go in both cases: "./x" becomes "x", and "/./x" becomes "/x", whose slash opens
      // the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to step over the segment's own slash; from 0, "/b/c" would give an
      // empty segment and the loop would never advance. The minimum turns npos into the rest of
      // the text.
      const std::size_t end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// A reference's query with the bytes that cannot stand in one escaped: a
// Location header may carry them raw, and the request line must not.
std::string QueryOf(const URL& ref) {
  std::string out;
  for (unsigned char c : ref.RawQuery) {
    // "%" is not in this set, so escapes already present are not escaped again: "a b%20" becomes
    // "a%20b%20".
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') {
      AppendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// --- URLs -------------------------------------------------------------------

std::string_view URLScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (ascii::IsLetter(c)) continue;
    if (i > 0 && (ascii::IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return text.substr(0, i);
    break;
  }
  return {};
}

std::optional<std::string_view> URLPassword(std::string_view text) {
  std::size_t start = std::string_view::npos;
  if (text.starts_with("//")) {
    start = 2;
  } else if (auto sep = text.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  }
  if (start == std::string_view::npos) return std::nullopt;
  // Without a delimiter the count is npos - start, which substr cuts down to the end of the text.
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  // The last '@' ends the userinfo and the first ':' starts the password, so "//u:p@q@h" yields
  // "p@q". A missing colon is npos and so lies beyond `at`, as does the colon of a port.
  if (at == std::string_view::npos || colon > at) return std::nullopt;
  return authority.substr(colon + 1, at - colon - 1);
}

std::string RedactURL(std::string_view text) {
  const auto password = URLPassword(text);
  if (!password) return std::string(text);
  const std::size_t at = static_cast<std::size_t>(password->data() - text.data());
  std::string out(text.substr(0, at));
  out.append("xxxxx").append(text.substr(at + password->size()));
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
  if (rest.starts_with(':')) return fail("missing protocol scheme");
  if (const std::string_view scheme = URLScheme(rest); !scheme.empty()) {
    // Lower case is what HttpURLFaultOf relies on when it compares schemes exactly.
    u.Scheme = ascii::ToLower(scheme);
    rest.remove_prefix(scheme.size() + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = rest.substr(q + 1);
    // Remembers a '?' with nothing behind it, so that String writes "/a?" back and not "/a".
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  // A scheme without a slash behind it makes the rest opaque: it is kept whole, with Path left
  // empty and no escape check.
  if (!u.Scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.Opaque = rest;
    return u;
  }
  if (u.Scheme.empty() && !rest.starts_with("//")) {
    auto colon = rest.find(':');
    // "1a:b" ends here, as its digit keeps it from having a scheme; "./1a:b" passes because the
    // slash comes first. A missing slash is npos and counts as behind the colon.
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
      // Colons inside the brackets belong to the address, so the port of "[::1]:80" is sought
      // behind the ']'; without brackets the last colon counts.
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':') {
        return fail(Sprintf("invalid port %q after host", port));
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    if (!port.empty()) {
      // `port` still begins with its colon, and a colon with no digits, as in "h:", is accepted.
      for (char c : port.substr(1)) {
        if (!ascii::IsDigit(c)) return fail(Sprintf("invalid port %q after host", port));
      }
    }
    // Brackets and port stay in Host; Hostname and Port separate them when asked.
    u.Host = authority;
  }
  if (auto bad = BadEscape(rest); bad != std::string_view::npos) {
    return fail(Sprintf("invalid URL escape %q", rest.substr(bad, 3)));
  }
  u.Path = rest;
  return u;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.Scheme.empty()) {
    t = ref;
    if (t.Opaque.empty()) t.Path = RemoveDotSegments(ref.Path);
    t.RawQuery = QueryOf(ref);
    return t;
  }
  t.Scheme = base.Scheme;
  // A lone "?" counts as a query too and so displaces the base's.
  const bool ref_query = !ref.RawQuery.empty() || ref.ForceQuery;
  if (ref.HasAuthority) {
    t.HasAuthority = true;
    t.User = ref.User;
    t.HasUser = ref.HasUser;
    t.Host = ref.Host;
    t.Path = RemoveDotSegments(ref.Path);
  } else {
    t.HasAuthority = base.HasAuthority;
    t.User = base.User;
    t.HasUser = base.HasUser;
    t.Host = base.Host;
    if (ref.Path.empty()) {
      t.Opaque = base.Opaque;
      t.Path = base.Path;
      if (!ref_query) {
        t.RawQuery = base.RawQuery;
        t.ForceQuery = base.ForceQuery;
      }
    } else if (ref.Path.starts_with('/')) {
      t.Path = RemoveDotSegments(ref.Path);
    } else {
      // The reference replaces the base path's last segment.
      std::string merged;
      if (base.HasAuthority && base.Path.empty()) {
        merged = "/";
      } else if (const std::size_t slash = base.Path.rfind('/'); slash != std::string::npos) {
        merged = base.Path.substr(0, slash + 1);
      }
      merged.append(ref.Path);
      t.Path = RemoveDotSegments(merged);
    }
  }
  if (ref_query) {
    t.RawQuery = QueryOf(ref);
    t.ForceQuery = ref.ForceQuery;
  }
  t.Fragment = ref.Fragment;
  return t;
}

Result<URL> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = ParseURL(base);
  if (!b) return Fail(b.error());
  auto r = ParseURL(ref);
  if (!r) return Fail(r.error());
  return ResolveReference(*b, *r);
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
  // A host, not only a port.
  if (authority.empty() || authority[0] == ':') return false;
  // Without a colon this is npos and each byte falls under the host rule. The colon itself matches
  // neither branch, and a second one, as in "h:8:0", fails as a non-digit.
  std::size_t colon = authority.find(':');
  for (std::size_t i = 0; i < authority.size(); ++i) {
    unsigned char c = authority[i];
    if (i > colon) {
      if (!ascii::IsDigit(static_cast<char>(c))) return false;
    } else if (i < colon && !IsAlnum(c) && c != '.' && c != '-') {
      return false;
    }
  }
  // One pass over the path, escapes checked as BadEscape does.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = path[i];
    if (!PathByteOK(c)) return false;
    if (c == '%' && !EscapeAt(path, i)) return false;
  }
  return true;
}

HttpURLFault HttpURLFaultOf(const URL& u) {
  if (u.Scheme != "http" && u.Scheme != "https") return HttpURLFault::kNotHttp;
  // Hostname leaves the port out, so a Host of ":80" counts as no host.
  if (u.Hostname().empty()) return HttpURLFault::kNoHost;
  return HttpURLFault::kNone;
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
    // Parts may have been set by hand: host "h" and path "a" would otherwise run together as "ha".
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out.push_back('/');
    AppendPath(out, Path);
  }
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  if (!Fragment.empty()) out.append("#").append(Fragment);
  return out;
}

std::string URL::Redacted() const {
  const std::size_t colon = HasUser ? User.find(':') : std::string::npos;
  if (colon == std::string::npos) return String();
  // The replacement is made in a copy, so this URL keeps its password.
  URL shown = *this;
  shown.User.replace(colon + 1, std::string::npos, "xxxxx");
  return shown.String();
}

std::string URL::RequestURI() const {
  std::string out;
  if (!Opaque.empty()) {
    out = Opaque;
  } else {
    AppendPath(out, Path);
  }
  if (out.empty()) out = "/";
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    // For "[::1]:80" the ']' is at 4, so three characters from 1 are taken: "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  std::size_t colon = std::string_view::npos;
  if (h.starts_with('[')) {
    if (const std::size_t close = h.find(']');
        close != std::string_view::npos && close + 1 < h.size())
      colon = close + 1;
  } else {
    colon = h.rfind(':');
  }
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

// --- escapes and queries ----------------------------------------------------

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    // Bytes that structure a query are escaped as well, so a key or value cannot end its pair
    // early: "a b&c" becomes "a+b%26c".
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
  std::string out;
  AppendPathEscaped(out, s);
  return out;
}

void AppendPathEscaped(std::string& out, std::string_view s) {
  // Counts the leading bytes that need no escape, which are then appended in one go. For "ab/c" it
  // stops at 2 and the loop below adds "%2Fc".
  std::size_t keep = 0;
  while (keep < s.size() && (kByteClass[static_cast<unsigned char>(s[keep])] & kSegment) != 0)
    ++keep;
  // Request ids nearly always need no escape at all.
  out.append(s.substr(0, keep));
  if (keep == s.size()) return;
  out.reserve(out.size() + (s.size() - keep) + 8);
  for (unsigned char c : s.substr(keep)) {
    if ((kByteClass[c] & kSegment) != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
}

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  // '+' is an ordinary byte in a path, so "a+b%20c" decodes to "a+b c".
  if (auto bad = Unescape(s, false, out); bad != std::string_view::npos) {
    return Fail(Sprintf("invalid URL escape %q", s.substr(bad, 3)));
  }
  return out;
}

std::string QueryUnescapeLenient(std::string_view s) {
  // A broken escape stays in the text and the rest is still decoded: "50%+x" gives "50% x".
  std::string out;
  (void)Unescape(s, true, out, true);
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : list) {
      // Even an empty key with an empty value writes "=", so `out` is empty only before the first
      // pair.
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
    // Removes the pair and its '&'. The last pair has none: for "a=1" the sum is 4 with 3 bytes
    // left, hence the minimum.
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key;
    std::string value;
    // A bad escape drops the pair and parsing goes on: "a=1&b=%zz&c" keeps a with "1" and c with
    // an empty value.
    if (Unescape(pair.substr(0, eq), true, key) != std::string_view::npos) continue;
    if (Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true,
                 value) != std::string_view::npos) {
      continue;
    }
    out[std::move(key)].push_back(std::move(value));
  }
  return out;
}

}  // namespace varnolt
