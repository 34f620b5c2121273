/*
 * Checks the protocol registry, the conversions between text and bytes, the single transcoders and
 * the address values, largely through tables of input and expected result. Binary forms are
 * written as spaced hex, which Hex reads and ToHex prints. Many error texts are compared word for
 * word, so rewording a message in the library breaks tests here. The registry is shared by the
 * whole process and keeps what is added, so a protocol registered by one test is still there for
 * the tests that run after it.
 */
#include "varnolt/multiaddr/multiaddr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/multiaddr/codec.hpp"
#include "varnolt/multiaddr/protocols.hpp"
#include "varnolt/multiaddr/util.hpp"
#include "varnolt/multiaddr/varint.hpp"
#include "varnolt/multiformats/multihash.hpp"

namespace varnolt::multiaddr {
namespace {

using ::testing::HasSubstr;

// Reads hex pairs with optional spaces between them. On a space, i steps back one and the loop
// adds two, a net move of one, so the pairs line up again: for "91 02" i runs 0, 2, then 3. A
// single digit left at the end is ignored.
std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes the same spaced notation as the tables, with no space at either end. Taking each char as
// unsigned char keeps bytes from 80 hex upwards from turning negative.
std::string ToHex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    ascii::AppendHexByte(out, c);
  }
  return out;
}

// A sha2-256 peer id and the same multihash as content identifiers.
constexpr std::string_view kPeer = "QmPzTpaUpT5VTaFiJbJ6DWsuSoujbs518chS9urkcYYun9";
// 34 bytes: hash function 12, digest length 20 (32 in decimal) and the digest itself. Inside an
// address they follow the length prefix 22, which is 34 in hex.
constexpr std::string_view kPeerHex =
    "12 20 18 8b 72 33 04 fa 78 84 03 e0 17 f4 9b 4e 5c 95 9e 43 54 3f 39 8f 5a e6 ab 31 09 8f ef "
    "95 b1 72";
// This identifier and the next carry the same hash and differ in their codec: p2p-key is accepted
// as a peer id, while dag-pb, codec 112, is refused.
constexpr std::string_view kPeerCidP2pKey =
    "bafzbeiayrnzdgbh2pccahyax6snu4xevtzbvipzzr5nonkzrbgh67fnroi";
constexpr std::string_view kPeerCidDagPb =
    "bafybeiayrnzdgbh2pccahyax6snu4xevtzbvipzzr5nonkzrbgh67fnroi";

// Uses EXPECT because ASSERT works only in functions that return void. A failed parse is recorded
// and gives nullptr, which the caller must not dereference.
std::shared_ptr<const Multiaddr> Must(std::string_view text) {
  auto m = NewMultiaddr(text);
  EXPECT_TRUE(m.has_value()) << text << ": " << (m ? "" : m.error().Text());
  return m ? *m : nullptr;
}

// Fills a record with a VCode derived from its code, so the two agree. The defaults describe a
// protocol without a value: size 0 and no transcoder. A code outside 0 to 2^31-1 would end the
// test program inside CodeToVarint.
Protocol Record(std::string name, std::int64_t code, std::int64_t size = 0, bool path = false,
                std::shared_ptr<const Transcoder> transcoder = nullptr) {
  Protocol p;
  p.Name = std::move(name);
  p.Code = code;
  p.VCode = CodeToVarint(code);
  p.Size = size;
  p.Path = path;
  p.Transcoder = std::move(transcoder);
  return p;
}

// --- registry ----------------------------------------------------------------

TEST(Registry, BuiltInProtocolsInOrder) {
  std::vector<std::string> names;
  for (const Protocol& p : Protocols()) names.push_back(p.Name);
  // At least 28 and not exactly 28, because other tests may already have added records of their
  // own in this process. Cutting the list to 28 drops those and still pins the order of the
  // built-in ones.
  ASSERT_GE(names.size(), 28u);
  names.resize(28);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ip4",   "tcp",    "dns",      "dns4",     "dns6", "dnsaddr",
                       "udp",   "dccp",   "ip6",      "ip6zone",  "sctp", "p2p-circuit",
                       "onion", "onion3", "garlic64", "garlic32", "utp",  "udt",
                       "quic",  "http",   "https",    "p2p",      "unix", "p2p-webrtc-direct",
                       "tls",   "noise",  "ws",       "wss"}));
  Protocol udp = ProtocolWithCode(P_UDP);
  EXPECT_EQ(udp.Name, "udp");
  // 273 is 2 * 128 + 17. The low seven bits come first with the continuation bit set, giving 91
  // hex, and 02 follows.
  EXPECT_EQ(udp.VCode, Hex("91 02"));
  // Sizes count bits, so the two bytes of a port are 16.
  EXPECT_EQ(udp.Size, 16);
  EXPECT_TRUE(ProtocolWithName("unix").Path);
  EXPECT_EQ(ProtocolWithName("ws").Transcoder, nullptr);
  // Compares pointers: both protocols must share one transcoder object, not merely hold equal
  // ones.
  EXPECT_EQ(ProtocolWithName("dns4").Transcoder, ProtocolWithName("dnsaddr").Transcoder);
}

