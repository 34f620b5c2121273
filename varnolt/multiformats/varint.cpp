#include "varnolt/multiformats/varint.hpp"

namespace varnolt::multiformats {

const Error& ErrOverflow() {
  static const Error e("varints larger than uint63 not supported");
  return e;
}

const Error& ErrNotMinimal() {
  static const Error e("varint not minimally encoded");
  return e;
}

const Error& ErrUnderflow() {
  static const Error e("varints malformed, could not reach the end");
  return e;
}

Result<Uvarint> ReadUvarint(std::string_view bytes) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    // A ninth byte that asks for more exceeds 63 bits, whether or not the
    // buffer holds a tenth.
    if (i == kMaxUvarintSize - 1 && b >= 0x80) return Fail(ErrOverflow());
    if (b < 0x80) {
      // A last byte of zero after others adds nothing: a shorter form exists.
      if (b == 0 && i > 0) return Fail(ErrNotMinimal());
      return Uvarint{value | (std::uint64_t{b} << shift), i + 1};
    }
    value |= std::uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return Fail(ErrUnderflow());
}

void AppendUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace varnolt::multiformats
