/*
 * Checks how Cid values are parsed, printed, marshalled and compared, and the varint reader behind
 * Type, against fixed vectors. Much of it rests on kMultihash: kV0Text is its version-0 text,
 * kV1Bytes its version-1 binary form and kV1Text the base32 text of those bytes, so a test can go
 * from one form to another and compare. Must unwraps a result that should be good, while the error
 * tables mostly compare exact messages, so rewording an error in the code means changing them too.
 * The tests share only constants and can run in any order.
 */
#include "varnolt/cid/cid.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "varnolt/cid/internal/varint.hpp"
#include "varnolt/multiformats/internal/base_n.hpp"
#include "varnolt/multiformats/multibase.hpp"
#include "varnolt/multiformats/varint.hpp"

namespace varnolt::cid {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// sha2-256("varnolt") as a multihash, computed independently.
const std::string kMultihash =
    "\x12\x20\x31\x28\x49\xb5\x20\x92\x78\x11\xcf\xe4\x54\xf9\xa8\xf9\xd4\xef\x99\x2d\x5b\xe8\x6e"
    "\x11\x5d\x7c\x10\x02\x44\xbf\x33\x04\x94\x16"s;
constexpr std::string_view kV0Text = "QmReYKNZ92y8ek6DtS4GFSU1Myf2Y5NwDDKUAcB3APVxLm";
constexpr std::string_view kV1Text = "bafybeibrfbe3kiespai47zcu7guptvhptewvx2docfoxyeacis7tgbeucy";
// 0x01 is the version and 0x70 the codec, DagProtobuf, each a one-byte varint, so the whole is 2 +
// 34 = 36 bytes.
const std::string kV1Bytes = "\x01\x70"s + kMultihash;
// The two identifiers the demonstration pins.
constexpr std::string_view kFixed1 = "bafybeiayvrj27f65vbecspbnuavehcb3znvnt2strop2rfbczupudoizya";
constexpr std::string_view kFixed2 = "bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy";

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that gives
// one. After a failure the test goes on with an undefined Cid, so later checks in it may fail as
// well.
Cid Must(Result<Cid> r) {
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Cid();
}

TEST(Cid, FixedIdentifiersParse) {
  for (auto text : {kFixed1, kFixed2}) {
    Cid c = Must(Parse(text));
    EXPECT_EQ(c.Version(), 1u);
    EXPECT_EQ(c.Type(), DagProtobuf);
    EXPECT_EQ(c.String(), text);
    EXPECT_EQ(c.Hash().substr(0, 2), "\x12\x20");
    // The two header bytes checked above and the 32-byte digest they announce.
    EXPECT_EQ(c.Hash().size(), 34u);
  }
  EXPECT_NE(Must(Parse(kFixed1)), Must(Parse(kFixed2)));
}

TEST(Cid, VersionZeroAndOneForms) {
  Cid v0 = Must(Decode(kV0Text));
  EXPECT_EQ(v0.Version(), 0u);
  EXPECT_EQ(v0.Type(), DagProtobuf);  // though the binary form holds no codec
  EXPECT_EQ(v0.String(), kV0Text);
  EXPECT_EQ(v0.Bytes(), kMultihash);
  EXPECT_EQ(v0.Hash(), kMultihash);
  auto b32 = multiformats::multibase::NewEncoder('b');
  ASSERT_TRUE(b32);
  // The base32 encoder is ignored, as version-0 text has only its base58 form.
  EXPECT_EQ(v0.Encode(*b32), kV0Text);

  Cid v1 = Must(Decode(kV1Text));
  EXPECT_EQ(v1.Version(), 1u);
  EXPECT_EQ(v1.Bytes(), kV1Bytes);
  EXPECT_EQ(v1.Hash(), kMultihash);
  EXPECT_EQ(v1.String(), kV1Text);
  // 36 bytes are 288 bits, which take 58 symbols of 5 bits; the "b" in front makes 59.
  EXPECT_EQ(v1.String().size(), 59u);
  EXPECT_EQ(v1.Encode(*b32), kV1Text);
  EXPECT_EQ(Must(Cast(kV1Bytes)), v1);
  EXPECT_EQ(Must(tryNewCidV0(kMultihash)), v0);
  // Equality compares the binary forms, so the two differ although codec and multihash agree.
  // SameContent is the comparison that looks past the version.
  EXPECT_NE(v0, v1);
}

TEST(Cid, DecodeReadsEveryBase) {
  const Cid want = Must(Cast(kV1Bytes));
  // Each character is a multibase prefix. The encoder must open its text with it, and Decode must
  // find the base again from that character alone.
  for (char prefix : "0fFbBcCvVtTkKzZmuMU"sv) {
    auto enc = multiformats::multibase::NewEncoder(prefix);
    ASSERT_TRUE(enc);
    const std::string text = want.Encode(*enc);
    EXPECT_EQ(text[0], prefix);
    EXPECT_EQ(Must(Decode(text)), want) << text;
  }
  // Vectors from an independent encoder.
  EXPECT_EQ(Must(Decode("k2jmtxsl7ty6mryjcv63kqbrl0zj1e2cz2c7webzar6js08nb34igil2")), want);
  EXPECT_EQ(Must(Decode("mAXASIDEoSbUgkngRz+RU+aj51O+ZLVvobhFdfBACRL8zBJQW")), want);
  // The identity base: a NUL as prefix, then the raw bytes. The s suffix keeps the NUL, where a
  // plain literal would read as an empty string.
  EXPECT_EQ(Must(Decode("\0"s + kV1Bytes)), want);
}

TEST(Cid, TextInAnyLetterCaseIsTheSameIdentifier) {
  const Cid want = Must(Decode(kV1Text));
  auto upper = [](std::string s) {
    // toupper takes the value of an unsigned char; a negative char passed as it is would be
    // undefined behaviour.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The same identifier in base32, base16 and base36. The case of the prefix does not bind the
  // rest: "b" may be followed by upper case, "B" by lower case, and the two may be mixed within
  // one text.
  std::vector<std::string> texts = {
      upper(std::string(kV1Text)),                  // "BAFYBEI..."
      "b" + upper(std::string(kV1Text.substr(1))),  // "bAFYBEI..."
      "B" + std::string(kV1Text.substr(1)),         // "Bafybei..."
      "bafyBEIBRFBE3kiespai47ZCU7GUPTVHPTEWVX2docfoxyeacis7tgbeucy",
      "f01701220312849B520927811CFE454F9A8F9D4EF992D5BE86E115D7C100244BF33049416",
      "F01701220312849b520927811cfe454f9a8f9d4ef992d5be86e115d7c100244bf33049416",
      "K2JMTXSL7TY6MRYJCV63KQBRL0ZJ1E2CZ2C7WEBZAR6JS08NB34IGIL2",
      "k2jmtxsl7ty6mryjcv63kqbrl0zj1e2cz2c7WEBZAR6JS08NB34IGIL2",
  };
  for (char prefix : "cCvVtT"sv) {
    const std::string text = want.Encode(*multiformats::multibase::NewEncoder(prefix));
    // The prefix stays as it is, since it selects the base, and each letter after it changes case.
    // Digits have no case and pass through unchanged.
    std::string flipped = text.substr(0, 1);
    for (char c : text.substr(1)) {
      const auto u = static_cast<unsigned char>(c);
      flipped.push_back(static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u)));
    }
    texts.push_back(flipped);
  }
  for (const auto& text : texts) {
    Cid c = Must(Decode(text));
    EXPECT_EQ(c, want) << text;
    // A Cid does not remember the base or case it was read from, so each of these texts prints as
    // the one lower-case base32 form.
    EXPECT_EQ(c.String(), kV1Text) << text;
    EXPECT_EQ(Must(Parse("/kavo/" + text)), want) << text;
  }
  // base58 and base64 keep their case: changing it gives another value or none.
  const Cid v0 = Must(Decode(kV0Text));
  std::string v0_changed(kV0Text);
  // Makes "QmRe" into "QmRE". 'E' is a base58 digit of its own, so the text may still decode; the
  // check accepts an error or a different value, but not the same one.
  v0_changed[3] = 'E';
  auto r58 = Decode(v0_changed);
  EXPECT_TRUE(!r58 || *r58 != v0);
  std::string b64 = want.Encode(*multiformats::multibase::NewEncoder('m'));
  // Index 5 is the 'I' of "mAXASI". As 'i' it stands for another 6-bit value, so the bytes change.
  b64[5] = static_cast<char>(std::tolower(static_cast<unsigned char>(b64[5])));
  auto r64 = Decode(b64);
  EXPECT_TRUE(!r64 || *r64 != want) << b64;
}

