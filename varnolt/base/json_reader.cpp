#include "varnolt/base/internal/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/internal/json_grammar.hpp"
#include "varnolt/base/internal/utf8.hpp"

namespace varnolt::json {

std::string_view KindName(Type t) {
  switch (t) {
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
    case Type::kString:
      return "string";
    case Type::kBool:
      return "bool";
    case Type::kNull:
      return "null";
    default:
      return "number";
  }
}

namespace {

using detail::Node;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using internal::Hex4;
using internal::PlainRun;

// The rest of a string from `p` (inside it, past what `decoded` already
// holds) with escapes undone and repairs made; `p` ends past the closing
// quote. False on text that is not a JSON string.
bool DecodeRest(const char*& p, const char* end, std::string& decoded, bool& replaced) {
  while (true) {
    const char* run = PlainRun(p, end);
    decoded.append(p, static_cast<std::size_t>(run - p));
    p = run;
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const utf8::DecodedRune r = utf8::Decode({p, static_cast<std::size_t>(end - p)});
      if (r.size == 0) {
        decoded += kReplacement;
        replaced = true;
        ++p;
      } else {
        decoded.append(p, r.size);
        p += r.size;
      }
      continue;
    }
    // A backslash.
    if (end - p < 2) return false;
    if (p[1] != 'u') {
      const char simple = internal::SimpleEscape(p[1]);
      if (simple == 0) return false;
      decoded.push_back(simple);
      p += 2;
      continue;
    }
    // The other escape: "u" and four hexadecimal digits.
    if (end - p < 6) return false;
    const int u = Hex4(p + 2);
    if (u < 0) return false;
    p += 6;
    if (u < 0xD800 || u > 0xDFFF) {
      utf8::Append(decoded, static_cast<char32_t>(u));
      continue;
    }
    // A high surrogate takes the low one that follows it; any other
    // surrogate stands alone and reads as U+FFFD.
    if (u <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const int low = Hex4(p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8::Append(decoded, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                  (static_cast<char32_t>(low) - 0xDC00));
        p += 6;
        continue;
      }
    }
    decoded += kReplacement;
    replaced = true;
  }
}

// The number that is the text from `start` to `p` into `node`; `integer`
// when it has no fraction and no exponent.
bool ReadNumber(const char* start, const char* p, bool integer, Node& node) {
  const bool negative = *start == '-';
  if (integer) {
    std::uint64_t magnitude = 0;
    const bool fits = std::from_chars(start + negative, p, magnitude).ec == std::errc();
    constexpr auto kMaxSigned =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
      node.type = Type::kInt64;
      node.i = fits && magnitude <= kMaxSigned ? -static_cast<std::int64_t>(magnitude)
                                               : std::numeric_limits<std::int64_t>::min();
    } else if (fits && magnitude <= kMaxSigned) {
      node.type = Type::kInt64;
      node.i = static_cast<std::int64_t>(magnitude);
    } else {
      node.type = Type::kUint64;
      node.u = fits ? magnitude : std::numeric_limits<std::uint64_t>::max();
    }
    return true;
  }
  node.type = Type::kDouble;
  const auto [last, ec] = std::from_chars(start, p, node.d);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double reads as the largest one, too small as zero:
    // which one is the place of the first non-zero digit plus the exponent.
    const char* digits = start + negative;
    const char* int_end = digits;
    while (int_end < p && ascii::IsDigit(*int_end)) ++int_end;
    const char* first = digits;
    while (first < int_end && *first == '0') ++first;
    long order = int_end - first;
    if (first == int_end && int_end < p && *int_end == '.') {
      for (const char* f = int_end + 1; f < p && *f == '0'; ++f) --order;
    }
    const char* e = std::find_if(int_end, p, [](char c) { return c == 'e' || c == 'E'; });
    // The exponent, read within the number (the text need not end after
    // it) and saturated far beyond any order a text can reach.
    long exponent = 0;
    if (e < p) {
      const char* d = e + 1;
      const bool minus = *d == '-';
      if (*d == '+' || *d == '-') ++d;
      for (; d < p; ++d) exponent = std::min(exponent * 10 + (*d - '0'), 1L << 40);
      if (minus) exponent = -exponent;
    }
    const double huge = std::numeric_limits<double>::max();
    const bool large = exponent > -order;
    node.d = large ? (negative ? -huge : huge) : (negative ? -0.0 : 0.0);
  } else if (ec != std::errc()) {
    return false;
  }
  return true;
}

