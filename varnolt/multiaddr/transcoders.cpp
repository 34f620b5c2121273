/*
 * Converts protocol values between their text and binary forms. Each kind of value has a StB
 * function that parses text into bytes and a BtS function that prints bytes; some also have a
 * check that works on bytes alone. These are wrapped into shared Transcoder objects, which the
 * protocol records hold. Several spellings can parse to the same bytes, and printing then yields
 * one normal form. The printers for IP addresses, ports and onion hosts index their input without
 * looking at its length, so they need the full size named in the protocol record.
 */
#include "varnolt/multiaddr/transcoders.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/multiformats/internal/base_n.hpp"
#include "varnolt/multiformats/multihash.hpp"

namespace varnolt::multiaddr {

namespace {

namespace mf = varnolt::multiformats;

// The i2p alphabets: standard base64 with "-" and "~" for "+" and "/", and
// lower-case base32, both padded with "=".
constexpr mf::BitCodec garlicBase64Encoding{
    "base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~", '='};
constexpr mf::BitCodec garlicBase32Encoding{"base32", "abcdefghijklmnopqrstuvwxyz234567", '='};
// Tor hosts: RFC 4648 base32 without padding; read in upper case, written in
// lower case.
constexpr const mf::BitCodec& onionDecoding = mf::kBase32Upper;
constexpr const mf::BitCodec& onionEncoding = mf::kBase32;

// Decimal signed 64-bit integers with an optional sign.
Result<std::int64_t> parseInt(std::string_view s) {
  // Keeps `s` whole for the error messages while the sign is stripped from `digits`.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checking every character first matters because from_chars stops quietly at the first
  // non-digit: "80x" would otherwise read as 80. A lone sign leaves no digits and is refused here
  // too.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Sprintf("parsing %q: invalid syntax", s));
  }
  std::uint64_t magnitude = 0;
  auto ec = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further than the positive one: 9223372036854775808 is refused,
  // but with a minus sign in front it is the smallest 64-bit value and passes.
  if (ec == std::errc::result_out_of_range ||
      (negative ? magnitude > kMax + 1 : magnitude > kMax)) {
    return Fail(Sprintf("parsing %q: value out of range", s));
  }
  // Negating while still unsigned avoids signed overflow for that smallest value, whose magnitude
  // does not fit in int64_t.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Ports are stored high byte first: 4001 is 0x0fa1 and becomes the bytes 0f a1. readPort reverses
// this.
void appendPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

std::uint16_t readPort(std::string_view b) {
  // The casts to unsigned char keep a byte such as 0xa1 from being sign-extended where char is
  // signed, which would spoil the high byte. Needs at least two bytes in `b`.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                    static_cast<unsigned char>(b[1]));
}

void appendDecimal(std::string& out, unsigned v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// inet_pton wants a NUL-terminated text; a NUL inside `s` must not cut it short.
bool parseIP(int family, std::string_view s, unsigned char* out) {
  char buf[64];
  // Refusing 64 characters and more leaves room for the terminator; valid address texts are
  // shorter than that.
  if (s.size() >= sizeof buf || std::memchr(s.data(), '\0', s.size()) != nullptr) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return inet_pton(family, buf, out) == 1;
}

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:0:0/96; the IPv4 address is in the 4
// bytes that follow.
constexpr unsigned char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(const unsigned char* ip6) { return std::memcmp(ip6, kV4MappedPrefix, 12) == 0; }

void appendIPv4(std::string& out, const unsigned char* ip4) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    appendDecimal(out, ip4[i]);
  }
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of
// two or more zero groups as "::". (inet_ntop would also print the
// deprecated IPv4-compatible addresses as ::a.b.c.d, which RFC 5952 does not.)
std::string formatIPv6(const unsigned char* ip) {
  // Eight groups of four digits and seven colons make 39 characters at most, and "::" only
  // shortens that, so 40 is enough. No terminator is written; the length is kept in `n`.
  char out[40];
  std::size_t n = 0;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (ip[2 * i] << 8) | ip[2 * i + 1];
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison lets the first of two equally long runs win. 2001:db8:0:0:1:0:0:1 has
    // runs of two at groups 2 and 5, and prints as 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out[n++] = ':';
      out[n++] = ':';
      // Moves to the last group of the run; the loop's own increment then steps past it.
      i += bestLen - 1;
      continue;
    }
    // The group right after the run gets no colon, since "::" already ends in one. Without a run,
    // best + bestLen is -1 and matches no group.
    if (i > 0 && i != best + bestLen) out[n++] = ':';
    unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g >> shift) & 0xf;
      // Skips leading zeros but keeps the last digit, so 0x0db8 prints as "db8" and a zero group
      // outside the run as "0".
      if (d != 0 || started || shift == 0) {
        out[n++] = ascii::kLowerHex[d];
        started = true;
      }
    }
  }
  return std::string(out, n);
}

