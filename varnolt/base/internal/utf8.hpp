// Strict UTF-8 decoding and encoding: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnolt::utf8 {

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes taken; 0 when the text does not start with UTF-8
};

// The rune at the front of `s`.
DecodedRune Decode(std::string_view s) noexcept;
// Appends the UTF-8 form of `r` (U+FFFD for a value that is not a rune).
void Append(std::string& out, char32_t r);
bool Valid(std::string_view s) noexcept;
// Runes in `s`; each byte that is not UTF-8 counts as one.
std::size_t RuneCount(std::string_view s) noexcept;
// Bytes taken by the first `n` runes of `s`.
std::size_t PrefixOfRunes(std::string_view s, std::size_t n) noexcept;

}  // namespace varnolt::utf8
