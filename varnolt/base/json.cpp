/*
 * Produces JSON text, and checks or lays out JSON text that already exists. On the producing side,
 * the free Append functions add to a string the caller owns, and AppendString does the escaping
 * for them and for Writer, which works out commas from a depth count and one bit per open level.
 * On the other side, Valid, Compact and Indent run internal::Walk over the text with a handler
 * struct that ignores, copies or lays out the tokens it is given. Writer relies on its caller for
 * a sensible order of calls, while the walk reports malformed text as an error with an offset.
 */
#include "varnolt/base/internal/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/internal/json_grammar.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/base/stop.hpp"

namespace varnolt::json {
namespace {

constexpr const auto& kHex = ascii::kLowerHex;

// ASCII bytes that go into a JSON string as they are.
constexpr std::array<bool, 256> kSafe = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false so that they reach the UTF-8 decoder. ChunkSafe must agree with
  // this table, since AppendString uses both on the same bytes.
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
  // A zero byte borrows in the subtraction and so gets its high bit: '"' is 0x22, the XOR makes it
  // 0x00, minus 0x01 is 0xFF, and the masks leave 0x80. The borrow may also mark the byte above a
  // hit, so the result tells whether there is a match, not where.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The first term finds bytes below 0x20 by the same borrow, the second those from 0x80 up.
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

// `s` must not point into `out`, whose buffer may move when it is resized.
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
    // The scan goes on where the safe prefix ended, but `start` is still 0, so the first flush
    // copies that prefix too.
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
      // The chunk loop can stop exactly at n, where p[i] would lie past the text.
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
      // A bad sequence gives up one byte and decoding starts again at the next, so two stray 0xFF
      // bytes become two escapes.
      if (r.size == 0) {
        flush();
        escape(0xFFFD);
        start = ++i;
        continue;
      }
      // Legal in JSON strings, but line terminators in older JavaScript string literals.
      if (r.rune == 0x2028 || r.rune == 0x2029) {
        flush();
        escape(r.rune);
        i += r.size;
        start = i;
        continue;
      }
      // A valid rune joins the pending run: `i` moves on, `start` stays, and a later flush copies
      // it unchanged.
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
  // The longest value, -9223372036854775808, has 20 characters, so the conversion fits and `ec`
  // needs no test.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

Result<void> AppendDouble(std::string& out, double v) {
  // JSON has no form for NaN or infinity. The test comes before any append, so `out` is unchanged
  // on failure.
  if (!std::isfinite(v)) return Fail("json: unsupported value: not a finite number");
  char buf[32];
  // Without a format, to_chars gives the shortest text that reads back as the same double, at most
  // 24 characters: 1e100 becomes 1e+100.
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

// An absent list is written as null, an empty one as [], so a reader can tell them apart.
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
  // std::map iterates in key order, so equal maps give equal text.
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
  // The comma before a member was written with its key. In {"a":1,"b":2}, Key("a") sets the
  // level's bit, the 1 only clears this flag, and Key("b") finds the bit set and writes the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  // Level 1 uses bit 0 and level 64 bit 63, which is why the Begin methods stop at 64.
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  if (nonempty_ & bit) out_.push_back(',');
  nonempty_ |= bit;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  if (depth_ == 64) throw Panic("json.Writer: nesting deeper than 64");
  ++depth_;
  // An earlier sibling at this depth may have left the bit set; in [{"a":1},{"b":2}] the second
  // object would otherwise start with a comma.
  nonempty_ &= ~(std::uint64_t{1} << (depth_ - 1));
  out_.push_back('{');
  return *this;
}

// Must pair with BeginObject. The enclosing level's bit was set when this object began, so its
// next sibling gets a comma.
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

// The text goes out unchecked and must be one complete JSON value; commas around it are handled as
// for other values.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

// --- checking, compacting, indenting -------------------------------------------

namespace {

// Copies a string's text (quotes included), escaping < > & U+2028 U+2029 as
// the writer does.
void AppendHTMLSafe(std::string& out, std::string_view tok) {
  // Works on the raw token: escapes already there stay as written, and unchanged stretches are
  // copied in one piece from `start`.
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
      // Skips the rune's last two bytes; the loop's own step takes the first.
      i += 2;
      start = i + 1;
    }
  }
  out.append(tok.data() + start, tok.size() - start);
}

// A string's text with its quotes, from the bytes between them.
std::string_view Quoted(const char* begin, const char* end) {
  // `begin` must lie just after the opening quote and `end` on the closing one, so both quotes are
  // within the text.
  return {begin - 1, static_cast<std::size_t>(end - begin) + 2};
}

// The handlers of the walk (internal/json_grammar.hpp) for Valid, Compact
// and Indent: the first only has it checked, the others write each piece
// again, with the commas and colons that `sep` stands for.
struct Checker {
  void Open(bool, char) {}
  void Close(bool, bool) {}
  void Key(const char*, const char*, bool, char) {}
  void String(const char*, const char*, bool, char) {}
  void Number(const char*, const char*, bool, char) {}
  void Literal(const char*, const char*, char) {}
};

struct Compacter {
  std::string& out;