// Shared by onion and onion3: `hostChars` base32 characters, a port.
Result<std::string> onionStBWith(std::string_view s, std::size_t hostChars, bool v3) {
  std::size_t colon = s.find(':');
  // Exactly one colon is accepted; a second one is reported with the same message as a missing
  // one.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return Fail(Sprintf("failed to parse onion addr: %s does not contain a port number", s));
  }
  std::string_view host = s.substr(0, colon);
  if (host.size() != hostChars) {
    if (v3) {
      return Fail(Sprintf("failed to parse onion addr: %s not a Tor onionv3 address. len == %d", s,
                          host.size()));
    }
    return Fail(Sprintf("failed to parse onion addr: %s not a Tor onion address", s));
  }
  // The decoder's alphabet is upper case, so folding the host first lets lower and mixed case
  // through. Only ASCII letters change; other characters are left for the decoder to judge.
  std::string upper(host);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string out;
  // Five bits a character: 16 characters give 10 bytes and 56 give 35, plus two for the port.
  out.reserve(hostChars * 5 / 8 + 2);
  if (auto ok = onionDecoding.DecodeAppend(upper, out); !ok) {
    return Fail(Sprintf("failed to decode base32 onion addr: %s %s", s, ok.error().Text()));
  }
  auto port = parseInt(s.substr(colon + 1));
  if (!port) return Fail(Sprintf("failed to parse onion addr: %s", port.error().Text()));
  // Both bounds are checked before the cast to 16 bits, which would otherwise wrap. Unlike
  // portStB, this refuses port 0.
  if (*port >= 65536) return Fail("failed to parse onion addr: port greater than 65536");
  if (*port < 1) return Fail("failed to parse onion addr: port less than 1");
  appendPort(out, static_cast<std::uint16_t>(*port));
  return out;
}

// The host takes the first `hostBytes` bytes and the port the two after them, so `b` must hold at
// least hostBytes + 2.
std::string onionBtSWith(std::string_view b, std::size_t hostBytes) {
  std::string out;
  // The extra 6 are the colon and up to five port digits.
  out.reserve(onionEncoding.EncodedSize(hostBytes) + 6);
  onionEncoding.Append(out, b.substr(0, hostBytes));
  out.push_back(':');
  appendDecimal(out, readPort(b.substr(hostBytes)));
  return out;
}

// Keeps only whether the multihash check passed and drops its value, which gives the result type
// that a validator returns.
Result<void> multihashCheck(std::string_view b) {
  auto mh = mf::multihash::Check(b);
  if (!mh) return Fail(mh.error());
  return {};
}

// Lets a transcoder without a byte check leave out the third argument; nullptr is then passed on
// in its place.
template <class StB, class BtS, class Val = std::nullptr_t>
std::shared_ptr<const Transcoder> builtin(StB s2b, BtS b2s, Val val = nullptr) {
  return NewTranscoderFromFunctions(s2b, b2s, val);
}

}  // namespace