// IsCanonical against what it stands for: Parse, then String() unchanged.
TEST(Cid, IsCanonicalIsParseThenTheSameText) {
  const Cid v1 = Must(Decode(kV1Text));
  std::string stray(kV1Text);
  // 58 symbols carry 290 bits for 288 bits of data, so two are spare and must be zero. The true
  // last symbol 'y' is 24 (11000); 'z' is 25 (11001) and sets one of them.
  stray.back() = 'z';  // its last symbol carries bits past the bytes
  // The false entries are of two sorts: texts that parse but print differently (another base,
  // upper case, a path), and texts that do not parse at all (stray bits, a cut text, the '0' that
  // base58 lacks).
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(kV1Text), true},
      {std::string(kV0Text), true},
      {std::string(kFixed1), true},
      {"B" + std::string(kV1Text.substr(1)), false},
      {"bafyBEIBRFBE3kiespai47ZCU7GUPTVHPTEWVX2docfoxyeacis7tgbeucy", false},
      {v1.Encode(*multiformats::multibase::NewEncoder('z')), false},
      {"/kavo/" + std::string(kV1Text), false},
      {multiformats::multibase::NewEncoder('f')->Encode(kMultihash), false},
      // Version 0 bytes in base32 read back as "Qm...".
      {"b" + multiformats::kBase32.Encode(kMultihash), false},
      {stray, false},
      {std::string(kV1Text) + "a", false},
      {std::string(kV1Text.substr(0, 58)), false},
      {std::string(kV0Text.substr(0, 45)) + "0", false},
      {"b", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = Parse(text);
    // Holds the slow path to the same table, so that a wrong expectation is not mistaken for a
    // fault in IsCanonical.
    EXPECT_EQ(parsed && parsed->String() == text, want) << text;
    EXPECT_EQ(IsCanonical(text), want) << text;
  }
}