TEST(Registry, NamesAndAliases) {
  // An alias finds the p2p record itself, name included, which is why text parsed as /tulm or
  // /kavo prints as /p2p.
  for (const char* name : {"p2p", "tulm", "kavo"}) {
    Protocol p = ProtocolWithName(name);
    EXPECT_EQ(p.Code, 421) << name;
    EXPECT_EQ(p.Name, "p2p") << name;
  }
  EXPECT_EQ(ProtocolWithCode(421).Name, "p2p");
  // Names are case-sensitive. A miss gives a default record with code 0 instead of an error, so
  // callers have to look at the code.
  EXPECT_EQ(ProtocolWithName("IP4"), Protocol{});
  EXPECT_EQ(ProtocolWithName("").Code, 0);
  EXPECT_EQ(ProtocolWithCode(7), Protocol{});
}

TEST(Registry, AddProtocolRefusals) {
  struct Case {
    Protocol p;
    std::string error;
  };
  // Each record breaks a single rule: a name taken by an alias, a code in use, a size without a
  // transcoder, and a path flag on a protocol that is not length-prefixed.
  const std::vector<Case> cases = {
      {Record("tulm", 9001), "protocol by the name \"tulm\" already exists"},
      {Record("fresh", 6), "protocol code 6 already taken by \"tcp\""},
      {Record("fresh", 9001, 16), "protocols with arguments must define transcoders"},
      {Record("fresh", 9001, 0, true), "path protocols must have variable-length sizes"},
  };
  const std::size_t before = Protocols().size();
  for (const Case& c : cases) {
    auto r = AddProtocol(c.p);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A refused record must not be half registered: the list keeps its length, and the name still
  // finds nothing.
  EXPECT_EQ(Protocols().size(), before);
  EXPECT_EQ(ProtocolWithName("fresh").Code, 0);
}

TEST(Registry, AddedProtocolParsesAndReads) {
  Protocol p = Record("test-added", 7777, LengthPrefixedVarSize, false, TranscoderDns());
  ASSERT_TRUE(AddProtocol(p).has_value());
  EXPECT_EQ(Protocols().back(), p);
  auto m = Must("/ip4/1.2.3.4/test-added/hello");
  ASSERT_TRUE(m);
  // 7777 is 60 * 128 + 97, so its code is written e1 3c. The 05 after it is the length prefix of
  // hello, present because the record was added with a length-prefixed size.
  EXPECT_EQ(ToHex(m->Bytes()), "04 01 02 03 04 e1 3c 05 68 65 6c 6c 6f");
  // Reading the bytes back sends the new protocol through its validator and its printer as well,
  // which parsing the text alone would not do.
  auto back = NewMultiaddrBytes(m->Bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->String(), "/ip4/1.2.3.4/test-added/hello");
}

TEST(Registry, CodeToVarint) {
  EXPECT_EQ(CodeToVarint(0), Hex("00"));
  EXPECT_EQ(CodeToVarint(4), Hex("04"));
  EXPECT_EQ(CodeToVarint(273), Hex("91 02"));
  EXPECT_EQ(CodeToVarint(421), Hex("a5 03"));
  // 2^31-1 has 31 bits: four full groups of seven give ff each, and the three bits left over give
  // 07.
  EXPECT_EQ(CodeToVarint(2147483647), Hex("ff ff ff ff 07"));
  // EXPECT_EXIT runs the call in a child process, so a stop with status 2 can be checked without
  // ending the test run.
  EXPECT_EXIT(CodeToVarint(2147483648), ::testing::ExitedWithCode(2), "invalid code");
  EXPECT_EXIT(CodeToVarint(-1), ::testing::ExitedWithCode(2), "invalid code");
}

// --- text form -----------------------------------------------------------------

struct TextCase {
  std::string text;
  std::string bytes;    // hex, when the text parses
  std::string printed;  // when it differs from the text
};

// Takes each text to bytes and back. Where the printed form differs, the input was another
// spelling of the same address, such as an alias, upper-case letters, leading zeros or trailing
// slashes.
TEST(Codec, TextToBytes) {
  const std::vector<TextCase> cases = {
      {"/ip4/127.0.0.1/tcp/4001", "04 7f 00 00 01 06 0f a1", ""},
      {"/ip4/127.0.0.1/tcp/4001/", "04 7f 00 00 01 06 0f a1", "/ip4/127.0.0.1/tcp/4001"},
      {"/ip4/127.0.0.1/tcp/4001///", "04 7f 00 00 01 06 0f a1", "/ip4/127.0.0.1/tcp/4001"},
      {"/dns4/host1/tcp/80", "36 05 68 6f 73 74 31 06 00 50", ""},
      {"/unix/tmp/sock", "90 03 09 2f 74 6d 70 2f 73 6f 63 6b", ""},
      {"/unix/a//b/", "90 03 05 2f 61 2f 2f 62", "/unix/a//b"},
      {"/unix/tmp/sock/ip4/1.2.3.4", "90 03 15 " + ToHex("/tmp/sock/ip4/1.2.3.4"), ""},
      {"/p2p-circuit", "a2 02", ""},
      {"/ip4/::ffff:1.2.3.4", "04 01 02 03 04", "/ip4/1.2.3.4"},
      {"/ip6/1.2.3.4", "29 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04", "/ip6/::ffff:1.2.3.4"},
      {"/ip6/::1", "29 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", ""},
      {"/ip6/2001:0DB8:0:0:1:0:0:1", "29 20 01 0d b8 00 00 00 00 00 01 00 00 00 00 00 01",
       "/ip6/2001:db8::1:0:0:1"},
      {"/ip6/2001:db8:0:1:1:1:1:1", "29 20 01 0d b8 00 00 00 01 00 01 00 01 00 01 00 01", ""},
      {"/ip6/::2:3", "29 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 03", ""},
      {"/ip6/::", "29 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", ""},
      {"/ip6zone/eth0", "2a 04 65 74 68 30", ""},
      {"/tcp/65535", "06 ff ff", ""},
      {"/tcp/0", "06 00 00", ""},
      {"/udp/+0080", "91 02 00 50", "/udp/80"},
      {"/dns4//tcp/1", "36 00 06 00 01", "/dns4/tcp/1"},
      {"/tulm/" + std::string(kPeer), "a5 03 22 " + std::string(kPeerHex),
       "/p2p/" + std::string(kPeer)},
      {"/kavo/" + std::string(kPeer), "a5 03 22 " + std::string(kPeerHex),
       "/p2p/" + std::string(kPeer)},
      {"/p2p/" + std::string(kPeerCidP2pKey), "a5 03 22 " + std::string(kPeerHex),
       "/p2p/" + std::string(kPeer)},
      {"/onion/aaimaq4ygg2iegci:80", "bc 03 00 10 c0 43 98 31 b4 82 18 48 00 50", ""},
      {"/onion/AAIMAQ4ygg2iegci:80", "bc 03 00 10 c0 43 98 31 b4 82 18 48 00 50",
       "/onion/aaimaq4ygg2iegci:80"},
  };
  for (const TextCase& c : cases) {
    auto b = stringToBytes(c.text);
    // ASSERT stops here on a failed parse, because the next line dereferences b.
    ASSERT_TRUE(b.has_value()) << c.text << ": " << b.error().Text();
    EXPECT_EQ(ToHex(*b), c.bytes) << c.text;
    auto s = bytesToString(*b);
    ASSERT_TRUE(s.has_value()) << c.text;
    EXPECT_EQ(*s, c.printed.empty() ? c.text : c.printed) << c.text;
  }
}

TEST(Codec, TextErrors) {
  const std::string peer(kPeer);
  // Messages quote the text after its trailing slashes are removed, so /tcp/x/ is reported as
  // /tcp/x and /// as an empty string. An empty segment is judged by its place: after ip4 it is a
  // value that fails to parse, after a finished component it is an unknown protocol name. Quoted
  // parts show a tab as an escape, while the ip4 transcoder's own part repeats it raw.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "failed to parse multiaddr \"\": empty multiaddr"},
      {"/", "failed to parse multiaddr \"\": empty multiaddr"},
      {"///", "failed to parse multiaddr \"\": empty multiaddr"},
      {"ip4/127.0.0.1", "failed to parse multiaddr \"ip4/127.0.0.1\": must begin with /"},
      {"/ip4//tcp/1",
       "failed to parse multiaddr \"/ip4//tcp/1\": invalid value \"\" for protocol ip4: failed "
       "to parse ip4 addr: "},
      {"/tcp/1//udp/2", "failed to parse multiaddr \"/tcp/1//udp/2\": unknown protocol "},
      {"/IP4/1.2.3.4", "failed to parse multiaddr \"/IP4/1.2.3.4\": unknown protocol IP4"},
      {"/tcp", "failed to parse multiaddr \"/tcp\": unexpected end of multiaddr"},
      {"/unix/", "failed to parse multiaddr \"/unix\": unexpected end of multiaddr"},
      {"/tcp/x/",
       "failed to parse multiaddr \"/tcp/x\": invalid value \"x\" for protocol tcp: failed to "
       "parse port addr: parsing \"x\": invalid syntax"},
      {"/ip4/::1",
       "failed to parse multiaddr \"/ip4/::1\": invalid value \"::1\" for protocol ip4: failed "
       "to parse ip4 addr: ::1"},
      {"/ip4/1.2.3.4\t",
       "failed to parse multiaddr \"/ip4/1.2.3.4\\t\": invalid value "
       "\"1.2.3.4\\t\" for protocol ip4: failed to parse ip4 addr: 1.2.3.4\t"},
      {"/ip6/fe80::1%eth0",
       "failed to parse multiaddr \"/ip6/fe80::1%eth0\": invalid value \"fe80::1%eth0\" for "
       "protocol ip6: failed to parse ip6 addr: fe80::1%eth0"},
      {"/tcp/65536",
       "failed to parse multiaddr \"/tcp/65536\": invalid value \"65536\" for protocol tcp: "
       "failed to parse port addr: greater than 65536"},
      {"/tcp/-1",
       "failed to parse multiaddr \"/tcp/-1\": invalid value \"-1\" for protocol tcp: failed to "
       "parse port addr: less than 0"},
      {"/tcp/99999999999999999999",
       "failed to parse multiaddr \"/tcp/99999999999999999999\": invalid value "
       "\"99999999999999999999\" for protocol tcp: failed to parse port addr: parsing "
       "\"99999999999999999999\": value out of range"},
      {"/ip6zone/", "failed to parse multiaddr \"/ip6zone\": unexpected end of multiaddr"},
      {"/p2p/" + std::string(kPeerCidDagPb),
       "failed to parse multiaddr \"/p2p/" + std::string(kPeerCidDagPb) + "\": invalid value \"" +
           std::string(kPeerCidDagPb) + "\" for protocol p2p: failed to parse p2p addr: " +
           std::string(kPeerCidDagPb) + " has the invalid codec 112"},
  };
  for (const auto& [text, error] : cases) {
    auto b = NewMultiaddr(text);
    ASSERT_FALSE(b.has_value()) << text;
    EXPECT_EQ(b.error().Text(), error) << text;
  }
}

