// Multihash: a varint hash-function code, a varint digest length, then the
// digest. Reading measures one at the front of a buffer; the strict check
// also wants it alone and its code known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::multiformats::multihash {

inline constexpr std::uint64_t kIdentity = 0x00;
inline constexpr std::uint64_t kSha1 = 0x11;
inline constexpr std::uint64_t kSha2_256 = 0x12;
inline constexpr std::uint64_t kSha2_512 = 0x13;
inline constexpr std::uint64_t kSha2_384 = 0x20;
inline constexpr std::uint64_t kDblSha2_256 = 0x56;
inline constexpr std::uint64_t kMd5 = 0xd5;
inline constexpr std::uint64_t kSha2_224 = 0x1013;

struct Multihash {
  std::uint64_t code;
  std::string_view digest;  // points into the buffer that was read
  std::size_t size;         // bytes of the whole multihash
};

// Whether `code` names a hash function this codec knows.
bool IsKnownCode(std::uint64_t code) noexcept;

// Reads one multihash from the front of `bytes`; whatever follows is left.
// The code is not checked. Varint errors pass through unchanged.
[[nodiscard]] Result<Multihash> Read(std::string_view bytes);

// `bytes` must be exactly one multihash; the code is not checked.
[[nodiscard]] Result<Multihash> Decode(std::string_view bytes);

// `bytes` must be exactly one multihash with a known code.
[[nodiscard]] Result<Multihash> Check(std::string_view bytes);

// The multihash written as base58btc text (no multibase prefix), checked
// like Check.
[[nodiscard]] Result<std::string> FromB58String(std::string_view text);

}  // namespace varnolt::multiformats::multihash