// Offsets in multibase errors count from after the prefix: the space in "bafy beibrfbe" is at
// index 4 and is reported at 3. Version-0 text has no prefix, so the '0' of "Qm0e" is reported at
// its own index, 2.
TEST(Cid, DecodeErrors) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Some cases worked out: "baa" is ten zero bits, so one byte 0x00 and version 0. "bad" ends in
  // the bits 11 after that byte, which have to be zero. "bae" is the byte 0x01 with two zero bits
  // to spare, a version with no codec after it. The version-1 text without its last two characters
  // has 56 symbols, 280 bits or 35 bytes; less the four bytes 01 70 12 20, that leaves 31 of the
  // digest's 32.
  const Case cases[] = {
      {"", "cid too short"},
      {"b", "cid too short"},
      {"Qm", "selected encoding not supported"},
      {std::string(kV0Text.substr(0, 45)), "selected encoding not supported"},
      {std::string(kV0Text) + "a", "selected encoding not supported"},
      {"Qm0eYKNZ92y8ek6DtS4GFSU1Myf2Y5NwDDKUAcB3APVxLm",
       "invalid base58 character \"0\" at offset 2"},
      {"xafybeibrfbe", "selected encoding not supported"},
      {"\xff\xfe", "selected encoding not supported"},
      {"bafybeibrfbe3kiespai47zcu7guptvhptewvx2docfoxyeacis7tgbeu",
       "multihash length inconsistent: digest of 32 bytes declared, 31 present"},
      {std::string(kV1Text) + "aa", "trailing bytes in data buffer passed to cid Cast"},
      {"bafy beibrfbe", "invalid base32 character \" \" at offset 3"},
      {"BAFYBEIBRFBE3KIESPAI47ZCU7GUPTVHPTEWVX2DOCFOXYEACIS7TGBEUCY"s.substr(0, 3) + "\xc3\xa9",
       "invalid base32 character \"\\xc3\" at offset 2"},
      {"baa", "expected 1 as the cid version number, got: 0"},
      {"bad", "non-zero trailing bits in base32 text"},
      {"bae", "varints malformed, could not reach the end"},
      {"f01", "varints malformed, could not reach the end"},
      {"f0180", "varints malformed, could not reach the end"},
      {"f018000", "varint not minimally encoded"},
      {"f01ffffffffffffffffff01", "varints larger than uint63 not supported"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
  // Callers can match this error with Is as well as by its words.
  EXPECT_TRUE(Decode("").error().Is(ErrCidTooShort()));
}

TEST(Cid, ParseKinds) {
  const Cid v1 = Must(Decode(kV1Text));
  const std::string marker = "/kavo/";
  EXPECT_EQ(Must(Parse(marker + std::string(kV1Text))), v1);
  EXPECT_EQ(Must(Parse("junk" + marker + std::string(kV1Text))), v1);
  // The second marker ends the piece, so "a/b" never reaches the decoder.
  EXPECT_EQ(Must(Parse(marker + std::string(kV1Text) + marker + "a/b")), v1);
  // Any other tail stays in the piece. The identifier has 59 characters, prefix included, so the
  // "/" after it is at offset 58.
  auto tail = Parse(marker + std::string(kV1Text) + "/file");
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().Text(), "invalid base32 character \"/\" at offset 58");
  // A marker with nothing after it leaves an empty piece.
  EXPECT_EQ(Parse(marker).error().Text(), "cid too short");

  // Goes through the const char* overload, which reads up to a NUL. data() has one here because
  // the view covers a whole literal.
  EXPECT_EQ(Must(Parse(kV1Text.data())), v1);
  EXPECT_EQ(Must(Parse(ByteList(kV1Bytes.begin(), kV1Bytes.end()))), v1);
  EXPECT_EQ(Must(Parse(Multihash{kMultihash})).Version(), 0u);
  EXPECT_EQ(Must(Parse(v1)), v1);
  EXPECT_EQ(Must(Parse(Undef)), Undef);

  struct Case {
    std::any value;
    std::string_view error;
  };
  // The stored type decides the path: -42L is found as a long and 5u as an unsigned. The map is
  // none of the listed kinds, so its demangled type name is printed, and that wording depends on
  // the standard library in use. The last case is a Multihash whose header 0x13 0x40 reads as code
  // 19 and length 64, which version 0 does not take.
  const Case cases[] = {
      {std::any(), "can't parse <nil> as Cid"},
      {std::any(nullptr), "can't parse <nil> as Cid"},
      {std::any(42), "can't parse 42 as Cid"},
      {std::any(-42L), "can't parse -42 as Cid"},
      {std::any(5u), "can't parse 5 as Cid"},
      {std::any(2.5), "can't parse 2.5 as Cid"},
      {std::any(true), "can't parse true as Cid"},
      {std::any(std::map<int, int>{}),
       "can't parse std::map<int, int, std::less<int>, "
       "std::allocator<std::pair<int const, int> > > as Cid"},
      {std::any(Multihash{"\x13\x40"s + std::string(64, 'x')}), "invalid hash for cidv0 19-64"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(Must(Parse(std::any(std::string(kV1Text)))), v1);
  EXPECT_EQ(Must(Parse(std::any(kV1Text.data()))), v1);
  EXPECT_EQ(Must(Parse(std::any(ByteList(kV1Bytes.begin(), kV1Bytes.end())))), v1);
  EXPECT_EQ(Must(Parse(std::any(v1))), v1);
  EXPECT_EQ(Must(Parse(std::any(Undef))), Undef);
  EXPECT_EQ(Parse(nullptr).error().Text(), "can't parse <nil> as Cid");
  // The cast selects the const char* overload, which tests for null before it makes a string_view.
  EXPECT_EQ(Parse(static_cast<const char*>(nullptr)).error().Text(), "can't parse <nil> as Cid");
  // Kinds known when compiling take the same words.
  EXPECT_EQ(Parse(5).error().Text(), "can't parse 5 as Cid");
  EXPECT_EQ(Parse(-5LL).error().Text(), "can't parse -5 as Cid");
  EXPECT_EQ(Parse(2.5).error().Text(), "can't parse 2.5 as Cid");
}

TEST(Cid, FromBytes) {
  struct Case {
    std::string bytes;
    std::string_view error;  // empty: success
    std::size_t size;
  };
  // Version 0x01, codec 0x55 (Raw), hash code 80 06 (6 x 128 = 768, or 0x300), length 4 and four
  // digest bytes: 1 + 1 + 2 + 1 + 4 = 9. The literal is split because "\x04abcd" would be read as
  // one long hex escape.
  const std::string unknown_hash =
      "\x01\x55\x80\x06\x04"
      "abcd"s;  // hash code 0x300
  // The header 12 20 alone is too short to count as version 0 and is read as version 18; with 31
  // bytes after it there are 33, one less than the 34 needed. The entries with "more" at the end
  // succeed with the size of the identifier, not of the input.
  const Case cases[] = {
      {"\x12\x20"s, "expected 1 as the cid version number, got: 18", 0},
      {"\x12\x20"s + std::string(31, 'x'), "not enough bytes for cid v0", 0},
      {kMultihash, "", 34},
      {kMultihash + "more", "", 34},
      {kV1Bytes + "more", "", 36},
      {unknown_hash, "", 9},
      {"\x00\x70"s, "expected 1 as the cid version number, got: 0", 0},
      {"\x02\x70"s, "expected 1 as the cid version number, got: 2", 0},
      {""s, "varints malformed, could not reach the end", 0},
      {"\x01"s, "varints malformed, could not reach the end", 0},
      {"\x01\x70"s, "varints malformed, could not reach the end", 0},
      {"\x01\x70\x12"s, "varints malformed, could not reach the end", 0},
      {"\x01\x70\x12\x20"s, "multihash length inconsistent: digest of 32 bytes declared, 0 present",
       0},
      {"\x81\x00"s, "varint not minimally encoded", 0},
      {"\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, "varints larger than uint63 not supported", 0},
  };
  for (const auto& c : cases) {
    auto r = CidFromBytes(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->size, c.size);
      EXPECT_EQ(r->cid.Bytes(), c.bytes.substr(0, c.size));
      // Cast measures in the same way and differs only in refusing what follows, so it must
      // succeed exactly when the identifier fills the input.
      auto cast = Cast(c.bytes);
      if (c.size == c.bytes.size()) {
        EXPECT_TRUE(cast);
      } else {
        ASSERT_FALSE(cast);
        EXPECT_EQ(cast.error().Text(), "trailing bytes in data buffer passed to cid Cast");
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      // The measuring fails before any look at trailing bytes, so both functions give the same
      // message.
      auto cast = Cast(c.bytes);
      ASSERT_FALSE(cast);
      EXPECT_EQ(cast.error().Text(), c.error);
    }
  }
  // Shared varint errors keep their identity through the constructors.
  EXPECT_TRUE(Cast(""sv).error().Is(multiformats::ErrUnderflow()));
  // A hash code need not be a known one: 0x300 is kept, and Hash gives it back with its length and
  // digest.
  Cid odd = Must(Cast(unknown_hash));
  EXPECT_EQ(odd.Type(), Raw);
  EXPECT_EQ(odd.Hash(),
            "\x80\x06\x04"
            "abcd");
}

TEST(Cid, UndefinedValue) {
  const Cid u;
  EXPECT_EQ(u, Undef);
  // An empty binary form is not version 0, and Version has no third answer, so Defined is the way
  // to tell Undef from a real version 1.
  EXPECT_EQ(u.Version(), 1u);
  EXPECT_FALSE(u.Defined());
  EXPECT_EQ(u.Type(), 0u);
  EXPECT_EQ(u.Hash(), "");
  EXPECT_EQ(u.Bytes(), "");
  // Just the prefix. Decode refuses it as too short, so Undef does not survive the text form; JSON
  // has null for it.
  EXPECT_EQ(u.String(), "b");
  EXPECT_EQ(*u.MarshalJSON(), "null");
  EXPECT_TRUE(Must(Decode(kV1Text)).Defined());
}

// The first codec is f1 e2 03, seven bits a byte with the lowest first: 0x71 + 0x62 x 128 + 3 x
// 16384 = 113 + 12544 + 49152 = 61809, or 0xf171. After it comes a multihash with a one-byte
// digest, which version 1 takes.
TEST(Cid, TypeReadsTenByteCodecs) {
  // A codec of 2^64 - 1 cannot come from the constructors' reader, but Type
  // still reads whatever ten-byte varint a binary form holds.
  EXPECT_EQ(Must(Cast("\x01\xf1\xe2\x03\x12\x01x"s)).Type(), 0xf171u);
  // 81 01 is 1 + 1 x 128 = 129. The two zero bytes after it are a multihash of code 0 with an
  // empty digest, the shortest that can follow.
  EXPECT_EQ(Must(Cast("\x01\x81\x01\x00\x00"s)).Type(), 129u);
}

TEST(Uvarint, AcceptsTenBytes) {
  struct Case {
    std::string bytes;
    std::uint64_t value;
    std::size_t size;
    // Null when the read must succeed; otherwise the shared error object that the result is
    // matched against with Is.
    const Error* error;
  };
  // Nine bytes carry 9 x 7 = 63 bits, so a tenth may add only one more: 01 there sets bit 63,
  // while 02 overflows, and so does a tenth byte that asks for an eleventh. 80 00 spells zero in
  // two bytes where one would do, and 80 80 ends while more is still announced.
  const Case cases[] = {
      {"\x05"s, 5, 1, nullptr},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, ~std::uint64_t{0}, 10, nullptr},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, std::uint64_t{1} << 63, 10, nullptr},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, 0, 0, &multiformats::ErrOverflow()},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, 0, 0, &multiformats::ErrOverflow()},
      {"\x80\x00"s, 0, 0, &multiformats::ErrNotMinimal()},
      {"\x80\x80"s, 0, 0, &multiformats::ErrUnderflow()},
      {""s, 0, 0, &multiformats::ErrUnderflow()},
  };
  for (const auto& c : cases) {
    auto r = uvarint(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->value, c.value);
      EXPECT_EQ(r->size, c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.error)) << r.error().Text();
    }
  }
}