TEST(Codec, BytesErrors) {
  // For input cut short the size in the message is what was left, not what was needed: 04 7f 00 00
  // has three of four bytes, and 36 05 68 6f has two of five. 80 00 spells zero in two bytes where
  // one is enough, and 80 alone promises another byte that never comes. 80 80 80 80 08 is 8 *
  // 2^28, which is 2^31 and so one above the largest code; it shares its message with the much
  // longer run of ff.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty multiaddr"},
      {"04 7f 00 00", "invalid value for size 3"},
      {"06 0f a1 06", "invalid value for size 0"},
      {"80 00", "varint not minimally encoded"},
      {"80", "varints malformed, could not reach the end"},
      {"ff ff ff ff ff ff ff ff ff", "varints larger than uint63 not supported"},
      {"80 80 80 80 08", "varints larger than uint63 not supported"},
      {"07", "no protocol with code 7"},
      {"36", "varints malformed, could not reach the end"},
      {"36 05 68 6f", "invalid value for size 2"},
      {"36 03 61 2f 62", "domain name \"a/b\" contains a slash"},
      {"2a 00", "invalid length (should be > 0)"},
      {"2a 03 61 2f 62", "IPv6 zone ID contains '/': a/b"},
      {"bf 03 21 " + ToHex(std::string(33, 'x')),
       "failed to validate garlic addr: " + std::string(33, 'x') +
           " not an i2p base32 address. len: 33"},
  };
  for (const auto& [hex, error] : cases) {
    auto m = NewMultiaddrBytes(Hex(hex));
    ASSERT_FALSE(m.has_value()) << hex;
    EXPECT_EQ(m.error().Text(), error) << hex;
  }
  // 12 05 00 announces five digest bytes and holds one. The multihash reader's error must come
  // through unchanged, so the expected text is taken from that reader instead of being spelled out
  // here.
  auto notMultihash = NewMultiaddrBytes(Hex("a5 03 03 12 05 00"));
  ASSERT_FALSE(notMultihash.has_value());
  auto mhError = multiformats::multihash::Check(Hex("12 05 00"));
  ASSERT_FALSE(mhError.has_value());
  EXPECT_EQ(notMultihash.error().Text(), mhError.error().Text());
}

