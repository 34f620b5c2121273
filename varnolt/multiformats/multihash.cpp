#include "varnolt/multiformats/multihash.hpp"

#include <array>

#include "varnolt/base/format.hpp"
#include "varnolt/multiformats/internal/base_n.hpp"
#include "varnolt/multiformats/varint.hpp"

namespace varnolt::multiformats::multihash {
namespace {

// Every known code is below 2^16, so one bit per code answers in one load.
constexpr std::size_t kCodeSpace = 1 << 16;
using CodeSet = std::array<std::uint64_t, kCodeSpace / 64>;

constexpr CodeSet kKnown = [] {
  CodeSet set{};
  auto add = [&](std::uint64_t code) { set[code / 64] |= std::uint64_t{1} << (code % 64); };
  auto range = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t c = first; c <= last; ++c) add(c);
  };
  add(0x00);              // identity
  add(0x11);              // sha1
  add(0x12);              // sha2-256
  add(0x13);              // sha2-512
  range(0x14, 0x17);      // sha3-512, sha3-384, sha3-256, sha3-224
  range(0x18, 0x19);      // shake-128, shake-256
  range(0x1a, 0x1d);      // keccak-224, keccak-256, keccak-384, keccak-512
  add(0x1e);              // blake3
  add(0x20);              // sha2-384
  range(0x22, 0x23);      // murmur3-x64-64, murmur3-32
  add(0x56);              // dbl-sha2-256
  add(0xd4);              // md4
  add(0xd5);              // md5
  add(0x1012);            // sha2-256-trunc254-padded
  range(0x1013, 0x1015);  // sha2-224, sha2-512-224, sha2-512-256
  add(0x1022);            // murmur3-x64-128
  range(0x1052, 0x1055);  // ripemd-128, -160, -256, -320
  add(0x1100);            // x11
  add(0x1d01);            // kangarootwelve
  add(0x534d);            // sm3-256
  range(0xb201, 0xb240);  // blake2b-8 .. blake2b-512
  range(0xb241, 0xb260);  // blake2s-8 .. blake2s-256
  range(0xb301, 0xb3e0);  // skein256, skein512, skein1024 families
  range(0xb401, 0xb402);  // poseidon-bls12_381-a2-fc1 and its -sc variant
  return set;
}();

}  // namespace

bool IsKnownCode(std::uint64_t code) noexcept {
  return code < kCodeSpace && (kKnown[code / 64] >> (code % 64) & 1) != 0;
}

Result<Multihash> Read(std::string_view bytes) {
  auto code = ReadUvarint(bytes);
  if (!code) return Fail(code.error());
  const std::string_view rest = bytes.substr(code->size);
  auto length = ReadUvarint(rest);
  if (!length) return Fail(length.error());
  const std::string_view digest = rest.substr(length->size);
  if (length->value > digest.size()) {
    return Fail(Errorf("multihash length inconsistent: digest of %d bytes declared, %d present",
                       length->value, digest.size()));
  }
  const auto n = static_cast<std::size_t>(length->value);
  return Multihash{code->value, digest.substr(0, n), code->size + length->size + n};
}

Result<Multihash> Decode(std::string_view bytes) {
  auto mh = Read(bytes);
  if (mh && mh->size != bytes.size()) {
    return Fail(Errorf("%d trailing bytes after multihash", bytes.size() - mh->size));
  }
  return mh;
}

Result<Multihash> Check(std::string_view bytes) {
  auto mh = Decode(bytes);
  if (!mh) return mh;
  if (!IsKnownCode(mh->code)) {
    return Fail(Errorf("unknown multihash code %d (0x%x)", mh->code, mh->code));
  }
  return mh;
}

Result<std::string> FromB58String(std::string_view text) {
  auto bytes = kBase58Btc.Decode(text);
  if (!bytes) return bytes;
  if (auto mh = Check(*bytes); !mh) return Fail(mh.error());
  return bytes;
}

}  // namespace varnolt::multiformats::multihash