TEST(Cid, MarshalForms) {
  const Cid v1 = Must(Decode(kV1Text));
  EXPECT_EQ(*v1.MarshalBinary(), kV1Bytes);
  EXPECT_EQ(*v1.MarshalText(), kV1Text);
  EXPECT_EQ(*v1.MarshalJSON(), "{\"/\":\"" + std::string(kV1Text) + "\"}");
  EXPECT_EQ(*Must(Decode(kV0Text)).MarshalJSON(), "{\"/\":\"" + std::string(kV0Text) + "\"}");

  Cid c;
  ASSERT_TRUE(c.UnmarshalBinary(kV1Bytes));
  EXPECT_EQ(c, v1);
  // Back to Undef between forms, so that an unmarshal that did nothing could not pass on the value
  // left by the one before.
  c = Cid();
  ASSERT_TRUE(c.UnmarshalText(kV1Text));
  EXPECT_EQ(c, v1);
  c = Cid();
  ASSERT_TRUE(c.UnmarshalJSON(*v1.MarshalJSON()));
  EXPECT_EQ(c, v1);
  // White space, an unknown key and its nested values are passed over; only "/" counts.
  ASSERT_TRUE(c.UnmarshalJSON(" { \"x\": [1, {}], \"/\" : \"" + std::string(kV0Text) + "\" } "));
  EXPECT_EQ(c.Version(), 0u);
  // Null is a success that clears the value: c holds the version-0 identifier until here.
  ASSERT_TRUE(c.UnmarshalJSON("null"));
  EXPECT_EQ(c, Undef);
}

