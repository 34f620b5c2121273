// The raw base codecs under multibase: the bit-group bases (base2, base16,
// base32, base64, any alphabet of 2^n symbols, optionally padded) and the
// big-number bases (base36, base58). Encoders append to the caller's string;
// decoders are strict: only alphabet symbols, no white space, padding exactly
// where it belongs, and no stray bits after the last byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::multiformats {

// A base whose symbols each stand for a fixed number of bits (RFC 4648 style).
class BitCodec {
 public:
  // `alphabet` has 2, 4, 8, 16, 32 or 64 distinct symbols; `pad` is the
  // padding symbol, or '\0' for a base written without padding. `name` is
  // used in error texts ("base32").
  constexpr BitCodec(std::string_view name, std::string_view alphabet, char pad = '\0');

  // Characters Append writes for `n` bytes.
  std::size_t EncodedSize(std::size_t n) const noexcept;
  void Append(std::string& out, std::string_view bytes) const;
  std::string Encode(std::string_view bytes) const;

  // Appends the decoded bytes to `out`; on error `out` is left as it was.
  Result<void> DecodeAppend(std::string_view text, std::string& out) const;
  Result<std::string> Decode(std::string_view text) const;

  std::string_view Name() const noexcept { return name_; }
  char Pad() const noexcept { return pad_; }

 private:
  static constexpr std::uint8_t kInvalid = 0xff;

  std::string_view name_;
  std::array<char, 64> enc_{};
  std::array<std::uint8_t, 256> dec_{};
  unsigned bits_ = 0;         // bits per symbol
  unsigned block_chars_ = 0;  // symbols per padded block
  unsigned block_bytes_ = 0;  // bytes per block
  char pad_ = '\0';
};

// A base written as one big number in radix `Radix`, each leading zero byte
// kept as one leading zero symbol (base58's convention, also used for base36).
template <unsigned Radix>
class RadixCodec {
 public:
  constexpr RadixCodec(std::string_view name, std::string_view alphabet);

  void Append(std::string& out, std::string_view bytes) const;
  std::string Encode(std::string_view bytes) const;
  // Appends the decoded bytes to `out`; on error `out` is left as it was.
  Result<void> DecodeAppend(std::string_view text, std::string& out) const;
  Result<std::string> Decode(std::string_view text) const;

  std::string_view Name() const noexcept { return name_; }

 private:
  static constexpr std::uint8_t kInvalid = 0xff;

  std::string_view name_;
  std::array<char, Radix> enc_{};
  std::array<std::uint8_t, 256> dec_{};
};

extern template class RadixCodec<36>;
extern template class RadixCodec<58>;

// --- constexpr construction ------------------------------------------------

constexpr BitCodec::BitCodec(std::string_view name, std::string_view alphabet, char pad)
    : name_(name), pad_(pad) {
  switch (alphabet.size()) {
    case 2:
      bits_ = 1;
      break;
    case 4:
      bits_ = 2;
      break;
    case 8:
      bits_ = 3;
      break;
    case 16:
      bits_ = 4;
      break;
    case 32:
      bits_ = 5;
      break;
    case 64:
      bits_ = 6;
      break;
    default:
      throw std::invalid_argument("bit codec alphabet must have 2^n symbols, n <= 6");
  }
  // The smallest whole number of symbols that ends on a byte boundary.
  unsigned total = bits_;
  while (total % 8 != 0) total += bits_;
  block_chars_ = total / bits_;
  block_bytes_ = total / 8;
  for (auto& d : dec_) d = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    if (dec_[c] != kInvalid || (pad != '\0' && alphabet[i] == pad)) {
      throw std::invalid_argument("bit codec alphabet repeats a symbol");
    }
    enc_[i] = alphabet[i];
    dec_[c] = static_cast<std::uint8_t>(i);
  }
}

template <unsigned Radix>
constexpr RadixCodec<Radix>::RadixCodec(std::string_view name, std::string_view alphabet)
    : name_(name) {
  if (alphabet.size() != Radix) throw std::invalid_argument("radix codec alphabet size");
  for (auto& d : dec_) d = kInvalid;
  for (std::size_t i = 0; i < Radix; ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    if (dec_[c] != kInvalid) throw std::invalid_argument("radix codec alphabet repeats a symbol");
    enc_[i] = alphabet[i];
    dec_[c] = static_cast<std::uint8_t>(i);
  }
}

// --- the standard alphabets ----------------------------------------------

inline constexpr BitCodec kBase2{"base2", "01"};
inline constexpr BitCodec kBase16{"base16", "0123456789abcdef"};
inline constexpr BitCodec kBase16Upper{"base16", "0123456789ABCDEF"};
inline constexpr BitCodec kBase32{"base32", "abcdefghijklmnopqrstuvwxyz234567"};
inline constexpr BitCodec kBase32Upper{"base32", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
inline constexpr BitCodec kBase32Pad{"base32", "abcdefghijklmnopqrstuvwxyz234567", '='};
inline constexpr BitCodec kBase32PadUpper{"base32", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", '='};
inline constexpr BitCodec kBase32Hex{"base32hex", "0123456789abcdefghijklmnopqrstuv"};
inline constexpr BitCodec kBase32HexUpper{"base32hex", "0123456789ABCDEFGHIJKLMNOPQRSTUV"};
inline constexpr BitCodec kBase32HexPad{"base32hex", "0123456789abcdefghijklmnopqrstuv", '='};
inline constexpr BitCodec kBase32HexPadUpper{"base32hex", "0123456789ABCDEFGHIJKLMNOPQRSTUV", '='};
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr BitCodec kBase64{"base64", kBase64Alphabet};
inline constexpr BitCodec kBase64Pad{"base64", kBase64Alphabet, '='};
inline constexpr BitCodec kBase64Url{"base64url", kBase64UrlAlphabet};
inline constexpr BitCodec kBase64UrlPad{"base64url", kBase64UrlAlphabet, '='};

using Base36Codec = RadixCodec<36>;
using Base58Codec = RadixCodec<58>;
inline constexpr Base36Codec kBase36{"base36", "0123456789abcdefghijklmnopqrstuvwxyz"};
inline constexpr Base36Codec kBase36Upper{"base36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
inline constexpr Base58Codec kBase58Btc{
    "base58", "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
inline constexpr Base58Codec kBase58Flickr{
    "base58", "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"};

}  // namespace varnolt::multiformats