TEST(Codec, BytesToText) {
  EXPECT_EQ(bytesToString(Hex("04 7f 00 00 01")).value(), "/ip4/127.0.0.1");
  EXPECT_EQ(bytesToString(Hex("a2 02")).value(), "/p2p-circuit");
  // Ports from the binary form are not range-checked, onion ports neither.
  EXPECT_EQ(bytesToString(Hex("bc 03 00 10 c0 43 98 31 b4 82 18 48 00 00")).value(),
            "/onion/aaimaq4ygg2iegci:0");
  // Reading stops after the first component: n is 3 and 91 02 stays untouched. The value starts at
  // offset 1, right behind the one-byte code, as tcp has a fixed size and no length prefix. The
  // result owns its bytes, so the temporary from Hex may go.
  auto c = readComponent(Hex("06 00 50 91 02"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->n, 3u);
  EXPECT_EQ(c->component.String(), "/tcp/80");
  EXPECT_EQ(c->component.offset(), 1u);
}

// --- transcoders -------------------------------------------------------------------

TEST(Transcoders, Onion) {
  const std::string host3 = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypsaijc";
  // 56 base32 characters hold 56 * 5 / 8 = 35 bytes, and the port adds two, giving 37. The shorter
  // onion form has 16 characters, so 10 bytes and 12 with the port.
  EXPECT_EQ(onion3StB(host3 + ":443").value().size(), 37u);
  EXPECT_EQ(onion3BtS(onion3StB(host3 + ":443").value()).value(), host3 + ":443");
  EXPECT_EQ(onionStB("aaimaq4ygg2iegci:1").value().size(), 12u);
  // A second colon gets the same message as no colon at all. Port 0 is refused in text, although
  // the binary form can carry and print it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aaimaq4ygg2iegci",
       "failed to parse onion addr: aaimaq4ygg2iegci does not contain a port number"},
      {"aaimaq4ygg2iegci:80:1",
       "failed to parse onion addr: aaimaq4ygg2iegci:80:1 does not contain a port number"},
      {"aaimaq4ygg2iegc:80",
       "failed to parse onion addr: aaimaq4ygg2iegc:80 not a Tor onion address"},
      {"aaimaq4ygg2iegci:0", "failed to parse onion addr: port less than 1"},
      {"aaimaq4ygg2iegci:65536", "failed to parse onion addr: port greater than 65536"},
      {"aaimaq4ygg2iegci:x", "failed to parse onion addr: parsing \"x\": invalid syntax"},
  };
  for (const auto& [text, error] : cases) {
    auto b = onionStB(text);
    ASSERT_FALSE(b.has_value()) << text;
    EXPECT_EQ(b.error().Text(), error);
  }
  auto bad = onionStB("aaimaq4ygg2ieg=i:80");
  ASSERT_FALSE(bad.has_value());
  // Only the start of the message is pinned; the wording of the decoding error behind it is left
  // open.
  EXPECT_THAT(bad.error().Text(),
              HasSubstr("failed to decode base32 onion addr: aaimaq4ygg2ieg=i:80 "));
  // Without its first character the host has 55 characters. The message counts the host alone, not
  // the port.
  auto short3 = onion3StB(host3.substr(1) + ":80");
  ASSERT_FALSE(short3.has_value());
  EXPECT_EQ(short3.error().Text(), "failed to parse onion addr: " + host3.substr(1) +
                                       ":80 not a Tor onionv3 address. len == 55");
}