// Builds the tape from the walk of a text.
struct TapeBuilder {
  Node* const base;
  Node* const limit;
  Node* w;                   // the next node
  Node* top;                 // the innermost open container, or a stand-in at the top
  std::vector<Node*>& open;  // the containers `top` is within
  std::string& decoded;
  std::vector<std::uint32_t>& decoded_at;  // tape indexes of the strings in `decoded`
  bool& replaced;
  bool failed = false;

  // Room for the next node. A valid text never runs out of it (see Parse),
  // but the beginning of an invalid one, "[[[[", may before the walk finds
  // the fault: its nodes go round the tape again, never past it.
  [[gnu::always_inline]] Node& NewNode() {
    if (w == limit) [[unlikely]] {
      failed = true;
      w = base;
    }
    return *w++;
  }
  [[gnu::always_inline]] Node& Value() {
    ++top->size;
    return NewNode();
  }
  [[gnu::always_inline]] void Open(bool object, char) {
    Node& n = Value();
    n.type = object ? Type::kObject : Type::kArray;
    n.size = 0;
    open.push_back(top);
    top = &n;
  }
  [[gnu::always_inline]] void Close(bool, bool) {
    top->span = static_cast<std::size_t>(w - top);
    top = open.back();
    open.pop_back();
  }
  [[gnu::always_inline]] void Key(const char* b, const char* e, bool plain, char) {
    Text(NewNode(), b, e, plain);
  }
  [[gnu::always_inline]] void String(const char* b, const char* e, bool plain, char) {
    Text(Value(), b, e, plain);
  }
  [[gnu::always_inline]] void Number(const char* b, const char* e, bool integer, char) {
    Node& n = Value();
    n.size = 0;
    if (!ReadNumber(b, e, integer, n)) failed = true;
  }
  [[gnu::always_inline]] void Literal(const char* b, const char*, char) {
    Node& n = Value();
    n.type = *b == 'n' ? Type::kNull : Type::kBool;
    n.size = 0;
    n.u = 0;
    n.b = *b == 't';
  }

  [[gnu::always_inline]] void Text(Node& n, const char* b, const char* e, bool plain) {
    n.type = Type::kString;
    n.text = b;
    n.size = static_cast<std::uint32_t>(e - b);
    if (!plain) [[unlikely]]
      Unplain(n, b, e);
  }

  // A string of runes beyond ASCII, which keep it a view while they are
  // UTF-8, or of escapes and repairs, which copy it.
  [[gnu::noinline]] void Unplain(Node& n, const char* b, const char* e) {
    const char* q = PlainRun(b, e);
    while (q < e && static_cast<unsigned char>(*q) >= 0x80) {
      const utf8::DecodedRune r = utf8::Decode({q, static_cast<std::size_t>(e - q)});
      if (r.size == 0) break;
      q = PlainRun(q + r.size, e);
    }
    if (q == e) return;
    const std::size_t at = decoded.size();
    decoded.append(b, static_cast<std::size_t>(q - b));
    // The closing quote at `e` ends the decoding.
    if (!DecodeRest(q, e + 1, decoded, replaced)) failed = true;
    // Its offset stands for the text until the whole tape is written.
    n.u = at;
    n.size = static_cast<std::uint32_t>(decoded.size() - at);
    decoded_at.push_back(static_cast<std::uint32_t>(&n - base));
  }
};

}  // namespace

Result<Value> Document::Parse(std::string_view text) {
  decoded_.clear();
  decoded_at_.clear();
  replaced_ = false;
  // Sizes and counts fit in 32 bits.
  if (text.size() >= (std::size_t{1} << 32)) {
    return Fail(Error("json: a text of 4 GiB or more is not read"));
  }
  // Every node of a valid text but the first takes two bytes at least: a
  // value and the comma, colon or bracket after it. A tape far larger than
  // needed (after one large text) is given back.
  const std::size_t need = text.size() / 2 + 2;
  if (capacity_ < need || (capacity_ > 4 * need && capacity_ > (std::size_t{1} << 16))) {
    tape_.reset(new Node[need]);
    capacity_ = need;
  }
  Node* const base = tape_.get();
  Node outside{};  // counts the values at the top: one
  TapeBuilder tape{base, base + capacity_, base, &outside, open_, decoded_, decoded_at_, replaced_};
  if (auto end = internal::Walk(text, tape, brackets_); !end) {
    return Fail(internal::Failure(end.error()));
  }
  if (tape.failed) return Fail(Error("json: the text could not be read"));
  for (const std::uint32_t at : decoded_at_) {
    Node& n = base[at];
    n.text = decoded_.data() + n.u;
  }
  return Value(base);
}

}  // namespace varnolt::json