// The functions are moved into one const object with shared ownership, so many protocol records
// can point at the same transcoder.
std::shared_ptr<const Transcoder> NewTranscoderFromFunctions(StringToBytesFunc s2b,
                                                             BytesToStringFunc b2s,
                                                             ValidateBytesFunc val) {
  return std::make_shared<const twrp>(std::move(s2b), std::move(b2s), std::move(val));
}

// --- ip4, ip6, ip6zone ------------------------------------------------------

Result<std::string> ip4StB(std::string_view s) {
  // Sixteen bytes although the result has four: the second attempt below parses a full IPv6
  // address into the same buffer.
  unsigned char ip[16];
  if (parseIP(AF_INET, s, ip)) return std::string(reinterpret_cast<char*>(ip), 4);
  if (parseIP(AF_INET6, s, ip) && isV4Mapped(ip)) {
    return std::string(reinterpret_cast<char*>(ip + 12), 4);
  }
  return Fail(Sprintf("failed to parse ip4 addr: %s", s));
}

Result<std::string> ip4BtS(std::string_view b) {
  std::string out;
  appendIPv4(out, reinterpret_cast<const unsigned char*>(b.data()));
  return out;
}

Result<std::string> ip6StB(std::string_view s) {
  unsigned char ip[16];
  if (parseIP(AF_INET6, s, ip)) return std::string(reinterpret_cast<char*>(ip), 16);
  if (parseIP(AF_INET, s, ip + 12)) {
    std::memcpy(ip, kV4MappedPrefix, 12);
    return std::string(reinterpret_cast<char*>(ip), 16);
  }
  return Fail(Sprintf("failed to parse ip6 addr: %s", s));
}

Result<std::string> ip6BtS(std::string_view b) {
  const auto* ip = reinterpret_cast<const unsigned char*>(b.data());
  // Mapped addresses print with a dotted tail, a form that ip6StB reads back to the same bytes;
  // formatIPv6 would write the tail as two hex groups.
  if (isV4Mapped(ip)) {
    std::string out = "::ffff:";
    appendIPv4(out, ip + 12);
    return out;
  }
  return formatIPv6(ip);
}

Result<std::string> ip6zoneStB(std::string_view s) {
  if (s.empty()) return Fail("empty ip6zone");
  // A slash separates the parts of a multiaddress text, so a zone containing one could not be read
  // back as a single value.
  if (s.find('/') != std::string_view::npos) {
    return Fail(Sprintf("IPv6 zone ID contains '/': %s", s));
  }
  return std::string(s);
}

Result<std::string> ip6zoneBtS(std::string_view b) {
  if (b.empty()) return Fail("invalid length (should be > 0)");
  return std::string(b);
}

// Applies to bytes the same two rules that ip6zoneStB applies to text.
Result<void> ip6zoneVal(std::string_view b) {
  if (b.empty()) return Fail("invalid length (should be > 0)");
  if (b.find('/') != std::string_view::npos) {
    return Fail(Sprintf("IPv6 zone ID contains '/': %s", b));
  }
  return {};
}

// --- port -------------------------------------------------------------------

Result<std::string> portStB(std::string_view s) {
  auto n = parseInt(s);
  if (!n) return Fail(Sprintf("failed to parse port addr: %s", n.error().Text()));
  // With the check below this leaves 0 to 65535, the range that fits the two stored bytes. A sign
  // or leading zeros are accepted but not kept: "+080" prints as "80".
  if (*n >= 65536) return Fail("failed to parse port addr: greater than 65536");
  // Wrapping a negative number to 16 bits would store a port nobody wrote.
  if (*n < 0) return Fail("failed to parse port addr: less than 0");
  std::string out;
  appendPort(out, static_cast<std::uint16_t>(*n));
  return out;
}

Result<std::string> portBtS(std::string_view b) {
  std::string out;
  appendDecimal(out, readPort(b));
  return out;
}

// --- onion, onion3 ----------------------------------------------------------