// Makes a repeatable text from the bytes 0, 7, 14 and so on, cut to eight bits by the cast.
// garlic64BtS does the encoding, so the caller gets the length and padding that printing really
// produces.
std::string Garlic64Text(std::size_t bytes) {
  std::string raw;
  for (std::size_t i = 0; i < bytes; ++i) raw.push_back(static_cast<char>(i * 7));
  return garlic64BtS(raw).value();
}

TEST(Transcoders, Garlic64) {
  // 386 is 128 * 3 + 2. The 128 full groups give 512 characters, and the two bytes left over give
  // three more and a single =, 516 in all.
  const std::string text386 = Garlic64Text(386);
  ASSERT_EQ(text386.size(), 516u);
  EXPECT_EQ(text386[515], '=');
  EXPECT_NE(text386[514], '=');
  EXPECT_EQ(garlic64StB(text386).value().size(), 386u);
  auto m = Must("/garlic64/" + text386);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), "/garlic64/" + text386);
  // 516 characters ending in "==" hold 385 bytes, fewer than the binary form takes.
  const std::string text385 = text386.substr(0, 512) + "AA==";
  auto short385 = garlic64StB(text385);
  ASSERT_FALSE(short385.has_value());
  EXPECT_EQ(short385.error().Text(),
            "failed to parse garlic addr: " + text385 + " not an i2p base64 address. len: 516");
  // Both are refused for their length and with the same wording; 515 is one less than the length
  // accepted above.
  for (std::size_t len : {515u, 617u}) {
    std::string text(len, 'A');
    auto r = garlic64StB(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "failed to parse garlic addr: " + text +
                                    " not an i2p base64 address. len: " + std::to_string(len));
  }
  std::string plus = text386;
  // The I2P alphabet has - and ~ where standard base64 has + and /. The length is still right, so
  // the text gets as far as the decoder and fails there.
  plus[0] = '+';
  EXPECT_THAT(garlic64StB(plus).error().Text(),
              HasSubstr("failed to decode base64 i2p addr: " + plus + " "));
  EXPECT_EQ(garlic64Validate(std::string(385, 'a')).error().Text(),
            "failed to validate garlic addr: " + std::string(385, 'a') +
                " not an i2p base64 address. len: 385");
}

