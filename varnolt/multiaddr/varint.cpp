#include "varnolt/multiaddr/internal/varint.hpp"

#include "varnolt/base/stop.hpp"
#include "varnolt/multiformats/varint.hpp"

namespace varnolt::multiaddr {

namespace {
constexpr std::int64_t kMaxCode = 0x7fffffff;
}

std::string CodeToVarint(std::int64_t num) {
  if (num < 0 || num > kMaxCode) Stop("invalid code");
  std::string out;
  multiformats::AppendUvarint(out, static_cast<std::uint64_t>(num));
  return out;
}

Result<VarintCode> ReadVarintCode(std::string_view b) {
  // Most codes and lengths take one byte.
  if (!b.empty() && static_cast<unsigned char>(b[0]) < 0x80) {
    return VarintCode{static_cast<unsigned char>(b[0]), 1};
  }
  auto v = multiformats::ReadUvarint(b);
  if (!v) return Fail(v.error());
  // Codes and lengths live in 31 bits; the text is the reader's own.
  if (v->value > static_cast<std::uint64_t>(kMaxCode)) return Fail(multiformats::ErrOverflow());
  return VarintCode{static_cast<std::int64_t>(v->value), v->size};
}

}  // namespace varnolt::multiaddr
