#include "varnolt/base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// The first byte at or after `p` that ends the plain run of a string: a
// quote, a backslash, a control character or a byte of a multi-byte rune.
const char* PlainRun(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    // movemask of v itself has the bytes at or above 0x80.
    if (const int mask = _mm_movemask_epi8(stop) | _mm_movemask_epi8(v); mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

// The value of the four hex digits at p, or -1.
int Hex4(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = ascii::HexValue(p[k]);
    if (digit < 0) return -1;
    v = v * 16 + digit;
  }
  return v;
}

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
    char simple = 0;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
        simple = p[1];
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u': {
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
        continue;
      }
      default:
        return false;
    }
    decoded.push_back(simple);
    p += 2;
  }
}

// A number from p, which starts it; `p` ends past it.
bool ReadNumber(const char*& p, const char* end, Node& node) {
  const char* start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (ascii::IsDigit(*p)) {
    while (p < end && ascii::IsDigit(*p)) ++p;
  } else {
    return false;
  }
  bool integer = true;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !ascii::IsDigit(*p)) return false;
    while (p < end && ascii::IsDigit(*p)) ++p;
    integer = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !ascii::IsDigit(*p)) return false;
    while (p < end && ascii::IsDigit(*p)) ++p;
    integer = false;
  }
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
    const long exponent = e < p ? std::strtol(e + 1, nullptr, 10) : 0;
    const double huge = std::numeric_limits<double>::max();
    const bool large = exponent > -order;
    node.d = large ? (negative ? -huge : huge) : (negative ? -0.0 : 0.0);
  } else if (ec != std::errc()) {
    return false;
  }
  return true;
}

}  // namespace

Result<Value> Document::Parse(std::string_view text) {
  tape_.clear();
  decoded_.clear();
  decoded_at_.clear();
  open_.clear();
  replaced_ = false;
  // Sizes and counts fit in 32 bits.
  if (text.size() >= (std::size_t{1} << 32)) {
    return Fail(Error("json: a text of 4 GiB or more is not read"));
  }
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto fail = [&]() -> Result<Value> {
    if (auto compact = Compact(text); !compact) return Fail(compact.error());
    return Fail(Error("json: the text could not be read"));
  };
  const auto push = [&](Type t) -> Node& {
    Node& n = tape_.emplace_back();
    n.type = t;
    n.size = 0;
    n.u = 0;
    return n;
  };
  const auto read_string = [&]() {
    const char* start = ++p;
    p = PlainRun(p, end);
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      const utf8::DecodedRune r = utf8::Decode({p, static_cast<std::size_t>(end - p)});
      if (r.size == 0) break;
      p = PlainRun(p + r.size, end);
    }
    Node& n = push(Type::kString);
    if (p < end && *p == '"') {
      n.text = start;
      n.size = static_cast<std::uint32_t>(p - start);
      ++p;
      return true;
    }
    if (p == end || static_cast<unsigned char>(*p) < 0x20) return false;
    // An escape or a byte that is not UTF-8: from here on, copied.
    const std::size_t at = decoded_.size();
    decoded_.append(start, static_cast<std::size_t>(p - start));
    if (!DecodeRest(p, end, decoded_, replaced_)) return false;
    // The text of a decoded string is its offset until the tape is done.
    tape_.back().u = at;
    tape_.back().size = static_cast<std::uint32_t>(decoded_.size() - at);
    decoded_at_.push_back(static_cast<std::uint32_t>(tape_.size() - 1));
    return true;
  };

  // Reads a key and its colon, up to the member's value.
  const auto read_key = [&]() {
    if (p == end || *p != '"' || !read_string()) return false;
    p = SkipSpace(p, end);
    if (p == end || *p != ':') return false;
    p = SkipSpace(p + 1, end);
    return true;
  };

  p = SkipSpace(p, end);
  // Each turn reads one value, then closes what ends after it, up to the
  // next value.
  while (true) {
    if (p == end) return fail();
    switch (*p) {
      case '{':
      case '[': {
        if (open_.size() >= kMaxDepth) return fail();
        const bool object = *p == '{';
        open_.push_back(static_cast<std::uint32_t>(tape_.size()));
        push(object ? Type::kObject : Type::kArray);
        p = SkipSpace(p + 1, end);
        if (p < end && *p == (object ? '}' : ']')) {
          tape_.back().span = 1;
          open_.pop_back();
          ++p;
          break;
        }
        if (object && !read_key()) return fail();
        continue;
      }
      case '"':
        if (!read_string()) return fail();
        break;
      case 't':
      case 'f':
      case 'n': {
        const std::string_view lit = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        if (static_cast<std::size_t>(end - p) < lit.size() ||
            std::memcmp(p, lit.data(), lit.size()) != 0) {
          return fail();
        }
        Node& n = push(*p == 'n' ? Type::kNull : Type::kBool);
        n.b = *p == 't';
        p += lit.size();
        break;
      }
      default: {
        if (*p != '-' && !ascii::IsDigit(*p)) return fail();
        if (!ReadNumber(p, end, push(Type::kNull))) return fail();
        break;
      }
    }
    bool more = false;
    while (!open_.empty() && !more) {
      Node& top = tape_[open_.back()];
      ++top.size;
      p = SkipSpace(p, end);
      if (p == end) return fail();
      if (*p == ',') {
        p = SkipSpace(p + 1, end);
        if (top.type == Type::kObject && !read_key()) return fail();
        more = true;
      } else if (*p == (top.type == Type::kObject ? '}' : ']')) {
        top.span = tape_.size() - open_.back();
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
    Node& n = tape_[at];
    n.text = decoded_.data() + n.u;
  }
  return Value(tape_.data());
}

}  // namespace varnolt::json