TEST(Transcoders, Garlic32) {
  // 52 characters carry 260 bits: 32 whole bytes and four spare bits.
  const std::string text = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq";
  auto b = garlic32StB(text);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 32u);
  EXPECT_EQ(garlic32BtS(*b).value(), text);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The decoder is given the text padded with = to a multiple of eight. That is why the message
  // shows four extra characters and counts 56 where the input has 52.
  EXPECT_THAT(garlic32StB(upper).error().Text(),
              HasSubstr("failed to decode base32 garlic addr: " + upper + "====, err: "));
  EXPECT_THAT(garlic32StB(upper).error().Text(), HasSubstr(" len: 56"));
  // 55 characters decode to 34 bytes, and a text with padding of its own to
  // other counts the binary form refuses: the text side refuses them first.
  for (const std::string& t : {text + "aaa", text.substr(0, 48) + "aa======"}) {
    auto r = garlic32StB(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().Text(), "failed to parse garlic addr: " + t +
                                    " not a i2p base32 address. len: " + std::to_string(t.size()));
  }
  // 56 characters hold exactly 35 bytes and need no padding.
  EXPECT_EQ(garlic32StB(text + "aaaa").value().size(), 35u);
  EXPECT_EQ(
      garlic32StB(text.substr(0, 51)).error().Text(),
      "failed to parse garlic addr: " + text.substr(0, 51) + " not a i2p base32 address. len: 51");
}

TEST(Transcoders, P2p) {
  EXPECT_EQ(ToHex(p2pStB(kPeer).value()), kPeerHex);
  // The bytes keep just the multihash, not the text form they came from, so an identifier prints
  // as base58.
  EXPECT_EQ(p2pBtS(p2pStB(kPeerCidP2pKey).value()).value(), kPeer);
  // A content identifier of type p2p-key whose hash is not sha2-256 prints
  // in base58btc without "Qm" in front, and must read back from there.
  const std::string cid512 =
      "bafzbgqfevpkejdcjkywyfaiv2e5b7thksj7vfngviwjjp6fuhzbnvcjdrpatmjxehxftrxnqqjeisj7msbh3iicxiq4"
      "yh2efqulz2ucvdl7ge";
  auto b = p2pStB(cid512);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto printed = p2pBtS(*b);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->substr(0, 4), "8Vw5");
  EXPECT_EQ(p2pStB(*printed).value(), *b);
  // Type p2p-key with a hash function the multihash reader does not know.
  auto unknown = p2pStB("bafzh6babaibqi");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().Text(), HasSubstr("failed to parse p2p addr: bafzh6babaibqi "));
  auto garbage = p2pStB("Qm0");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_THAT(garbage.error().Text(), HasSubstr("failed to parse p2p addr: Qm0 "));
  auto notCid = p2pStB("xyz");
  ASSERT_FALSE(notCid.has_value());
  EXPECT_THAT(notCid.error().Text(), HasSubstr("failed to parse p2p addr: xyz "));
}

TEST(Transcoders, ZoneAndDns) {
  // An empty zone is refused in both directions, whereas an empty dns name is a legal value in
  // both.
  EXPECT_EQ(ip6zoneStB("").error().Text(), "empty ip6zone");
  EXPECT_EQ(ip6zoneBtS("").error().Text(), "invalid length (should be > 0)");
  EXPECT_EQ(dnsStB("").value(), "");
  EXPECT_TRUE(dnsVal("").has_value());
}

// --- values -----------------------------------------------------------------------

TEST(Values, ParseAndPrint) {
  auto m = Must("/ip4/127.0.0.1/tcp/4001/");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(ToHex(m->Bytes()), "04 7f 00 00 01 06 0f a1");
  EXPECT_EQ(m->MarshalBinary().value(), m->Bytes());
  EXPECT_EQ(m->MarshalText().value(), "/ip4/127.0.0.1/tcp/4001");
  std::vector<std::string> names;
  for (const Protocol& p : m->Protocols()) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ip4", "tcp"}));
  EXPECT_EQ(NewMultiaddrBytes("").error().Text(), "empty multiaddr");
  auto p2p = Must("/tulm/" + std::string(kPeer));
  ASSERT_TRUE(p2p);
  EXPECT_EQ(p2p->String(), "/p2p/" + std::string(kPeer));
}