TEST(Cid, FailedUnmarshalLeavesValue) {
  struct Case {
    std::string json;
    std::string_view error;  // empty: the JSON reader's own wording
  };
  // "" and "{" fail on length before any parsing, while "nul" is long enough to reach the JSON
  // reader. An absent, null or empty "/" shares one message, but "b" is not empty and so gets as
  // far as Decode's "cid too short".
  const Case cases[] = {
      {"{", "invalid cid json blob"},
      {"", "invalid cid json blob"},
      {"{}", "cid was incorrectly formatted"},
      {"{\"/\":\"\"}", "cid was incorrectly formatted"},
      {"{\"/\":null}", "cid was incorrectly formatted"},
      {"{\"x\":\"" + std::string(kV1Text) + "\"}", "cid was incorrectly formatted"},
      {"\"" + std::string(kV1Text) + "\"", "json: cannot unmarshal string into a cid object"},
      {"[1]", "json: cannot unmarshal array into a cid object"},
      {"12", "json: cannot unmarshal number into a cid object"},
      {"{\"/\":12}", "json: cannot unmarshal number into the cid's \"/\" field"},
      {"{\"/\":\"b\"}", "cid too short"},
      {"{\"/\":\"" + std::string(kV1Text) + "x\"}", ""},
      {"{\"/\":", ""},
      {"{\"/\":\"a\"} x", ""},
      {"nul", ""},
      {"{\"/\":\"\xff\xff\"}", ""},
  };
  const Cid v1 = Must(Decode(kV1Text));
  for (const auto& c : cases) {
    // Starts each case from a defined value, so that the check at the end of the loop would show a
    // partial write or a reset to Undef.
    Cid target = v1;
    auto r = target.UnmarshalJSON(c.json);
    ASSERT_FALSE(r) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.json;
    }
    EXPECT_EQ(target, v1);
  }
  Cid target = v1;
  EXPECT_FALSE(target.UnmarshalText("bafy"));
  // One byte too many: the identifier in front is valid, but the unmarshal wants it to fill the
  // input.
  EXPECT_FALSE(target.UnmarshalBinary(kV1Bytes + "x"));
  EXPECT_EQ(target, v1);
}

