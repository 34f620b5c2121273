#include "varnolt/base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/internal/json_lex.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/base/utf8.hpp"

namespace varnolt::json {
namespace {

constexpr const auto& kHex = ascii::kLowerHex;

// ASCII bytes that go into a JSON string as they are.
constexpr std::array<bool, 256> kSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Whether none of the eight bytes at `p` needs escaping or UTF-8 checks:
// the common case, tested a word at a time.
inline bool ChunkSafe(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t bad = ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh) |
                            has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) |
                            has_zero(x ^ (kOnes * '<')) | has_zero(x ^ (kOnes * '>')) |
                            has_zero(x ^ (kOnes * '&'));
  return bad == 0;
}

void AppendUnicodeEscape(std::string& out, unsigned v) {
  const char esc[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(esc, 6);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Written through a raw pointer into room for the worst case (every byte
  // six bytes long), then cut to size: one capacity check per string.
  const std::size_t old = out.size();
  std::size_t safe = 0;  // the leading bytes that go out as they are
  while (safe + 8 <= n && ChunkSafe(p + safe)) safe += 8;
  while (safe < n && kSafe[p[safe]]) ++safe;
  if (safe == n) {  // the common case: nothing to escape
    // (The size passed to the callback may exceed the one asked for in
    // libstdc++ 12: it is not used.)
    out.resize_and_overwrite(old + n + 2, [&](char* buf, std::size_t) {
      buf[old] = '"';
      std::memcpy(buf + old + 1, s.data(), n);
      buf[old + n + 1] = '"';
      return old + n + 2;
    });
    return;
  }
  out.resize_and_overwrite(old + 6 * n + 2, [&](char* buf, std::size_t) {
    char* d = buf + old;
    *d++ = '"';
    std::size_t start = 0;  // first byte not yet copied
    std::size_t i = safe;
    auto flush = [&] {
      std::memcpy(d, s.data() + start, i - start);
      d += i - start;
    };
    auto escape = [&](unsigned v) {
      const char esc[6] = {
          '\\',         'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
          kHex[v & 0xF]};
      std::memcpy(d, esc, 6);
      d += 6;
    };
    while (i < n) {
      while (i + 8 <= n && ChunkSafe(p + i)) i += 8;
      if (i >= n) break;
      const unsigned char c = p[i];
      if (kSafe[c]) {
        ++i;
        continue;
      }
      if (c < 0x80) {
        flush();
        char short_form = 0;
        switch (c) {
          case '"':
            short_form = '"';
            break;
          case '\\':
            short_form = '\\';
            break;
          case '\n':
            short_form = 'n';
            break;
          case '\r':
            short_form = 'r';
            break;
          case '\t':
            short_form = 't';
            break;
          default:  // other control characters and < > &
            break;
        }
        if (short_form != 0) {
          *d++ = '\\';
          *d++ = short_form;
        } else {
          escape(c);
        }
        start = ++i;
        continue;
      }
      const utf8::DecodedRune r = utf8::Decode(s.substr(i));
      if (r.size == 0) {
        flush();
        escape(0xFFFD);
        start = ++i;
        continue;
      }
      if (r.rune == 0x2028 || r.rune == 0x2029) {
        flush();
        escape(r.rune);
        i += r.size;
        start = i;
        continue;
      }
      i += r.size;
    }
    flush();
    *d++ = '"';
    return static_cast<std::size_t>(d - buf);
  });
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

Result<void> AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return Fail("json: unsupported value: not a finite number");
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
  return {};
}

void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& s : list) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, s);
  }
  out.push_back(']');
}

void AppendStringList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (list) {
    AppendStringList(out, *list);
  } else {
    AppendNull(out);
  }
}

void AppendStringMap(std::string& out, const std::map<std::string, std::string>& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, k);
    out.push_back(':');
    AppendString(out, v);
  }
  out.push_back('}');
}