TEST(Values, Json) {
  auto m = Must("/ip4/1.2.3.4");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MarshalJSON().value(), "\"/ip4/1.2.3.4\"");
  EXPECT_EQ(Must("/dns4/a<b&c>")->MarshalJSON().value(), "\"/dns4/a\\u003cb\\u0026c\\u003e\"");
  addressValue target(std::string(m->Bytes()));
  // Blanks around the JSON string are allowed.
  ASSERT_TRUE(target.UnmarshalJSON(" \"/tcp/80\" ").has_value());
  EXPECT_EQ(target.String(), "/tcp/80");
  auto bad = target.UnmarshalJSON("\"/tcp/x\"");
  ASSERT_FALSE(bad.has_value());
  // The error is the text parser's own, with nothing added about JSON.
  EXPECT_EQ(bad.error().Text(), NewMultiaddr("/tcp/x").error().Text());
  // 42 is valid JSON but not a string; the next input lacks its closing quote.
  EXPECT_FALSE(target.UnmarshalJSON("42").has_value());
  EXPECT_FALSE(target.UnmarshalJSON("\"/tcp/1").has_value());
  EXPECT_FALSE(target.UnmarshalText("nope").has_value());
  EXPECT_FALSE(target.UnmarshalBinary("\x07").has_value());
  // Five failed calls, spread over all three Unmarshal operations, must have left the earlier
  // address untouched.
  EXPECT_EQ(target.String(), "/tcp/80");
  ASSERT_TRUE(target.UnmarshalBinary(m->Bytes()).has_value());
  EXPECT_EQ(target.String(), "/ip4/1.2.3.4");
  ASSERT_TRUE(target.UnmarshalText("/udp/5").has_value());
  EXPECT_EQ(target.String(), "/udp/5");
}

TEST(Values, ValueForProtocol) {
  auto m = Must("/ip4/1.2.3.4/tcp/80/tcp/81");
  EXPECT_EQ(m->ValueForProtocol(P_TCP).value(), "80");
  auto missing = m->ValueForProtocol(P_P2P);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrProtocolNotFound()));
  EXPECT_EQ(missing.error().Text(), "protocol not found in multiaddr");
  // p2p-circuit is present but carries no value. That has to read as success with an empty text,
  // so that callers can tell it from a missing protocol.
  EXPECT_EQ(Must("/ip4/1.2.3.4/p2p-circuit")->ValueForProtocol(P_CIRCUIT).value(), "");
}

TEST(Values, Decapsulate) {
  auto m = Must("/ip4/1.2.3.4/tcp/80");
  struct Case {
    std::string from, remove, want;  // want "" = absent
  };
  // In the last case /ws/tcp/1 is found at index 5, inside the dns name. What is left, /dns4,
  // lacks its value and does not parse, so the whole address comes back. Of two equal components
  // only the later one goes.
  const std::vector<Case> cases = {
      {"/ip4/1.2.3.4/tcp/80", "/tcp/80", "/ip4/1.2.3.4"},
      {"/ip4/1.2.3.4/tcp/80", "/ip4/1.2.3.4", ""},
      {"/ip4/1.2.3.4/tcp/80", "/udp/80", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/80/tcp/80", "/tcp/80", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/80", "/tcp/8", "/ip4/1.2.3.4"},
      {"/dns4/ws/tcp/1", "/ws/tcp/1", "/dns4/ws/tcp/1"},
  };
  for (const Case& c : cases) {
    // Both addresses are temporaries that end with this statement, so r has to own its result
    // independently of them.
    auto r = Must(c.from)->Decapsulate(*Must(c.remove));
    if (c.want.empty()) {
      EXPECT_EQ(r, nullptr) << c.from << " - " << c.remove;
    } else {
      ASSERT_NE(r, nullptr) << c.from << " - " << c.remove;
      EXPECT_EQ(r->String(), c.want);
    }
  }
  auto e = Must("/ip4/1.2.3.4")->Encapsulate(*Must("/tcp/80"));
  EXPECT_EQ(e->String(), "/ip4/1.2.3.4/tcp/80");
}