  // 0 means that no separator is due, as before a first element.
  void Sep(char sep) {
    if (sep != 0) out.push_back(sep);
  }
  void Open(bool object, char sep) {
    Sep(sep);
    out.push_back(object ? '{' : '[');
  }
  void Close(bool object, bool) { out.push_back(object ? '}' : ']'); }
  void Key(const char* b, const char* e, bool, char sep) {
    Sep(sep);
    AppendHTMLSafe(out, Quoted(b, e));
  }
  void String(const char* b, const char* e, bool, char sep) { Key(b, e, false, sep); }
  void Number(const char* b, const char* e, bool, char sep) {
    Sep(sep);
    out.append(b, e);
  }
  void Literal(const char* b, const char* e, char sep) { Number(b, e, true, sep); }
};

struct Indenter {
  std::string& out;
  std::string_view prefix, indent;
  std::size_t depth = 0;

  void Newline() {
    out.push_back('\n');
    out += prefix;
    for (std::size_t d = 0; d < depth; ++d) out += indent;
  }
  // Each member and element on a line of its own, a member's value after
  // its key.
  void Sep(char sep) {
    if (sep == ':') {
      out += ": ";
      return;
    }
    if (sep == ',') out.push_back(',');
    // A first element has no separator but still needs its own line; only the outermost value, at
    // depth 0, starts without a newline.
    if (sep != 0 || depth > 0) Newline();
  }
  void Open(bool object, char sep) {
    Sep(sep);
    out.push_back(object ? '{' : '[');
    ++depth;
  }
  void Close(bool object, bool empty) {
    // Lowered before the newline, so the closing bracket lines up with the line that opened the
    // container.
    --depth;
    if (!empty) Newline();  // an empty container stays on one line
    out.push_back(object ? '}' : ']');
  }
  // Copied as written: unlike Compacter, this leaves < > & alone.
  void Key(const char* b, const char* e, bool, char sep) {
    Sep(sep);
    out += Quoted(b, e);
  }
  void String(const char* b, const char* e, bool, char sep) { Key(b, e, false, sep); }
  void Number(const char* b, const char* e, bool, char sep) {
    Sep(sep);
    out.append(b, e);
  }
  void Literal(const char* b, const char* e, char sep) { Number(b, e, true, sep); }
};

}  // namespace

namespace internal {

Error Failure(const SyntaxError& e) {
  std::string text = "json: ";
  text += e.what;
  text += " at offset ";
  AppendUint(text, e.offset);
  return Error(std::move(text));
}

}  // namespace internal

bool Valid(std::string_view text) {
  Checker h;
  std::vector<char> open;
  return internal::Walk(text, h, open).has_value();
}

// Whitespace outside strings is dropped, as the handler writes only tokens and separators. The
// result can still outgrow the input, since one '<' in a string becomes six bytes.
Result<std::string> Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Compacter h{out};
  std::vector<char> open;
  if (auto end = internal::Walk(text, h, open); !end) return Fail(internal::Failure(end.error()));
  return out;
}

// `prefix` follows each newline the handler writes, so the first line does not get it.
Result<std::string> Indent(std::string_view text, std::string_view prefix,
                           std::string_view indent) {
  std::string out;
  out.reserve(text.size() * 2);
  Indenter h{out, prefix, indent};
  std::vector<char> open;
  auto end = internal::Walk(text, h, open);
  if (!end) return Fail(internal::Failure(end.error()));
  out += text.substr(*end);  // trailing whitespace is kept
  return out;
}

}  // namespace varnolt::json