void AppendStringMap(std::string& out,
                     const std::optional<std::map<std::string, std::string>>& map) {
  if (map) {
    AppendStringMap(out, *map);
  } else {
    AppendNull(out);
  }
}

// --- Writer ------------------------------------------------------------------

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  if (nonempty_ & bit) out_.push_back(',');
  nonempty_ |= bit;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  if (depth_ == 64) throw Panic("json.Writer: nesting deeper than 64");
  ++depth_;
  nonempty_ &= ~(std::uint64_t{1} << (depth_ - 1));
  out_.push_back('{');
  return *this;
}

Writer& Writer::EndObject() {
  --depth_;
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  if (depth_ == 64) throw Panic("json.Writer: nesting deeper than 64");
  ++depth_;
  nonempty_ &= ~(std::uint64_t{1} << (depth_ - 1));
  out_.push_back('[');
  return *this;
}

Writer& Writer::EndArray() {
  --depth_;
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  AppendBool(out_, v);
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  AppendNull(out_);
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

// --- scanning, compacting, indenting -------------------------------------------

namespace {

enum class Tok { kOpenObject, kCloseObject, kOpenArray, kCloseArray, kColon, kComma, kAtom };

using internal::IsSpace;

// The end of the string that starts at s[i] == '"', or npos.
std::size_t ScanString(std::string_view s, std::size_t i) {
  const char* end = internal::StringEnd(s.data() + i, s.data() + s.size());
  return end == nullptr ? std::string_view::npos : static_cast<std::size_t>(end - s.data());
}

std::size_t ScanNumber(std::string_view s, std::size_t i) {
  bool integer = true;
  const char* end = internal::NumberEnd(s.data() + i, s.data() + s.size(), integer);
  return end == nullptr ? std::string_view::npos : static_cast<std::size_t>(end - s.data());
}

struct ScanError {
  std::size_t offset;
  const char* what;
};

// Walks one JSON value, handing each token to `emit(Tok, text)`; whitespace
// is skipped. Returns the offset just past the value, or the error.
template <class Emit>
std::expected<std::size_t, ScanError> Scan(std::string_view s, Emit&& emit) {
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose };
  std::vector<char> stack;  // open containers: '{' or '['
  Want want = Want::kValue;
  std::size_t i = 0;
  auto error = [&](const char* what) { return std::unexpected(ScanError{i, what}); };
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) return error("unexpected end of JSON input");
    const char c = s[i];
    switch (want) {
      case Want::kValue:
      case Want::kValueOrClose: {
        if (c == ']' && want == Want::kValueOrClose) {
          break;  // handled with the other closers below
        }
        if (c == '{' || c == '[') {
          if (stack.size() >= kMaxDepth) return error("exceeded max depth");
          stack.push_back(c);
          emit(c == '{' ? Tok::kOpenObject : Tok::kOpenArray, s.substr(i, 1));
          ++i;
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          continue;
        }
        std::size_t end = std::string_view::npos;
        if (c == '"') {
          end = ScanString(s, i);
          if (end == std::string_view::npos) return error("invalid string");
        } else if (c == '-' || ascii::IsDigit(c)) {
          end = ScanNumber(s, i);
          if (end == std::string_view::npos) return error("invalid number");
        } else {
          const std::string_view lit = internal::LiteralAt(s.data() + i, s.data() + s.size());
          if (lit.empty()) return error("invalid character looking for a value");
          end = i + lit.size();
        }
        emit(Tok::kAtom, s.substr(i, end - i));
        i = end;
        if (stack.empty()) return i;
        want = Want::kCommaOrClose;
        continue;
      }
      case Want::kKey:
      case Want::kKeyOrClose: {
        if (c == '}' && want == Want::kKeyOrClose) break;
        if (c != '"') return error("invalid character looking for an object key");
        const std::size_t end = ScanString(s, i);
        if (end == std::string_view::npos) return error("invalid string");
        emit(Tok::kAtom, s.substr(i, end - i));
        i = end;
        want = Want::kColon;
        continue;
      }
      case Want::kColon:
        if (c != ':') return error("invalid character after an object key");
        emit(Tok::kColon, s.substr(i, 1));
        ++i;
        want = Want::kValue;
        continue;
      case Want::kCommaOrClose:
        if (c == ',') {
          emit(Tok::kComma, s.substr(i, 1));
          ++i;
          want = stack.back() == '{' ? Want::kKey : Want::kValue;
          continue;
        }
        break;
    }
    // A closing bracket or brace is all that is left.
    const char open = stack.empty() ? 0 : stack.back();
    if ((c == '}' && open == '{') || (c == ']' && open == '[')) {
      stack.pop_back();
      emit(c == '}' ? Tok::kCloseObject : Tok::kCloseArray, s.substr(i, 1));
      ++i;
      if (stack.empty()) return i;
      want = Want::kCommaOrClose;
      continue;
    }
    return error("invalid character");
  }
}

