// Content identifiers: Cid holds the binary form of a version-0 (bare
// sha2-256 multihash) or version-1 (version, content codec, multihash)
// identifier; the constructors validate text, bytes and multihashes.
#pragma once

#include <any>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varnolt/base/error.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/multiformats/multibase.hpp"

namespace varnolt::cid {

// Content codec numbers.
inline constexpr std::uint64_t Raw = 0x55;
inline constexpr std::uint64_t DagProtobuf = 0x70;
inline constexpr std::uint64_t DagCBOR = 0x71;
inline constexpr std::uint64_t P2pKey = 0x72;
inline constexpr std::uint64_t GitRaw = 0x78;
inline constexpr std::uint64_t DagJOSE = 0x85;
inline constexpr std::uint64_t EthBlock = 0x90;
inline constexpr std::uint64_t EthBlockList = 0x91;
inline constexpr std::uint64_t EthTxTrie = 0x92;
inline constexpr std::uint64_t EthTx = 0x93;
inline constexpr std::uint64_t EthTxReceiptTrie = 0x94;
inline constexpr std::uint64_t EthTxReceipt = 0x95;
inline constexpr std::uint64_t EthStateTrie = 0x96;
inline constexpr std::uint64_t EthAccountSnapshot = 0x97;
inline constexpr std::uint64_t EthStorageTrie = 0x98;
inline constexpr std::uint64_t BitcoinBlock = 0xb0;
inline constexpr std::uint64_t BitcoinTx = 0xb1;
inline constexpr std::uint64_t ZcashBlock = 0xc0;
inline constexpr std::uint64_t ZcashTx = 0xc1;
inline constexpr std::uint64_t DecredBlock = 0xe0;
inline constexpr std::uint64_t DecredTx = 0xe1;
inline constexpr std::uint64_t DashBlock = 0xf0;
inline constexpr std::uint64_t DashTx = 0xf1;
inline constexpr std::uint64_t FilCommitmentUnsealed = 0xf101;
inline constexpr std::uint64_t FilCommitmentSealed = 0xf102;

// Codec name to number (26 entries, "v0" included) and number to name (24
// entries, no name for P2pKey). Built on first use, read-only afterwards.
const std::map<std::string, std::uint64_t>& Codecs();
const std::map<std::uint64_t, std::string>& CodecToStr();

// "cid too short"
[[nodiscard]] const Error& ErrCidTooShort();

// A byte list given to Parse (read with Cast), as opposed to text.
using ByteList = std::vector<std::uint8_t>;

// A multihash given to Parse (made into a version-0 identifier).
struct Multihash {
  std::string bytes;
};

class Cid {
 public:
  // Undef.
  constexpr Cid() = default;

  // 0 or 1.
  std::uint64_t Version() const noexcept;
  bool Defined() const noexcept { return !str.empty(); }
  // The content codec; DagProtobuf for version 0.
  std::uint64_t Type() const noexcept;
  // Fresh copies of the multihash and of the binary form.
  std::string Hash() const;
  std::string Bytes() const;
  // The binary form, borrowed; also usable as a map key.
  const std::string& KeyString() const noexcept { return str; }
  std::size_t ByteLen() const noexcept { return str.size(); }
  bool Equals(const Cid& o) const noexcept { return str == o.str; }
  // Whether both name the same content: the same codec and multihash,
  // whatever the version (a CIDv0 and its CIDv1 dag-pb form are one).
  bool SameContent(const Cid& o) const {
    return Equals(o) || (Type() == o.Type() && Hash() == o.Hash());
  }

  // Version 0: base58btc (46 characters, "Qm..."). Version 1: "b" and
  // unpadded lower-case base32.
  std::string String() const;
  // Version 1 in the encoder's base; version 0 always as String.
  std::string Encode(const multiformats::multibase::Encoder& base) const;

  [[nodiscard]] Result<std::string> MarshalBinary() const;
  [[nodiscard]] Result<std::string> MarshalText() const;
  // "null" for Undef, otherwise {"/":"<String>"}.
  [[nodiscard]] Result<std::string> MarshalJSON() const;

  // On failure these leave the value as it was.
  [[nodiscard]] Result<void> UnmarshalBinary(std::string_view data);
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view json);

  friend bool operator==(const Cid&, const Cid&) = default;
  friend std::strong_ordering operator<=>(const Cid& a, const Cid& b) noexcept {
    return a.str.compare(b.str) <=> 0;
  }

 private:
  friend struct CidAccess;
  explicit Cid(std::string bytes) : str(std::move(bytes)) {}

  std::string str;
};

inline const Cid Undef{};

// The identifier's text form (version-0 base58btc or multibase).
[[nodiscard]] Result<Cid> Decode(std::string_view text);
// Exactly one binary identifier filling all of `data`.
[[nodiscard]] Result<Cid> Cast(std::string_view data);
[[nodiscard]] Result<Cid> Cast(std::span<const std::uint8_t> data);

struct CidWithSize {
  std::size_t size;  // bytes taken from the front
  Cid cid;
};
// One binary identifier from the front of `data`; what follows is left.
[[nodiscard]] Result<CidWithSize> CidFromBytes(std::string_view data);

// Internal: a version-0 identifier from a sha2-256 multihash.
[[nodiscard]] Result<Cid> tryNewCidV0(std::string_view multihash);

// Parse by the kind of the argument: text (a "/kavo/" path takes the piece
// after the first marker), a byte list (Cast), a Multihash (version 0), a Cid
// (as it is); anything else fails with "can't parse %+v as Cid".
[[nodiscard]] Result<Cid> Parse(std::string_view text);
[[nodiscard]] Result<Cid> Parse(std::nullptr_t);
[[nodiscard]] inline Result<Cid> Parse(const char* text) {
  if (text == nullptr) return Parse(nullptr);
  return Parse(std::string_view(text));
}
inline Result<Cid> Parse(const std::string& text) { return Parse(std::string_view(text)); }
[[nodiscard]] Result<Cid> Parse(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline Result<Cid> Parse(const ByteList& bytes) {
  return Parse(std::span<const std::uint8_t>(bytes));
}
[[nodiscard]] Result<Cid> Parse(const Multihash& mh);
inline Result<Cid> Parse(const Cid& c) { return c; }
[[nodiscard]] Result<Cid> Parse(const std::any& v);

// Whether `text` is an identifier's own text: Parse takes it and String()
// gives it back unchanged. Cheaper than doing both: the text is decoded
// but not encoded again.
bool IsCanonical(std::string_view text);

namespace cid_detail {
[[nodiscard]] Error CantParse(std::string_view shown);
template <class T>
concept OtherKind =
    !std::convertible_to<const T&, std::string_view> &&
    !std::convertible_to<const T&, std::span<const std::uint8_t>> && !std::same_as<T, Multihash> &&
    !std::same_as<T, Cid> && !std::same_as<T, std::any> && !std::same_as<T, std::nullptr_t> &&
    !std::same_as<T, const char*> && !std::same_as<T, char*>;
}  // namespace cid_detail

// Any other kind known when compiling, printed with its %+v form.
template <class T>
requires cid_detail::OtherKind<T>
[[nodiscard]] Result<Cid> Parse(const T& v) {
  return Fail(cid_detail::CantParse(Sprintf("%+v", v)));
}

}  // namespace varnolt::cid

template <>
struct std::hash<varnolt::cid::Cid> {
  std::size_t operator()(const varnolt::cid::Cid& c) const noexcept {
    return std::hash<std::string>()(c.KeyString());
  }
};
