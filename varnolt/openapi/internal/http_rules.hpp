// What the header set, the wire dumps and the libcurl client agree on about
// header fields; no part of the interface.
#pragma once

#include <array>
#include <string_view>

#include "varnolt/base/ascii.hpp"

namespace varnolt::openapi::http_detail {

// The bytes of header names: tokens (RFC 9110).
inline constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = ascii::IsLetter(static_cast<char>(c)) || ascii::IsDigit(static_cast<char>(c));
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

inline bool TokenByte(unsigned char c) { return kTokenByte[c]; }

// Values with line breaks or other controls but the tab would split or
// garble the request.
inline bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Headers that the client writes itself rather than from the header set.
inline bool ClientOwnedHeader(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding";
}

}  // namespace varnolt::openapi::http_detail