Error ScanFailure(std::string_view what, const ScanError& e) {
  std::string text = "json: ";
  text += e.what;
  text += " at offset ";
  AppendUint(text, e.offset);
  if (!what.empty()) {
    text += " (";
    text += what;
    text += ")";
  }
  return Error(std::move(text));
}

// After the value only whitespace may follow.
bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// Copies a string token, escaping < > & U+2028 U+2029 as the writer does.
void AppendHTMLSafe(std::string& out, std::string_view tok) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < tok.size(); ++i) {
    const char c = tok[i];
    if (c == '<' || c == '>' || c == '&') {
      out.append(tok.data() + start, i - start);
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
      start = i + 1;
    } else if (c == '\xE2' && i + 2 < tok.size() && tok[i + 1] == '\x80' &&
               (tok[i + 2] == '\xA8' || tok[i + 2] == '\xA9')) {
      out.append(tok.data() + start, i - start);
      AppendUnicodeEscape(out, tok[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
      start = i + 1;
    }
  }
  out.append(tok.data() + start, tok.size() - start);
}

}  // namespace

bool Valid(std::string_view text) {
  auto end = Scan(text, [](Tok, std::string_view) {});
  return end && OnlySpace(text.substr(*end));
}

Result<std::string> Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto end = Scan(text, [&](Tok t, std::string_view tok) {
    if (t == Tok::kAtom) {
      AppendHTMLSafe(out, tok);
    } else {
      out += tok;
    }
  });
  if (!end) return Fail(ScanFailure("", end.error()));
  if (!OnlySpace(text.substr(*end))) {
    return Fail(ScanFailure("", ScanError{*end, "invalid character after top-level value"}));
  }
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix,
                           std::string_view indent) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t depth = 0;
  bool need_indent = false;  // just after an opener: indent unless it closes at once
  auto newline = [&] {
    out.push_back('\n');
    out += prefix;
    for (std::size_t d = 0; d < depth; ++d) out += indent;
  };
  auto end = Scan(text, [&](Tok t, std::string_view tok) {
    const bool closer = t == Tok::kCloseObject || t == Tok::kCloseArray;
    if (need_indent && !closer) {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (t) {
      case Tok::kOpenObject:
      case Tok::kOpenArray:
        need_indent = true;
        out += tok;
        break;
      case Tok::kComma:
        out += tok;
        newline();
        break;
      case Tok::kColon:
        out += ": ";
        break;
      case Tok::kCloseObject:
      case Tok::kCloseArray:
        if (need_indent) {
          need_indent = false;  // an empty container stays on one line
        } else {
          --depth;
          newline();
        }
        out += tok;
        break;
      case Tok::kAtom:
        out += tok;
        break;
    }
  });
  if (!end) return Fail(ScanFailure("", end.error()));
  const std::string_view rest = text.substr(*end);
  if (!OnlySpace(rest)) {
    return Fail(ScanFailure("", ScanError{*end, "invalid character after top-level value"}));
  }
  out += rest;
  return out;
}

}  // namespace varnolt::json
