/*
 * Picks a codec by the first character of a text and leaves the rest to it. A constant table of
 * 256 rows, indexed by that character, drives both directions: the encoder writes its prefix and
 * lets the row's codec append the body, while decoding looks up the first character and passes on
 * what follows it. The codec sits in the row as an untyped pointer, so each switch on the kind
 * casts it back to its real type.
 */
#include "varnolt/multiformats/multibase.hpp"

#include <array>

#include "varnolt/multiformats/internal/base_n.hpp"

namespace varnolt::multiformats::multibase {
namespace {

// One row per prefix character: which kind of codec and which instance.
struct Base {
  // Tells which type codec points to; a row whose kind and pointer disagree would make the casts
  // below undefined. The default, kNone, marks a character that names no base.
  enum Kind : unsigned char { kNone, kIdentity, kBits, kBase36, kBase58 } kind = kNone;
  const void* codec = nullptr;
};

constexpr std::array<Base, 256> kBases = [] {
  std::array<Base, 256> t{};
  auto bits = [&](char c, const BitCodec& codec) {
    t[static_cast<unsigned char>(c)] = {Base::kBits, &codec};
  };
  t[0] = {Base::kIdentity, nullptr};
  bits('0', kBase2);
  bits('f', kBase16);
  bits('F', kBase16Upper);
  bits('b', kBase32);
  bits('B', kBase32Upper);
  bits('c', kBase32Pad);
  bits('C', kBase32PadUpper);
  bits('v', kBase32Hex);
  bits('V', kBase32HexUpper);
  bits('t', kBase32HexPad);
  bits('T', kBase32HexPadUpper);
  bits('m', kBase64);
  bits('u', kBase64Url);
  bits('M', kBase64Pad);
  bits('U', kBase64UrlPad);
  t['k'] = {Base::kBase36, &kBase36};
  t['K'] = {Base::kBase36, &kBase36Upper};
  t['z'] = {Base::kBase58, &kBase58Btc};
  t['Z'] = {Base::kBase58, &kBase58Flickr};
  return t;
}();

// Goes through unsigned char because plain char may be signed: '\xff' would then index row -1
// instead of row 255.
const Base& Lookup(char prefix) { return kBases[static_cast<unsigned char>(prefix)]; }

}  // namespace

const Error& ErrUnsupportedEncoding() {
  static const Error e("selected encoding not supported");
  return e;
}

const Error& ErrEmptyText() {
  static const Error e("cannot decode multibase for zero length string");
  return e;
}

Result<Encoder> NewEncoder(char prefix) {
  if (Lookup(prefix).kind == Base::kNone) return Fail(ErrUnsupportedEncoding());
  return Encoder(static_cast<Encoding>(prefix));
}

void Encoder::AppendEncoded(std::string& out, std::string_view bytes) const {
  const Base& b = Lookup(Prefix());
  out.push_back(Prefix());
  switch (b.kind) {
    case Base::kIdentity:
      out.append(bytes);
      break;
    case Base::kBits:
      static_cast<const BitCodec*>(b.codec)->Append(out, bytes);
      break;
    case Base::kBase36:
      static_cast<const Base36Codec*>(b.codec)->Append(out, bytes);
      break;
    case Base::kBase58:
      static_cast<const Base58Codec*>(b.codec)->Append(out, bytes);
      break;
    case Base::kNone:
      break;  // not constructible
  }
}

std::string Encoder::Encode(std::string_view bytes) const {
  std::string out;
  // Exact for the bit-group bases, an upper bound for the big-number ones
  // (a base36 symbol holds over 5.1 bits, a base58 one over 5.8).
  const Base& b = Lookup(Prefix());
  std::size_t size = bytes.size();
  if (b.kind == Base::kBits) size = static_cast<const BitCodec*>(b.codec)->EncodedSize(size);
  // For 12 bytes this gives 12 * 8 / 5 + 1 = 20, enough for the 19 base36 symbols that 96 bits can
  // need at most.
  if (b.kind == Base::kBase36 || b.kind == Base::kBase58) size = size * 8 / 5 + 1;
  out.reserve(1 + size);
  AppendEncoded(out, bytes);
  return out;
}

Result<Encoding> DecodeAppend(std::string_view text, std::string& out) {
  if (text.empty()) return Fail(ErrEmptyText());
  const Base& b = Lookup(text[0]);
  const std::string_view body = text.substr(1);
  // Starts out as success, so the identity case, which never assigns it, passes the check after
  // the switch.
  Result<void> r;
  switch (b.kind) {
    case Base::kNone:
      return Fail(ErrUnsupportedEncoding());
    case Base::kIdentity:
      out.append(body);
      break;
    case Base::kBits:
      r = static_cast<const BitCodec*>(b.codec)->DecodeAppend(body, out);
      break;
    case Base::kBase36:
      r = static_cast<const Base36Codec*>(b.codec)->DecodeAppend(body, out);
      break;
    case Base::kBase58:
      r = static_cast<const Base58Codec*>(b.codec)->DecodeAppend(body, out);
      break;
  }
  if (!r) return Fail(r.error());
  return static_cast<Encoding>(text[0]);
}

Result<Decoded> Decode(std::string_view text) {
  Decoded d{Encoding::Identity, {}};
  auto e = DecodeAppend(text, d.bytes);
  if (!e) return Fail(e.error());
  // Identity was only a filler until here; the prefix that was read decides.
  d.encoding = *e;
  return d;
}

}  // namespace varnolt::multiformats::multibase
