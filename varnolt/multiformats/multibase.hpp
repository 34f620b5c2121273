// Multibase: text that names its own base by its first character. Encoder
// writes one base (checked when made); Decode reads any base it knows.
#pragma once

#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::multiformats::multibase {

// The prefix character of each known base.
enum class Encoding : unsigned char {
  Identity = 0x00,
  Base2 = '0',
  Base16 = 'f',
  Base16Upper = 'F',
  Base32 = 'b',
  Base32Upper = 'B',
  Base32pad = 'c',
  Base32padUpper = 'C',
  Base32hex = 'v',
  Base32hexUpper = 'V',
  Base32hexPad = 't',
  Base32hexPadUpper = 'T',
  Base36 = 'k',
  Base36Upper = 'K',
  Base58BTC = 'z',
  Base58Flickr = 'Z',
  Base64 = 'm',
  Base64url = 'u',
  Base64pad = 'M',
  Base64urlPad = 'U',
};

// "selected encoding not supported": an unknown prefix.
[[nodiscard]] const Error& ErrUnsupportedEncoding();
// "cannot decode multibase for zero length string"
[[nodiscard]] const Error& ErrEmptyText();

class Encoder {
 public:
  Encoding encoding() const noexcept { return encoding_; }
  char Prefix() const noexcept { return static_cast<char>(encoding_); }

  // The multibase text of `bytes`, prefix included.
  std::string Encode(std::string_view bytes) const;
  void AppendEncoded(std::string& out, std::string_view bytes) const;

 private:
  friend Result<Encoder> NewEncoder(char prefix);
  explicit Encoder(Encoding e) : encoding_(e) {}
  Encoding encoding_;
};

// An encoder for the base named by `prefix`; ErrUnsupportedEncoding otherwise.
[[nodiscard]] Result<Encoder> NewEncoder(char prefix);
inline Result<Encoder> NewEncoder(Encoding e) { return NewEncoder(static_cast<char>(e)); }

struct Decoded {
  Encoding encoding;
  std::string bytes;
};

// Reads multibase text. An unknown prefix gives ErrUnsupportedEncoding, the
// empty text ErrEmptyText; the base's own errors pass through unchanged. The
// bases of one letter case (base16, base32, base32hex, base36, padded or not)
// read the body in any case under either prefix letter; the prefix given is
// the one reported.
[[nodiscard]] Result<Decoded> Decode(std::string_view text);
// Appends the bytes to `out` (left as it was on error) and says which base.
[[nodiscard]] Result<Encoding> DecodeAppend(std::string_view text, std::string& out);

}  // namespace varnolt::multiformats::multibase