Result<std::string> onionStB(std::string_view s) { return onionStBWith(s, 16, false); }
// 10 and 35 are the decoded sizes of the 16 and 56 host characters that the parsers demand; the
// numbers in each pair must change together.
Result<std::string> onionBtS(std::string_view b) { return onionBtSWith(b, 10); }
Result<std::string> onion3StB(std::string_view s) { return onionStBWith(s, 56, true); }
Result<std::string> onion3BtS(std::string_view b) { return onionBtSWith(b, 35); }

// --- garlic64, garlic32 -----------------------------------------------------

Result<std::string> garlic64StB(std::string_view s) {
  auto lengthError = [&] {
    return Fail(
        Sprintf("failed to parse garlic addr: %s not an i2p base64 address. len: %d", s, s.size()));
  };
  // Without padding, 516 characters decode to 387 bytes and 616 to 462.
  if (s.size() < 516 || s.size() > 616) return lengthError();
  auto bytes = garlicBase64Encoding.Decode(s);
  if (!bytes) {
    return Fail(Sprintf("failed to decode base64 i2p addr: %s %s", s, bytes.error().Text()));
  }
  // A text that decodes to fewer bytes than the binary form allows (516
  // characters ending in "==") is refused here, so that it always prints.
  if (!garlic64Validate(*bytes)) return lengthError();
  return std::move(*bytes);
}

// The smallest size, 386 bytes, is what 516 characters with a single "=" decode to. Only the lower
// bound is checked here; the upper one exists for text alone. Parsing and printing both go through
// this check.
Result<void> garlic64Validate(std::string_view b) {
  if (b.size() < 386) {
    return Fail(Sprintf("failed to validate garlic addr: %s not an i2p base64 address. len: %d", b,
                        b.size()));
  }
  return {};
}

Result<std::string> garlic64BtS(std::string_view b) {
  if (auto ok = garlic64Validate(b); !ok) return Fail(ok.error());
  return garlicBase64Encoding.Encode(b);
}

Result<std::string> garlic32StB(std::string_view s) {
  auto lengthError = [&] {
    return Fail(
        Sprintf("failed to parse garlic addr: %s not a i2p base32 address. len: %d", s, s.size()));
  };
  // Lets through 52 characters, or 56 and more. Whether the decoded size is allowed is settled
  // after decoding.
  if (s.size() != 52 && s.size() <= 55) return lengthError();
  // The text form carries no padding, but the codec is set up with "=", so it is filled up to a
  // multiple of 8: 52 characters get four "=" and decode to 32 bytes.
  std::string padded(s);
  while (padded.size() % 8 != 0) padded.push_back('=');
  auto bytes = garlicBase32Encoding.Decode(padded);
  if (!bytes) {
    return Fail(Sprintf("failed to decode base32 garlic addr: %s, err: %v len: %v", padded,
                        bytes.error().Text(), padded.size()));
  }
  // The binary form takes 32 bytes, or 35 and more; a text that decodes to
  // any other count (55 characters, or padding of its own) would not print.
  if (!garlic32Validate(*bytes)) return lengthError();
  return std::move(*bytes);
}

Result<void> garlic32Validate(std::string_view b) {
  if (b.size() != 32 && b.size() < 35) {
    return Fail(Sprintf("failed to validate garlic addr: %s not an i2p base32 address. len: %d", b,
                        b.size()));
  }
  return {};
}

