// The lexical grammar of JSON: blanks, the plain run of a string, escapes,
// numbers and the literals. The structure built of them is in
// json_grammar.hpp; the reader's decoding of strings uses these pieces too.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "varnolt/base/ascii.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnolt::json::internal {

[[gnu::always_inline]] inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

[[gnu::always_inline]] inline const char* SkipSpace(const char* p, const char* end) {
  // Services send compact text: one test is the usual cost.
  while (p < end && static_cast<unsigned char>(*p) <= ' ' && IsSpace(*p)) ++p;
  return p;
}

// The first byte at or after `p` that ends the plain run of a string: a
// quote, a backslash, a control character or a byte of a multi-byte rune.
[[gnu::always_inline]] inline const char* PlainRun(const char* p, const char* end) {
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

// What the one-letter escape "\c" stands for, or 0 when there is none ("u"
// is the other escape, four hexadecimal digits).
constexpr char SimpleEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The value of the four hex digits at p, or -1.
inline int Hex4(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = ascii::HexValue(p[k]);
    if (digit < 0) return -1;
    v = v * 16 + digit;
  }
  return v;
}

// The end of the number that starts at p ("-" or a digit), or nullptr;
// `integer` tells whether it has no fraction and no exponent.
[[gnu::always_inline]] inline const char* NumberEnd(const char* p, const char* end, bool& integer) {
  if (p < end && *p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (ascii::IsDigit(*p)) {
    while (p < end && ascii::IsDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  integer = true;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !ascii::IsDigit(*p)) return nullptr;
    while (p < end && ascii::IsDigit(*p)) ++p;
    integer = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !ascii::IsDigit(*p)) return nullptr;
    while (p < end && ascii::IsDigit(*p)) ++p;
    integer = false;
  }
  return p;
}

// The literal ("true", "false" or "null") that `p` starts, or empty.
inline std::string_view LiteralAt(const char* p, const char* end) {
  const std::string_view lit = *p == 't' ? "true" : *p == 'f' ? "false" : *p == 'n' ? "null" : "";
  if (lit.empty() || static_cast<std::size_t>(end - p) < lit.size() ||
      std::memcmp(p, lit.data(), lit.size()) != 0) {
    return {};
  }
  return lit;
}

// The end of a string from `p`, inside it, or nullptr: the string's
// grammar without decoding it (bytes beyond ASCII are the reader's to
// repair, and so pass here).
inline const char* StringRestEnd(const char* p, const char* end) {
  while (true) {
    p = PlainRun(p, end);
    if (p == end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c < 0x20) return nullptr;
    if (c >= 0x80) {
      ++p;
      continue;
    }
    if (end - p < 2) return nullptr;
    if (p[1] == 'u') {
      if (end - p < 6 || Hex4(p + 2) < 0) return nullptr;
      p += 6;
    } else if (SimpleEscape(p[1]) != 0) {
      p += 2;
    } else {
      return nullptr;
    }
  }
}

}  // namespace varnolt::json::internal
