// Unsigned varints of the multiformats standard: seven bits a byte, least
// significant group first, at most nine bytes (values below 2^63), minimal
// encoding required.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::multiformats {

struct Uvarint {
  std::uint64_t value;
  std::size_t size;  // bytes taken from the front
};

// The longest varint the reader accepts.
inline constexpr std::size_t kMaxUvarintSize = 9;

// Shared error values, compared with Error::Is.
[[nodiscard]] const Error& ErrOverflow();    // "varints larger than uint63 not supported"
[[nodiscard]] const Error& ErrNotMinimal();  // "varint not minimally encoded"
[[nodiscard]] const Error& ErrUnderflow();   // "varints malformed, could not reach the end"

// Reads one varint from the front of `bytes`.
[[nodiscard]] Result<Uvarint> ReadUvarint(std::string_view bytes);

// Bytes AppendUvarint writes for `v` (1 to 10).
constexpr std::size_t UvarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Appends the minimal encoding of `v`. Values of 2^63 and above take ten
// bytes, which ReadUvarint refuses; callers that need to read them back keep
// below that bound.
void AppendUvarint(std::string& out, std::uint64_t v);

}  // namespace varnolt::multiformats
