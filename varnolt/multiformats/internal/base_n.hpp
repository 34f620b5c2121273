// The raw base codecs under multibase: the bit-group bases (base2, base16,
// base32, base64, any alphabet of 2^n symbols, optionally padded) and the
// big-number bases (base36, base58). Encoders append to the caller's string;
// decoders are strict: only alphabet symbols, no white space, padding exactly
// where it belongs, and no stray bits after the last byte. The one leniency is
// letter case, for the bases that declare it (LetterCase::kEither): their
// decoders read upper, lower or mixed case alike, their encoders keep writing
// the alphabet's own case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/error.hpp"

namespace varnolt::multiformats {

// Whether a decoder reads only the alphabet's own letters or also their other
// case. kEither suits alphabets whose letters are all of one case (base16,
// base32, base36): there "A" and "a" can only mean the same symbol.
enum class LetterCase : bool { kExact, kEither };

namespace base_n_detail {

constexpr std::uint8_t kInvalid = 0xff;

// The symbol values of `alphabet` by character, kInvalid elsewhere; the
// folding happens here once, so that decoding stays one lookup a symbol.
constexpr void FillDecodeTable(std::array<std::uint8_t, 256>& dec, std::string_view alphabet,
                               LetterCase letters) {
  for (auto& d : dec) d = kInvalid;
  auto set = [&](char c, std::size_t value) {
    auto& d = dec[static_cast<unsigned char>(c)];
    if (d != kInvalid) throw std::invalid_argument("codec alphabet repeats a symbol");
    d = static_cast<std::uint8_t>(value);
  };
  for (std::size_t i = 0; i < alphabet.size(); ++i) set(alphabet[i], i);
  if (letters == LetterCase::kEither) {
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      if (ascii::OtherCase(alphabet[i]) != alphabet[i]) set(ascii::OtherCase(alphabet[i]), i);
    }
  }
}

}  // namespace base_n_detail

// A base whose symbols each stand for a fixed number of bits (RFC 4648 style).
class BitCodec {
 public:
  // `alphabet` has 2, 4, 8, 16, 32 or 64 distinct symbols; `pad` is the
  // padding symbol, or '\0' for a base written without padding. `name` is
  // used in error texts ("base32"); `letters` says whether the decoder also
  // reads the other case of the alphabet's letters.
  constexpr BitCodec(std::string_view name, std::string_view alphabet, char pad = '\0',
                     LetterCase letters = LetterCase::kExact);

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
  static constexpr std::uint8_t kInvalid = base_n_detail::kInvalid;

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
  constexpr RadixCodec(std::string_view name, std::string_view alphabet,
                       LetterCase letters = LetterCase::kExact);

  void Append(std::string& out, std::string_view bytes) const;
  std::string Encode(std::string_view bytes) const;
  // Appends the decoded bytes to `out`; on error `out` is left as it was.
  Result<void> DecodeAppend(std::string_view text, std::string& out) const;
  Result<std::string> Decode(std::string_view text) const;

  std::string_view Name() const noexcept { return name_; }

 private:
  static constexpr std::uint8_t kInvalid = base_n_detail::kInvalid;

  std::string_view name_;
  std::array<char, Radix> enc_{};
  std::array<std::uint8_t, 256> dec_{};
};

extern template class RadixCodec<36>;
extern template class RadixCodec<58>;

// --- constexpr construction ------------------------------------------------

constexpr BitCodec::BitCodec(std::string_view name, std::string_view alphabet, char pad,
                             LetterCase letters)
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
  base_n_detail::FillDecodeTable(dec_, alphabet, letters);
  if (pad != '\0' && dec_[static_cast<unsigned char>(pad)] != kInvalid) {
    throw std::invalid_argument("bit codec alphabet holds its padding symbol");
  }
  for (std::size_t i = 0; i < alphabet.size(); ++i) enc_[i] = alphabet[i];
}

template <unsigned Radix>
constexpr RadixCodec<Radix>::RadixCodec(std::string_view name, std::string_view alphabet,
                                        LetterCase letters)
    : name_(name) {
  if (alphabet.size() != Radix) throw std::invalid_argument("radix codec alphabet size");
  base_n_detail::FillDecodeTable(dec_, alphabet, letters);
  for (std::size_t i = 0; i < Radix; ++i) enc_[i] = alphabet[i];
}

// --- the standard alphabets ----------------------------------------------

// base16, base32, base32hex and base36 read either letter case: the upper and
// lower instances differ only in what they write.
inline constexpr BitCodec kBase2{"base2", "01"};
inline constexpr BitCodec kBase16{"base16", "0123456789abcdef", '\0', LetterCase::kEither};
inline constexpr BitCodec kBase16Upper{"base16", "0123456789ABCDEF", '\0', LetterCase::kEither};
inline constexpr BitCodec kBase32{"base32", "abcdefghijklmnopqrstuvwxyz234567", '\0',
                                  LetterCase::kEither};
inline constexpr BitCodec kBase32Upper{"base32", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", '\0',
                                       LetterCase::kEither};
inline constexpr BitCodec kBase32Pad{"base32", "abcdefghijklmnopqrstuvwxyz234567", '=',
                                     LetterCase::kEither};
inline constexpr BitCodec kBase32PadUpper{"base32", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", '=',
                                          LetterCase::kEither};
inline constexpr BitCodec kBase32Hex{"base32hex", "0123456789abcdefghijklmnopqrstuv", '\0',
                                     LetterCase::kEither};
inline constexpr BitCodec kBase32HexUpper{"base32hex", "0123456789ABCDEFGHIJKLMNOPQRSTUV", '\0',
                                          LetterCase::kEither};
inline constexpr BitCodec kBase32HexPad{"base32hex", "0123456789abcdefghijklmnopqrstuv", '=',
                                        LetterCase::kEither};
inline constexpr BitCodec kBase32HexPadUpper{"base32hex", "0123456789ABCDEFGHIJKLMNOPQRSTUV", '=',
                                             LetterCase::kEither};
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
inline constexpr Base36Codec kBase36{"base36", "0123456789abcdefghijklmnopqrstuvwxyz",
                                     LetterCase::kEither};
inline constexpr Base36Codec kBase36Upper{"base36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                          LetterCase::kEither};
inline constexpr Base58Codec kBase58Btc{
    "base58", "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
inline constexpr Base58Codec kBase58Flickr{
    "base58", "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"};

}  // namespace varnolt::multiformats
