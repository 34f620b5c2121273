#include "varnolt/cid/internal/varint.hpp"

namespace varnolt::cid {

Result<multiformats::Uvarint> uvarint(std::string_view bytes) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      // The tenth byte may add only the 64th bit.
      if (i > 9 || (i == 9 && b > 1)) return Fail(multiformats::ErrOverflow());
      if (b == 0 && i > 0) return Fail(multiformats::ErrNotMinimal());
      if (shift < 64) value |= std::uint64_t{b} << shift;
      return multiformats::Uvarint{value, i + 1};
    }
    // Groups beyond the 64th bit are dropped.
    if (shift < 64) value |= std::uint64_t{b & 0x7fu} << shift;
    if (shift < 64) shift += 7;
  }
  return Fail(multiformats::ErrUnderflow());
}

}  // namespace varnolt::cid
