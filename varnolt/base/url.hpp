// URLs and query strings: a URL split into its parts and joined again, a
// reference resolved against a URL, the escapes of path segments and query
// components, query parameters, and the password of a URL kept out of
// errors and logs. The transport reads its URLs and redirects here only;
// libcurl is handed the text form written here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"

namespace varnolt {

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
  // The port's digits after the host; empty when there are none.
  std::string Port() const;
  // String() with the password of the user information, if any, shown as
  // "xxxxx": the form for errors and logs.
  std::string Redacted() const;
};

// Parses an absolute or relative URL ("parse <url>: <why>" on failure, the
// URL redacted).
[[nodiscard]] Result<URL> ParseURL(std::string_view text);
// Where the reference `ref` (a Location header's URL, say) points when it
// is read against `base`, by RFC 3986's resolution (section 5.2): what it
// leaves out comes from `base`, and the path's "." and ".." segments are
// taken out.
URL ResolveReference(const URL& base, const URL& ref);
// The same on texts; the error is ParseURL's for whichever does not parse.
[[nodiscard]] Result<URL> ResolveReference(std::string_view base, std::string_view ref);
// The scheme that the text starts with, as written ("HTTP" of
// "HTTP://h/"): a letter, then letters, digits, "+", "-" or ".", up to a
// ":". Empty when the text starts with none, as a plain file path does.
std::string_view URLScheme(std::string_view text);
// Whether `url` is a plain http(s) URL (a host of letters, digits, "." and
// "-", optional port, path of bytes that need no escaping, no query or
// fragment) that ParseURL and String would give back unchanged, and an
// http URL with a host by HttpURLFaultOf.
bool IsPlainURL(std::string_view url);

// What keeps a parsed URL from being an http or https URL with a host (a
// host name, not only a port), the one rule for a service URL and for a
// request the client sends; each caller words the fault its own way.
enum class HttpURLFault { kNone, kNotHttp, kNoHost };
HttpURLFault HttpURLFaultOf(const URL& u);

// The password in a URL's text as written there, escapes and all; for any
// text, parsable or not, so that errors about a malformed URL keep it out
// too. The authority starts after the first "://" (or a leading "//") and
// ends at the first "/", "?" or "#"; the password is what lies between the
// first ":" and the last "@" in it. None when there is no such ":".
std::optional<std::string_view> URLPassword(std::string_view text);
// The text with URLPassword replaced by "xxxxx", user name kept; other
// text comes back unchanged.
std::string RedactURL(std::string_view text);

// Query parameters: name to values in order. Encode sorts by name.
using Values = std::map<std::string, std::vector<std::string>>;

// A query component: letters, digits and "-_.~" stay, space becomes "+",
// every other byte "%XX".
std::string QueryEscape(std::string_view s);
// One path segment: letters, digits, "-._~" and ":@&=+$" stay, every other
// byte (also "/", ";", ",", "?" and space) becomes "%XX".
std::string PathEscape(std::string_view s);
// The same, appended to `out`.
void AppendPathEscaped(std::string& out, std::string_view s);
// The "%XX" escapes of `s` decoded, "+" kept; `invalid URL escape "%zz"`
// at the first escape that is not two hexadecimal digits.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);
// A query component's escapes decoded, "+" read as a blank, and a bad
// escape kept as written: for a server that checks each parameter's value
// itself, so that a bad escape is refused there rather than the parameter
// dropped (which would widen a listing unnoticed).
std::string QueryUnescapeLenient(std::string_view s);
// "k=v&k2=v2" with keys in ascending byte order, values in their order.
std::string EncodeQuery(const Values& values);
// The pairs of a raw query; pairs with bad escapes or a ";" are dropped.
Values ParseQuery(std::string_view raw);

}  // namespace varnolt
