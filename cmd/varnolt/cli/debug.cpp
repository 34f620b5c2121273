/*
 * Writes debug output to stderr, at a level taken from the global options or else the environment.
 * A note is a single line, while a trace is a callback that turns one finished HTTP exchange into
 * a block of lines: request, redirects, then reply or its absence, then error. Both pass their
 * text through Printable and Masked before writing it.
 */
#include "cmd/varnolt/cli/debug.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "varnolt/base/format.hpp"

namespace varnolt::cli {

namespace {

enum class level { off, headers, bodies };

// Matching is exact and case-sensitive, and any other word, such as "1", means headers.
level levelOf(std::string_view text) {
  if (text == "body" || text == "bodies") return level::bodies;
  if (text.empty() || text == "0" || text == "false" || text == "off") return level::off;
  return level::headers;
}

// The most of a body shown; a body past it is cut, with its size said.
constexpr std::size_t kShownBody = 1 << 20;

void appendBody(std::string& out, std::string_view prefix, std::string_view body) {
  std::string_view shown = body.substr(0, kShownBody);
  while (!shown.empty()) {
    // Without a newline left, find gives npos and the line runs to the end. For "a\nb" the first
    // pass removes 2 bytes and the second 1, where end + 1 would overrun.
    const std::size_t end = std::min(shown.find('\n'), shown.size());
    out.append(prefix).append(Printable(shown.substr(0, end))).push_back('\n');
    shown.remove_prefix(std::min(end + 1, shown.size()));
  }
  if (body.size() > kShownBody) {
    out.append(prefix).append(Sprintf("(%d more bytes)", body.size() - kShownBody)).push_back('\n');
  }
}

// The environment is read only when g.debug gives off, so "headers" there wins over
// VARNOLT_DEBUG=body.
level levelOf(const Global& g) {
  level l = levelOf(g.debug);
  if (l == level::off) {
    const char* env = std::getenv("VARNOLT_DEBUG");
    if (env != nullptr) l = levelOf(env);
  }
  return l;
}

}  // namespace

void DebugNote(const Global& g, std::string_view text) {
  if (levelOf(g) == level::off) return;
  std::string out = "varnolt: debug: ";
  out.append(Printable(Masked(text))).push_back('\n');
  FlushOut();
  std::fwrite(out.data(), 1, out.size(), stderr);
}

HttpTraceFunc DebugTrace(const Global& g) {
  const level l = levelOf(g);
  if (l == level::off) return {};
  const bool bodies = l == level::bodies;
  // Captures the flag by value, as the callback outlives this call; the level stays as it was
  // then.
  return [bodies](const HttpTrace& t) {
    std::string out;
    auto line = [&](std::string_view prefix, std::string_view text) {
      out.append("varnolt: debug: ").append(prefix).append(Printable(text)).push_back('\n');
    };
    auto via = [](const std::string& proxy) {
      return proxy.empty() ? std::string() : " via proxy " + proxy;
    };
    line("", Sprintf("%s %s%s", t.Method, t.URL, via(t.Proxy)));
    for (const auto& [name, value] : t.RequestHeader) line("> ", name + ": " + value);
    line("> ", Sprintf("(body: %d bytes)", t.RequestBodySize));
    if (bodies && !t.RequestBody.empty()) appendBody(out, "varnolt: debug: > ", t.RequestBody);
    for (const auto& hop : t.Redirects) {
      line("< ", Sprintf("redirected (%s) to %s%s", hop.Status, hop.URL, via(hop.Proxy)));
    }
    // Took counts microseconds: 1500 shows as 1.5 ms.
    const double ms = static_cast<double>(t.Took.count()) / 1000.0;
    if (t.StatusCode != 0) {
      line("< ", Sprintf("%s %d in %.1f ms", t.Proto, t.StatusCode, ms));
      for (const auto& [name, value] : t.ResponseHeader) line("< ", name + ": " + value);
      line("< ", Sprintf("(body: %d bytes)", t.ResponseBodySize));
      if (bodies && !t.ResponseBody.empty()) {
        appendBody(out, "varnolt: debug: < ", t.ResponseBody);
      }
    } else {
      line("< ", Sprintf("no reply after %.1f ms", ms));
    }
    if (!t.Error.empty()) line("! ", t.Error);
    // Masking the assembled block once covers URLs, headers, bodies and the error alike.
    out = Masked(out);
    FlushOut();
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
}

}  // namespace varnolt::cli