TEST(Cid, RegularValue) {
  const Cid a = Must(Decode(kFixed1));
  const Cid b = Must(Decode(kFixed2));
  const Cid v0 = Must(Decode(kV0Text));
  // Undef is put in as a key on purpose: it must hash and compare like any other value and stay
  // distinct from the rest.
  std::map<Cid, int> ordered{{a, 1}, {b, 2}, {v0, 3}, {Undef, 4}};
  std::unordered_map<Cid, int> hashed{{a, 1}, {b, 2}, {v0, 3}, {Undef, 4}};
  EXPECT_EQ(ordered.size(), 4u);
  EXPECT_EQ(hashed.size(), 4u);
  EXPECT_EQ(ordered.at(Must(Decode(kFixed2))), 2);
  EXPECT_EQ(hashed.at(Must(Decode(kV0Text))), 3);
  // The binary form of Undef is empty, and an empty string sorts before any other.
  EXPECT_EQ(ordered.begin()->first, Undef);
  // Both texts start with "bafybei", then 'a' (0) meets 'e' (4), so the first is also the lower
  // one in the binary form that operator<=> compares.
  EXPECT_LT(a, b);
  Cid copy = a;
  EXPECT_EQ(copy, a);
  // Each of these verbs prints what String gives, for either version.
  EXPECT_EQ(Sprintf("%v|%+v|%s", a, a, v0),
            std::string(kFixed1) + "|" + std::string(kFixed1) + "|" + std::string(kV0Text));
}

