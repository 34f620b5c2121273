// ASCII by byte: hexadecimal digits and letter case, the same in every
// locale (what <cctype> promises only in the "C" one). Bytes outside ASCII
// are neither digits nor letters and keep their value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnolt::ascii {

// The digits of base 16 by value.
inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsLetter(char c) { return IsUpper(c) || IsLower(c); }

constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
// A letter in the other case; other bytes as they are.
constexpr char OtherCase(char c) { return IsUpper(c) ? ToLower(c) : ToUpper(c); }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}
inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// Whether the texts are equal when letters are taken in either case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit in either case, or -1.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// The byte as two hexadecimal digits from `digits` (kLowerHex or kUpperHex).
inline void AppendHexByte(std::string& out, unsigned char b, const char* digits = kLowerHex) {
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xf]);
}

// The bytes as hexadecimal digits, two a byte, from `digits`: the one
// byte-to-hex writer, for identifiers, dumps and %x alike.
inline void AppendHex(std::string& out, std::string_view bytes, const char* digits = kLowerHex) {
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char b : bytes) AppendHexByte(out, b, digits);
}
inline std::string HexEncode(std::string_view bytes, const char* digits = kLowerHex) {
  std::string out;
  AppendHex(out, bytes, digits);
  return out;
}

}  // namespace varnolt::ascii
