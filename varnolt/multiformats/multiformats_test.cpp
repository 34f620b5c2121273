/*
 * Checks the varint reader and writer, the raw base codecs, multibase and multihash, from the
 * lowest layer up. Most tests walk a table of inputs with the exact bytes, text or error message
 * expected, so a change in wording fails here as surely as a change in behaviour. The base vectors
 * are shared: one test encodes and decodes them, another rewrites their letter case and only
 * decodes. Byte strings that hold zero bytes are written with the s or sv suffix, since a plain
 * literal converted to a string would end at the first zero.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "varnolt/multiformats/internal/base_n.hpp"
#include "varnolt/multiformats/multibase.hpp"
#include "varnolt/multiformats/multihash.hpp"
#include "varnolt/multiformats/varint.hpp"

namespace varnolt::multiformats {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// --- varint ----------------------------------------------------------------

TEST(Uvarint, ReadsMinimalForms) {
  struct Case {
    std::string bytes;
    std::uint64_t value;
    std::size_t size;
  };
  // A byte gives its low seven bits, lowest group first. In "\xac\x02" the first byte gives 0xac -
  // 0x80 = 44 and the second 2 * 128 = 256, together 300; the "rest" behind it must stay unread.
  // The last row is the largest value accepted, 2^63 - 1, which fills nine bytes.
  const Case cases[] = {
      {"\x00"s, 0, 1},
      {"\x01"s, 1, 1},
      {"\x7f"s, 127, 1},
      {"\x80\x01"s, 128, 2},
      {"\xff\x01"s, 255, 2},
      {"\xac\x02rest"s, 300, 2},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, (std::uint64_t{1} << 63) - 1, 9},
  };
  for (const auto& c : cases) {
    auto r = ReadUvarint(c.bytes);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->size, c.size);
    std::string out;
    AppendUvarint(out, c.value);
    // Cut to the varint's own size because the row for 300 carries a tail that the writer can't
    // produce.
    EXPECT_EQ(out, c.bytes.substr(0, c.size));
    EXPECT_EQ(UvarintSize(c.value), c.size);
  }
}

TEST(Uvarint, RejectsBadForms) {
  struct Case {
    std::string bytes;
    const Error& want;
  };
  // Eight bytes of 0xff simply run out, but a ninth that still asks for more is an overflow even
  // when nothing follows it. A zero as last byte after others, as in "\x81\x80\x00", adds nothing
  // to the value and is refused as not minimal.
  const Case cases[] = {
      {""s, ErrUnderflow()},
      {"\x80"s, ErrUnderflow()},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, ErrOverflow()},
      {"\xff\xff\xff\xff\xff\xff\xff\xff"s, ErrUnderflow()},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, ErrOverflow()},
      {"\x80\x00"s, ErrNotMinimal()},
      {"\x81\x80\x00"s, ErrNotMinimal()},
  };
  for (const auto& c : cases) {
    auto r = ReadUvarint(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
  }
  EXPECT_EQ(ErrOverflow().Text(), "varints larger than uint63 not supported");
  EXPECT_EQ(ErrNotMinimal().Text(), "varint not minimally encoded");
  EXPECT_EQ(ErrUnderflow().Text(), "varints malformed, could not reach the end");
}

// --- raw bases -------------------------------------------------------------

// Vectors from RFC 4648 section 10 and from an independent big-integer
// conversion for the radix bases.
struct Vector {
  // Owns its bytes, as several vectors hold zeros; the texts are views of literals and stay valid
  // for the whole run.
  std::string bytes;
  std::string_view base32pad, base32hexpad, base64pad, base58, base36, flickr;
};
// The radix bases treat the bytes as one big number: "f" is 102 = 2 * 36 + 30, so "2u" in base36.
// Leading zero bytes would vanish from that number, so each is written as the alphabet's first
// symbol: 00 00 01 becomes "112" in base58 and "001" in base36.
const Vector kVectors[] = {
    {""s, "", "", "", "", "", ""},
    {"f"s, "MY======", "CO======", "Zg==", "2m", "2u", "2L"},
    {"fo"s, "MZXQ====", "CPNG====", "Zm8=", "8o8", "k8f", "8N8"},
    {"foo"s, "MZXW6===", "CPNMU===", "Zm9v", "bQbp", "3zvxr", "ApAP"},
    {"foob"s, "MZXW6YQ=", "CPNMUOG=", "Zm9vYg==", "3csAg9", "sf742q", "3BSaF9"},
    {"fooba"s, "MZXW6YTB", "CPNMUOJ1", "Zm9vYmE=", "CZJRhmz", "5m42kzfl", "cyiqGLZ"},
    {"foobar"s, "MZXW6YTBOI======", "CPNMUOJ1E8======", "Zm9vYmFy", "t1Zv2yaZ", "13x8yd7ywi",
     "T1yV2Yzy"},
    {"\x00"s, "AA======", "00======", "AA==", "1", "0", "1"},
    {"\x00\x00\x01"s, "AAAAC===", "00002===", "AAAB", "112", "001", "112"},
    {"\xff\xfe\x00\x01yes mani !"s, "777AAALZMVZSA3LBNZUSAII=", "VVV000BPCLPI0RB1DPKI088=",
     "//4AAXllcyBtYW5pICE=", "2d7TrWCeTcNtSzFX36bA", "asey4r6jskrxq8raivaujl",
     "2C7sRvcDsBnTrZfw36Aa"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values other than EOF. Digits and '=' come
  // back as they were, so padding survives.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
// Without any '=' find gives npos and substr keeps the whole text, which rows such as "Zm9vYmFy"
// rely on.
std::string Unpadded(std::string_view s) { return std::string(s.substr(0, s.find('='))); }

template <class Codec>
void ExpectRoundTrip(const Codec& codec, const std::string& bytes, const std::string& text) {
  EXPECT_EQ(codec.Encode(bytes), text) << codec.Name();
  auto back = codec.Decode(text);
  // A failed ASSERT returns from this helper only, so the caller goes on with the next vector; it
  // also guards the dereference below.
  ASSERT_TRUE(back) << codec.Name() << " " << text << ": " << back.error().Text();
  EXPECT_EQ(*back, bytes) << codec.Name() << " " << text;
}

TEST(BaseN, KnownVectors) {
  for (const auto& v : kVectors) {
    ExpectRoundTrip(kBase32PadUpper, v.bytes, std::string(v.base32pad));
    ExpectRoundTrip(kBase32Pad, v.bytes, Lower(v.base32pad));
    ExpectRoundTrip(kBase32Upper, v.bytes, Unpadded(v.base32pad));
    ExpectRoundTrip(kBase32, v.bytes, Lower(Unpadded(v.base32pad)));
    ExpectRoundTrip(kBase32HexPadUpper, v.bytes, std::string(v.base32hexpad));
    ExpectRoundTrip(kBase32Hex, v.bytes, Lower(Unpadded(v.base32hexpad)));
    ExpectRoundTrip(kBase64Pad, v.bytes, std::string(v.base64pad));
    ExpectRoundTrip(kBase64, v.bytes, Unpadded(v.base64pad));
    ExpectRoundTrip(kBase58Btc, v.bytes, std::string(v.base58));
    ExpectRoundTrip(kBase58Flickr, v.bytes, std::string(v.flickr));
    ExpectRoundTrip(kBase36, v.bytes, std::string(v.base36));
  }
  ExpectRoundTrip(kBase16, "\x01\xab\xff"s, "01abff");
  ExpectRoundTrip(kBase16Upper, "\x01\xab\xff"s, "01ABFF");
  ExpectRoundTrip(kBase2, "\x01\xa0"s, "0000000110100000");
  // The bits of fb ff split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60:
  // the two symbols in which this alphabet differs from plain base64, then '8'.
  ExpectRoundTrip(kBase64Url, "\xfb\xff"s, "-_8");
  ExpectRoundTrip(kBase64UrlPad, "\xfb\xff"s, "-_8=");
  // The zero byte gives the leading '0', and 255 = 7 * 36 + 3 gives "73".
  ExpectRoundTrip(kBase36Upper, "\x00\xff"s, "073");
}

TEST(BaseN, CustomAlphabetWithPadding) {
  // Same as base64 but for symbols 62 and 63, so a text using '+' and '/' has to fail under it.
  static constexpr BitCodec kGarlic{
      "base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~", '='};
  ExpectRoundTrip(kGarlic, "\xfb\xff\xfe"s, "-~~-");
  ExpectRoundTrip(kGarlic, "\xfb\xff"s, "-~8=");
  EXPECT_FALSE(kGarlic.Decode("+/8="));
}

TEST(BaseN, DecodersAreStrict) {
  struct Case {
    const BitCodec* codec;
    std::string_view text;
    std::string_view error;
  };
  // Trailing bits: "mz" is 01100 11001, one byte 01100110 with 01 left over, which no encoder
  // would write. Lengths: three base32 symbols hold 15 bits, still one byte, for which two symbols
  // are enough. Padding: "mzxq=a==" ends in '=' and is blamed on its padding, while "mzxq=aaa"
  // ends in a letter and its '=' counts as a bad character. The byte after \xff is spelled \x30
  // because a plain 0 would be read as part of the hex escape.
  const Case cases[] = {
      {&kBase32, "MZX1", "invalid base32 character \"1\" at offset 3"},
      {&kBase32Hex, "cpnw", "invalid base32hex character \"w\" at offset 3"},
      {&kBase32HexUpper, "CPNW", "invalid base32hex character \"W\" at offset 3"},
      {&kBase32, "mzx q", "invalid base32 character \" \" at offset 3"},
      {&kBase32, "mzxq====", "invalid base32 character \"=\" at offset 4"},
      {&kBase32, "m", "invalid base32 length 1"},
      {&kBase32, "mzx", "invalid base32 length 3"},
      {&kBase32, "mz", "non-zero trailing bits in base32 text"},
      {&kBase32Pad, "mzxq", "invalid base32 length 4"},
      {&kBase32Pad, "========", "invalid base32 padding"},
      {&kBase32Pad, "m=======", "invalid base32 padding"},
      {&kBase32Pad, "mzxq=a==", "invalid base32 padding"},
      {&kBase32Pad, "mzxq=aaa", "invalid base32 character \"=\" at offset 4"},
      {&kBase64, "Zg=", "invalid base64 character \"=\" at offset 2"},
      {&kBase64, "Zh", "non-zero trailing bits in base64 text"},
      {&kBase64, "Z", "invalid base64 length 1"},
      {&kBase64Pad, "Zg", "invalid base64 length 2"},
      {&kBase64Pad, "Zm9v\n", "invalid base64 length 5"},
      {&kBase16, "0", "invalid base16 length 1"},
      {&kBase16, "0G", "invalid base16 character \"G\" at offset 1"},
      {&kBase16Upper, "0g", "invalid base16 character \"g\" at offset 1"},
      {&kBase16, "\xff\x30", "invalid base16 character \"\\xff\" at offset 0"},
      {&kBase2, "0101", "invalid base2 length 4"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer shows that a failed decode takes back whatever it appended and
    // touches nothing before it.
    std::string out = "kept";
    auto r = c.codec->DecodeAppend(c.text, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(out, "kept");
  }
  // The radix codecs have a type of their own and can't join the table above. Base58 has no '0',
  // and a trailing space is an error, not skipped.
  auto r = kBase58Btc.Decode("3cs0g9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid base58 character \"0\" at offset 3");
  EXPECT_FALSE(kBase58Btc.Decode("3csAg9 "));
  EXPECT_FALSE(kBase36.Decode("sf742_"));
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
// Every other letter in the other case.
std::string Mixed(std::string_view s) {
  std::string out(s);
  // Steps over positions, not letters, so a digit uses up a turn: "3zvxr" becomes "3zVxR".
  for (std::size_t i = 0; i < out.size(); i += 2) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  }
  return out;
}

// Decodes only: the encoder writes a single case, so mixed-case text could never pass
// ExpectRoundTrip.
template <class Codec>
void ExpectReads(const Codec& codec, const std::string& bytes, const std::string& text) {
  auto back = codec.Decode(text);
  ASSERT_TRUE(back) << codec.Name() << " " << text << ": " << back.error().Text();
  EXPECT_EQ(*back, bytes) << codec.Name() << " " << text;
}

TEST(BaseN, OneCaseAlphabetsReadEitherCase) {
  for (const auto& v : kVectors) {
    // Both codecs of a pair must read all three spellings; the unpadded pair gets the same text
    // with its '=' cut off.
    for (const std::string& text : {Upper(v.base32pad), Lower(v.base32pad), Mixed(v.base32pad)}) {
      ExpectReads(kBase32Pad, v.bytes, text);
      ExpectReads(kBase32PadUpper, v.bytes, text);
      ExpectReads(kBase32, v.bytes, Unpadded(text));
      ExpectReads(kBase32Upper, v.bytes, Unpadded(text));
    }
    for (const std::string& text :
         {Upper(v.base32hexpad), Lower(v.base32hexpad), Mixed(v.base32hexpad)}) {
      ExpectReads(kBase32HexPad, v.bytes, text);
      ExpectReads(kBase32HexPadUpper, v.bytes, text);
      ExpectReads(kBase32Hex, v.bytes, Unpadded(text));
      ExpectReads(kBase32HexUpper, v.bytes, Unpadded(text));
    }
    for (const std::string& text : {Upper(v.base36), Lower(v.base36), Mixed(v.base36)}) {
      ExpectReads(kBase36, v.bytes, text);
      ExpectReads(kBase36Upper, v.bytes, text);
    }
  }
  for (std::string_view text : {"01abff"sv, "01ABFF"sv, "01aBfF"sv}) {
    ExpectReads(kBase16, "\x01\xab\xff"s, std::string(text));
    ExpectReads(kBase16Upper, "\x01\xab\xff"s, std::string(text));
  }
  // Writing stays in the alphabet's own case.
  EXPECT_EQ(kBase32.Encode("foobar"), "mzxw6ytboi");
  EXPECT_EQ(kBase32Upper.Encode("foobar"), "MZXW6YTBOI");
  // Where both cases are symbols of their own, case still tells values apart.
  EXPECT_EQ(*kBase64.Decode("Zm9vYmFy"), "foobar");
  EXPECT_NE(*kBase64.Decode("zM9VyMfY"), "foobar");
  EXPECT_NE(*kBase58Btc.Decode("T1ZV2YAz"), "foobar");
  EXPECT_NE(*kBase58Flickr.Decode("t1Yv2yZY"), "foobar");
}

TEST(BaseN, LongInputsRoundTrip) {
  // Past the on-stack scratch space of the big-number bases.
  std::string bytes(2, '\0');
  // The factor 37 is odd, so the low byte runs through all 256 values before it repeats. With the
  // two zeros in front, which test the leading-zero rule at length, this makes 702 bytes.
  for (int i = 0; i < 700; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (auto* codec : {&kBase58Btc, &kBase58Flickr}) {
    auto back = codec->Decode(codec->Encode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  auto back = kBase36.Decode(kBase36.Encode(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
  auto back32 = kBase32Pad.Decode(kBase32Pad.Encode(bytes));
  ASSERT_TRUE(back32);
  EXPECT_EQ(*back32, bytes);
}

// --- multibase -------------------------------------------------------------

TEST(Multibase, EveryPrefixRoundTrips) {
  // The escape \x01 ends before 'y' because 'y' is no hex digit. That makes 12 bytes, two of them
  // in front of "yes mani !".
  const std::string bytes = "\x00\x01yes mani !"s;
  struct Case {
    char prefix;
    std::string_view text;
  };
  // Twelve bytes are 96 bits: 20 base32 symbols, padded with four '=' to 24, but exactly 16 base64
  // symbols, so the bodies under 'm' and 'M' are equal. The base2 text, 96 digits and its prefix,
  // is split over two literals.
  const Case cases[] = {
      {'\0', "\x00\x00\x01yes mani !"sv},
      {'0',
       "0000000000000000101111001011001010111001100100000011011010110000101101110011010010010000000"
       "100001"},
      {'f', "f0001796573206d616e692021"},
      {'F', "F0001796573206D616E692021"},
      {'b', "baaaxszltebwwc3tjeaqq"},
      {'B', "BAAAXSZLTEBWWC3TJEAQQ"},
      {'c', "caaaxszltebwwc3tjeaqq===="},
      {'C', "CAAAXSZLTEBWWC3TJEAQQ===="},
      {'v', "v000nipbj41mm2rj940gg"},
      {'V', "V000NIPBJ41MM2RJ940GG"},
      {'t', "t000nipbj41mm2rj940gg===="},
      {'T', "T000NIPBJ41MM2RJ940GG===="},
      {'k', "k0827srag0plfng4yp"},
      {'K', "K0827SRAG0PLFNG4YP"},
      {'z', "z1NCmFRCSkwZPY6t"},
      {'Z', "Z1ncLfqcrKWyox6T"},
      {'m', "mAAF5ZXMgbWFuaSAh"},
      {'u', "uAAF5ZXMgbWFuaSAh"},
      {'M', "MAAF5ZXMgbWFuaSAh"},
      {'U', "UAAF5ZXMgbWFuaSAh"},
  };
  for (const auto& c : cases) {
    auto enc = multibase::NewEncoder(c.prefix);
    ASSERT_TRUE(enc) << c.prefix;
    EXPECT_EQ(enc->Prefix(), c.prefix);
    EXPECT_EQ(enc->Encode(bytes), c.text) << c.prefix;
    auto d = multibase::Decode(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->bytes, bytes);
    EXPECT_EQ(static_cast<char>(d->encoding), c.prefix);
  }
}

// The case-insensitivity vectors of the multibase standard ("yes mani !"),
// with mixed-case forms: each prefix letter reads the body in any case and
// reports itself; writing under it gives its own case.
TEST(Multibase, OneCaseBasesReadAnyCaseUnderEitherPrefix) {
  const std::string bytes = "yes mani !";
  // Ten bytes are 80 bits, exactly 16 base32 symbols, so even the texts under the padded prefixes
  // 'c', 'C', 't' and 'T' carry no '='.
  const std::string_view texts[] = {
      "f796573206d616e692021", "F796573206D616E692021", "f796573206D616E692021",
      "F796573206d616e692021", "f796573206D616e692021", "bpfsxgidnmfxgsibb",
      "BPFSXGIDNMFXGSIBB",     "bPFSXgidnmfxgsibb",     "BpfsxGIDNMFXGSIBB",
      "bPFSXGIDNMFXGSIBB",     "Bpfsxgidnmfxgsibb",     "vf5in683dc5n6i811",
      "VF5IN683DC5N6I811",     "vF5IN683dc5n6i811",     "Vf5in683DC5N6I811",
      "cpfsxgidnmfxgsibb",     "CPFSXGIDNMFXGSIBB",     "cPFSxgidNMFXgsibb",
      "CpfsXGIDnmfxGSIBB",     "tf5in683dc5n6i811",     "TF5IN683DC5N6I811",
      "tF5IN683dc5n6i811",     "Tf5in683DC5N6I811",     "k2lcpzo5yikidynfl",
      "K2LCPZO5YIKIDYNFL",     "k2LCPZO5yikidynfl",     "K2lcpzo5YIKIDYNFL",
  };
  // Padding proper: the padded forms of two more bytes in front.
  const std::string_view padded[] = {
      "cAAAXszltebwwc3tjeaqq====",
      "Caaaxszltebwwc3tjeaqq====",
      "t000NIPBJ41mm2rj940gg====",
      "T000nipbj41MM2RJ940GG====",
  };
  // Needs no table of expected encodings: the prefix letter's own case tells which case the
  // encoder must write. "bPFSXgidnmfxgsibb" must decode, report 'b' and be written back as
  // "bpfsxgidnmfxgsibb".
  auto check = [](std::string_view text, const std::string& want) {
    auto d = multibase::Decode(text);
    ASSERT_TRUE(d) << text << ": " << d.error().Text();
    EXPECT_EQ(d->bytes, want) << text;
    EXPECT_EQ(static_cast<char>(d->encoding), text[0]) << text;
    const bool upper = std::isupper(static_cast<unsigned char>(text[0])) != 0;
    const std::string body(text.substr(1));
    auto enc = multibase::NewEncoder(text[0]);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->Encode(want), std::string(1, text[0]) + (upper ? Upper(body) : Lower(body)))
        << text;
  };
  for (std::string_view text : texts) check(text, bytes);
  for (std::string_view text : padded) check(text, "\x00\x01"s + bytes);
}

TEST(Multibase, Errors) {
  // "Qmabc" looks like a bare base58 multihash, but 'Q' is no prefix and base58 isn't assumed.
  // "\xff" is negative where char is signed and must still reach a row of the table.
  for (std::string_view text : {"x123"sv, "Qmabc"sv, "\xff"sv, "1"sv}) {
    auto d = multibase::Decode(text);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(multibase::ErrUnsupportedEncoding()));
    EXPECT_EQ(d.error().Text(), "selected encoding not supported");
  }
  auto empty = multibase::Decode("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(multibase::ErrEmptyText()));
  EXPECT_FALSE(multibase::NewEncoder('x'));
  // The '1' is at index 4 of the text but reported at 3, because the codec sees only the body
  // after the prefix.
  auto bad = multibase::Decode("bMZX1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid base32 character \"1\" at offset 3");
  // A prefix with nothing behind it is valid and means zero bytes; only the wholly empty text is
  // an error.
  auto only_prefix = multibase::Decode("z");
  ASSERT_TRUE(only_prefix);
  EXPECT_EQ(only_prefix->bytes, "");
}

// --- multihash -------------------------------------------------------------

TEST(Multihash, ReadAndCheck) {
  // Code 0x12, then length 0x20 = 32, then the digest: 1 + 1 + 32 = 34 bytes, the size expected
  // below.
  const std::string sha256 = "\x12\x20"s + std::string(32, '\x07');
  // Kept in a named variable because the digest is a view into this buffer and is compared after
  // Read returns.
  const std::string with_tail = sha256 + "tail";
  auto mh = multihash::Read(with_tail);
  ASSERT_TRUE(mh);
  EXPECT_EQ(mh->code, multihash::kSha2_256);
  EXPECT_EQ(mh->digest, std::string(32, '\x07'));
  EXPECT_EQ(mh->size, 34u);
  EXPECT_TRUE(multihash::Check(sha256));

  // The code's bytes 81 04 give 1 + 4 * 128 = 513; then come length 1 and a digest of one zero
  // byte. Read accepts this, as it doesn't look at the code, and only Check turns it down.
  const std::string unknown = "\x81\x04\x01\x00"s;  // code 0x201
  EXPECT_TRUE(multihash::Read(unknown));
  auto u = multihash::Check(unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "unknown multihash code 513 (0x201)");

  struct Bad {
    std::string bytes;
    std::string_view error;
  };
  // Ordered by how far reading gets: no code, no length, a bad length, a digest too short, a tail.
  // The length of 2^63 - 1 is a valid varint and must be compared with the bytes present before it
  // is used as a size.
  const Bad bad[] = {
      {""s, "varints malformed, could not reach the end"},
      {"\x12"s, "varints malformed, could not reach the end"},
      {"\x12\x80\x00"s, "varint not minimally encoded"},
      {"\x12\x20\x01"s, "multihash length inconsistent: digest of 32 bytes declared, 1 present"},
      {"\x12\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s,
       "multihash length inconsistent: digest of 9223372036854775807 bytes declared, 0 present"},
      {sha256 + "x", "1 trailing bytes after multihash"},
  };
  for (const auto& b : bad) {
    auto r = multihash::Check(b.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), b.error);
  }
}

TEST(Multihash, KnownCodes) {
  for (std::uint64_t code : {0x00u, 0x11u, 0x12u, 0x13u, 0x16u, 0x1bu, 0x19u, 0x20u, 0x22u, 0x56u,
                             0xd5u, 0x1013u, 0xb220u, 0xb260u, 0xb401u}) {
    EXPECT_TRUE(multihash::IsKnownCode(code)) << code;
  }
  // Mostly values next to or between known ranges: 0xb200 and 0xb261 lie just outside the blake2
  // codes. 0x10000 is the first code past the 65536-bit table, so it and the all-ones value below
  // must be turned away before the table is indexed.
  for (std::uint64_t code : {0x01u, 0x55u, 0x70u, 0xb200u, 0xb261u, 0x10000u}) {
    EXPECT_FALSE(multihash::IsKnownCode(code)) << code;
  }
  EXPECT_FALSE(multihash::IsKnownCode(~std::uint64_t{0}));
}

TEST(Multihash, FromB58String) {
  const std::string sha256 = "\x12\x20"s + std::string(32, '\x07');
  auto mh = multihash::FromB58String(kBase58Btc.Encode(sha256));
  ASSERT_TRUE(mh);
  EXPECT_EQ(*mh, sha256);
  // Here the base58 text is valid and the multihash check fails on the extra byte; "Qm0" already
  // fails in base58, on its '0'.
  EXPECT_FALSE(multihash::FromB58String(kBase58Btc.Encode(sha256 + "x")));
  EXPECT_FALSE(multihash::FromB58String("Qm0"));
}

}  // namespace
}  // namespace varnolt::multiformats