Result<std::string> garlic32BtS(std::string_view b) {
  if (auto ok = garlic32Validate(b); !ok) return Fail(ok.error());
  // The encoder pads its output; removing the "=" gives the form garlic32StB expects, so 32 bytes
  // print as 52 characters, not 56.
  std::string out = garlicBase32Encoding.Encode(b);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// --- p2p --------------------------------------------------------------------

Result<std::string> p2pStB(std::string_view s) {
  auto fail = [&](const Error& e) {
    return Fail(Sprintf("failed to parse p2p addr: %s %s", s, e.Text()));
  };
  // These prefixes are taken as a bare base58 multihash, and a failure is final: the text is not
  // tried as a CID afterwards.
  if (s.starts_with("Qm") || s.starts_with("1")) {
    auto mh = mf::multihash::FromB58String(s);
    if (!mh) return fail(mh.error());
    return std::move(*mh);
  }
  auto c = cid::Decode(s);
  if (!c) {
    // Peers whose hash is not sha2-256 or identity print in base58btc
    // without "Qm" or "1" in front; they must read back.
    if (auto mh = mf::multihash::FromB58String(s)) return std::move(*mh);
    return fail(c.error());
  }
  // A CID is accepted only if its codec marks it as a peer key; one that refers to other content
  // is refused even when its hash is well formed.
  if (c->Type() != cid::P2pKey) {
    return Fail(Sprintf("failed to parse p2p addr: %s has the invalid codec %d", s, c->Type()));
  }
  // Only the multihash is stored. A peer given as a CID therefore has the same bytes as one given
  // in base58, and p2pBtS prints both in base58.
  std::string hash = c->Hash();
  if (auto ok = p2pVal(hash); !ok) return fail(ok.error());
  return hash;
}

Result<void> p2pVal(std::string_view b) { return multihashCheck(b); }

Result<std::string> p2pBtS(std::string_view b) {
  // Checks before encoding, so bytes that are not a multihash give an error instead of a text that
  // p2pStB could not read.
  if (auto ok = multihashCheck(b); !ok) return Fail(ok.error());
  return mf::kBase58Btc.Encode(b);
}

// --- unix, dns --------------------------------------------------------------

Result<std::string> unixStB(std::string_view s) { return std::string(s); }
Result<std::string> unixBtS(std::string_view b) { return std::string(b); }

// Names are copied unchanged both ways; the rule against slashes is in dnsVal, which looks at the
// bytes.
Result<std::string> dnsStB(std::string_view s) { return std::string(s); }
Result<std::string> dnsBtS(std::string_view b) { return std::string(b); }

Result<void> dnsVal(std::string_view b) {
  if (b.find('/') != std::string_view::npos) {
    return Fail(Sprintf("domain name %q contains a slash", b));
  }
  return {};
}

// --- the shared instances ---------------------------------------------------

#define VARNOLT_TRANSCODER(name, ...)                                        \
  const std::shared_ptr<const Transcoder>& name() {                          \
    static const std::shared_ptr<const Transcoder> t = builtin(__VA_ARGS__); \
    return t;                                                                \
  }
// Each function builds its transcoder on the first call and returns the same one from then on.
// That sharing matters for comparing Protocol records, since their equality compares the
// transcoder pointers: two separately built but identical transcoders would make records differ.
// Kinds listed without a third function have no byte check. Records copy the shared pointer, so a
// transcoder lives on in the registry even after these statics are destroyed at exit.
VARNOLT_TRANSCODER(TranscoderIP4, ip4StB, ip4BtS)
VARNOLT_TRANSCODER(TranscoderIP6, ip6StB, ip6BtS)
VARNOLT_TRANSCODER(TranscoderIP6Zone, ip6zoneStB, ip6zoneBtS, ip6zoneVal)
VARNOLT_TRANSCODER(TranscoderPort, portStB, portBtS)
VARNOLT_TRANSCODER(TranscoderOnion, onionStB, onionBtS)
VARNOLT_TRANSCODER(TranscoderOnion3, onion3StB, onion3BtS)
VARNOLT_TRANSCODER(TranscoderGarlic64, garlic64StB, garlic64BtS, garlic64Validate)
VARNOLT_TRANSCODER(TranscoderGarlic32, garlic32StB, garlic32BtS, garlic32Validate)
VARNOLT_TRANSCODER(TranscoderP2P, p2pStB, p2pBtS, p2pVal)
VARNOLT_TRANSCODER(TranscoderUnix, unixStB, unixBtS)
VARNOLT_TRANSCODER(TranscoderDns, dnsStB, dnsBtS, dnsVal)
#undef VARNOLT_TRANSCODER

}  // namespace varnolt::multiaddr