TEST(Values, Components) {
  auto m = Must("/ip4/1.2.3.4/tcp/80/udp/1");
  std::vector<std::string> seen;
  // Returning false ends the walk, so the callback sees the first component and no other.
  ForEach(*m, [&](const Component& c) {
    seen.push_back(c.String());
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"/ip4/1.2.3.4"});
  seen.clear();
  ForEach(*m, [&](const Component& c) {
    seen.push_back(c.protocol().Name + "=" + c.Value());
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"ip4=1.2.3.4", "tcp=80", "udp=1"}));

  Component c;
  ASSERT_TRUE(c.UnmarshalText("/ip4/1.2.3.4/tcp/80").has_value());
  EXPECT_EQ(c.String(), "/ip4/1.2.3.4");
  EXPECT_EQ(c.RawValue(), Hex("01 02 03 04"));
  EXPECT_EQ(c.ValueForProtocol(P_IP4).value(), "1.2.3.4");
  EXPECT_TRUE(c.ValueForProtocol(P_TCP).error().Is(ErrProtocolNotFound()));
  auto single = Must("/ip4/1.2.3.4");
  // Equality compares the binary forms alone, so a Component and an addressValue holding the same
  // address are equal from either side.
  EXPECT_TRUE(c.Equal(*single));
  EXPECT_TRUE(single->Equal(c));
  EXPECT_EQ(c.Decapsulate(*single), nullptr);
  EXPECT_EQ(c.Encapsulate(*Must("/tcp/1"))->String(), "/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(c.MarshalJSON().value(), "\"/ip4/1.2.3.4\"");
  int calls = 0;
  ForEach(c, [&](const Component&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 1);

  // Held by a shared_ptr, the copy can find its own owner, and Decapsulate without a match returns
  // that very object; the check compares pointers. Called on c itself, it would return a new copy.
  auto shared = std::make_shared<const Component>(c);
  EXPECT_EQ(shared->Decapsulate(*Must("/tcp/1")), shared);

  // A p2p value that is not a multihash, and bytes after the component.
  auto bad = c.UnmarshalBinary(Hex("a5 03 03 12 05 00"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), multiformats::multihash::Check(Hex("12 05 00")).error().Text());
  // Validation comes before the assignments, so the refused bytes have changed no field.
  EXPECT_EQ(c.String(), "/ip4/1.2.3.4");
  // The trailing ff is ignored, because a Component reads just the first component.
  // NewMultiaddrBytes checks its input to the end and would refuse these bytes.
  ASSERT_TRUE(c.UnmarshalBinary(Hex("06 00 50 ff")).has_value());
  EXPECT_EQ(c.String(), "/tcp/80");
  ASSERT_TRUE(c.UnmarshalJSON("\"/p2p-circuit\"").has_value());
  EXPECT_EQ(c.String(), "/p2p-circuit");
  EXPECT_EQ(c.Value(), "");
}

// A default-constructed value is only a target for Unmarshal. Printing it must throw Panic and not
// return an empty text, and after a successful Unmarshal it works like any other address.
TEST(Values, EmptyTargetIsCorrupt) {
  addressValue empty;
  try {
    (void)empty.String();
    // Reached only if String returned, so a missing throw cannot pass unnoticed.
    ADD_FAILURE() << "String of the empty value returned";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(),
                 "multiaddr failed to convert back to string. corrupted? empty multiaddr");
  }
  ASSERT_TRUE(empty.UnmarshalText("/ip4/1.2.3.4").has_value());
  EXPECT_EQ(empty.String(), "/ip4/1.2.3.4");
}

TEST(Values, FaultGuard) {
  // The two throwing functions serve different paths: parsing text runs the first, checking bytes
  // runs the last. Each constructor so meets a fault of its own, one a Panic and one a plain
  // runtime_error. The printer between them is not reached.
  Protocol faulty =
      Record("test-faulty", 7778, LengthPrefixedVarSize, false,
             NewTranscoderFromFunctions(
                 [](std::string_view) -> Result<std::string> { throw Panic("boom"); }, dnsBtS,
                 [](std::string_view) -> Result<void> { throw std::runtime_error("bang"); }));
  ASSERT_TRUE(AddProtocol(faulty).has_value());
  ::testing::internal::CaptureStderr();
  auto text = NewMultiaddr("/test-faulty/x");
  // e2 3c is 60 * 128 + 98 = 7778, the code registered above; 01 is the length and 78 the letter
  // x.
  auto bytes = NewMultiaddrBytes(Hex("e2 3c 01 78"));
  // The capture ends before the first ASSERT, since a failing ASSERT returns at once and would
  // leave stderr captured.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "boom");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Text(), "bang");
  EXPECT_THAT(log, HasSubstr("Panic in NewMultiaddr on input \"/test-faulty/x\": boom\n"));
  // The log quotes raw bytes readably: e2 and 01 become escapes, while 3c and 78 are the printable
  // < and x.
  EXPECT_THAT(log, HasSubstr("Panic in NewMultiaddrBytes on input \"\\xe2<\\x01x\": bang\n"));
  // MatchesRegex has to match the whole captured text, so the closing .* also takes in the second
  // log line.
  EXPECT_THAT(log, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Panic.*"));
}

}  // namespace
}  // namespace varnolt::multiaddr