TEST(Cid, CodecTables) {
  EXPECT_EQ(Codecs().size(), 26u);
  // 26 names, less "v0", which shares its number with "protobuf", and less "p2p-key", leave 24.
  EXPECT_EQ(CodecToStr().size(), 24u);
  EXPECT_EQ(Codecs().at("v0"), DagProtobuf);
  EXPECT_EQ(Codecs().at("protobuf"), DagProtobuf);
  EXPECT_EQ(Codecs().at("p2p-key"), P2pKey);
  EXPECT_EQ(Codecs().at("fil-commitment-sealed"), 0xf102u);
  EXPECT_EQ(CodecToStr().at(DagProtobuf), "protobuf");
  EXPECT_EQ(CodecToStr().count(P2pKey), 0u);
  // Holds in this direction only: starting from "v0", the way back would give "protobuf".
  for (const auto& [code, name] : CodecToStr()) EXPECT_EQ(Codecs().at(name), code);
}

TEST(Cid, TruncatedAndGarbageInputFailCleanly) {
  // Every prefix of valid forms, and every one-byte change of the binary one:
  // each either fails with an error or gives a value that round-trips.
  const std::string texts[] = {
      std::string(kV1Text), std::string(kV0Text),
      Must(Decode(kV1Text)).Encode(*multiformats::multibase::NewEncoder('z'))};
  for (const auto& t : texts) {
    // Runs from the empty text to the whole one, so the complete form is tried too.
    for (std::size_t n = 0; n <= t.size(); ++n) {
      if (auto r = Decode(t.substr(0, n))) {
        // String may use another base than the text that was cut, so the values are compared and
        // not the texts.
        EXPECT_EQ(Must(Decode(r->String())), *r);
      }
    }
  }
  for (std::size_t n = 0; n <= kV1Bytes.size(); ++n) {
    if (auto r = CidFromBytes(kV1Bytes.substr(0, n))) {
      // A size above n would mean that the measuring counted bytes it was not given.
      EXPECT_LE(r->size, n);
    }
  }
  for (std::size_t i = 0; i < kV1Bytes.size(); ++i) {
    // 0x00 and 0x7f are the lowest and highest one-byte varints; 0x80 and 0xff set the bit that
    // announces another byte, which shifts where the later fields begin when it lands in the
    // header.
    for (int v : {0x00, 0x7f, 0x80, 0xff}) {
      std::string bytes = kV1Bytes;
      bytes[i] = static_cast<char>(v);
      // A changed digest byte still gives an identifier, since no content is at hand to compare it
      // with; such values have to survive the trip through text.
      if (auto r = Cast(bytes)) {
        EXPECT_EQ(Must(Decode(r->String())), *r);
      }
    }
  }
}

}  // namespace
}  // namespace varnolt::cid
