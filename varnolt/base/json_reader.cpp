#include "varnolt/base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/internal/json_lex.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/base/utf8.hpp"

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
using internal::SkipSpace;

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

// A number from p, which starts it; `p` ends past it.
bool ReadNumber(const char*& p, const char* end, Node& node) {
  const char* start = p;
  const bool negative = *p == '-';
  bool integer = true;
  p = internal::NumberEnd(p, end, integer);
  if (p == nullptr) return false;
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

// Where strings that are not plain views go.
struct Decoded {
  std::string& text;
  std::vector<std::uint32_t>& at;  // tape indexes of the strings in `text`
  bool& replaced;
  const Node* base;
};

// The rest of a string at q (past its plain start at `start`) that is not
// a quote: runes beyond ASCII, which keep it a view while they are UTF-8,
// then escapes and repairs, which copy it. Past the closing quote, or
// nullptr.
[[gnu::noinline]] const char* ReadStringRest(const char* start, const char* q, const char* end,
                                             Node& n, Decoded& d) {
  while (q < end && static_cast<unsigned char>(*q) >= 0x80) {
    const utf8::DecodedRune r = utf8::Decode({q, static_cast<std::size_t>(end - q)});
    if (r.size == 0) break;
    q = PlainRun(q + r.size, end);
    if (q < end && *q == '"') {
      n.text = start;
      n.size = static_cast<std::uint32_t>(q - start);
      return q + 1;
    }
  }
  if (q == end || static_cast<unsigned char>(*q) < 0x20) return nullptr;
  const std::size_t at = d.text.size();
  d.text.append(start, static_cast<std::size_t>(q - start));
  if (!DecodeRest(q, end, d.text, d.replaced)) return nullptr;
  // Its offset stands for the text until the whole tape is written.
  n.u = at;
  n.size = static_cast<std::uint32_t>(d.text.size() - at);
  d.at.push_back(static_cast<std::uint32_t>(&n - d.base));
  return q;
}

// The string whose opening quote is at p, into n; past its closing quote,
// or nullptr.
[[gnu::always_inline]] inline const char* ReadString(const char* p, const char* end, Node& n,
                                                     Decoded& d) {
  const char* start = p + 1;
  const char* q = PlainRun(start, end);
  n.type = Type::kString;
  if (q < end && *q == '"') [[likely]] {
    n.text = start;
    n.size = static_cast<std::uint32_t>(q - start);
    return q + 1;
  }
  return ReadStringRest(start, q, end, n, d);
}

}  // namespace

Result<Value> Document::Parse(std::string_view text) {
  decoded_.clear();
  decoded_at_.clear();
  open_.clear();
  replaced_ = false;
  // Sizes and counts fit in 32 bits.
  if (text.size() >= (std::size_t{1} << 32)) {
    return Fail(Error("json: a text of 4 GiB or more is not read"));
  }
  const auto fail = [&]() -> Result<Value> {
    if (auto compact = Compact(text); !compact) return Fail(compact.error());
    return Fail(Error("json: the text could not be read"));
  };
  // Every node but the first takes two bytes at least: a value and the
  // comma, colon or bracket after it. A tape far larger than needed (after
  // one large text) is given back.
  const std::size_t need = text.size() / 2 + 2;
  if (capacity_ < need || (capacity_ > 4 * need && capacity_ > (std::size_t{1} << 16))) {
    tape_.reset(new Node[need]);
    capacity_ = need;
  }
  Node* const base = tape_.get();
  Node* const limit = base + capacity_;
  Node* w = base;
  Decoded decoded{decoded_, decoded_at_, replaced_, base};
  const char* p = text.data();
  const char* const end = p + text.size();

  // A key and its colon, up to the member's value.
  const auto read_key = [&]() __attribute__((always_inline)) {
    if (p == end || *p != '"' || w == limit) return false;
    p = ReadString(p, end, *w++, decoded);
    if (p == nullptr) return false;
    p = SkipSpace(p, end);
    if (p == end || *p != ':') return false;
    p = SkipSpace(p + 1, end);
    return true;
  };

  p = SkipSpace(p, end);
  // Each turn reads one value, then closes what ends after it, up to the
  // next value.
  while (true) {
    if (p == end || w == limit) return fail();
    Node& n = *w++;
    switch (*p) {
      case '"':
        p = ReadString(p, end, n, decoded);
        if (p == nullptr) return fail();
        break;
      case '{':
      case '[': {
        if (open_.size() >= kMaxDepth) return fail();
        const bool object = *p == '{';
        n.type = object ? Type::kObject : Type::kArray;
        n.size = 0;
        p = SkipSpace(p + 1, end);
        if (p < end && *p == (object ? '}' : ']')) {
          n.span = 1;
          ++p;
          break;
        }
        open_.push_back(static_cast<std::uint32_t>(&n - base));
        if (object && !read_key()) return fail();
        continue;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view lit = internal::LiteralAt(p, end);
        if (lit.empty()) return fail();
        n.type = *p == 'n' ? Type::kNull : Type::kBool;
        n.size = 0;
        n.u = 0;
        n.b = *p == 't';
        p += lit.size();
        break;
      }
      default:
        if (*p != '-' && !ascii::IsDigit(*p)) return fail();
        n.size = 0;
        if (!ReadNumber(p, end, n)) return fail();
        break;
    }
    bool more = false;
    while (!open_.empty() && !more) {
      Node& top = base[open_.back()];
      ++top.size;
      p = SkipSpace(p, end);
      if (p == end) return fail();
      if (*p == ',') {
        p = SkipSpace(p + 1, end);
        if (top.type == Type::kObject && !read_key()) return fail();
        more = true;
      } else if (*p == (top.type == Type::kObject ? '}' : ']')) {
        top.span = static_cast<std::size_t>(w - &top);
        open_.pop_back();
        ++p;
      } else {
        return fail();
      }
    }
    if (!more) break;
  }
  if (SkipSpace(p, end) != end) return fail();
  for (const std::uint32_t at : decoded_at_) {
    Node& n = base[at];
    n.text = decoded_.data() + n.u;
  }
  return Value(base);
}

}  // namespace varnolt::json
