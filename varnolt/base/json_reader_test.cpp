/*
 * Parses JSON texts with a Document and turns the values back into a compact notation that exposes
 * their kinds, so one string comparison covers structure, number type and string content. A table
 * of accepted texts runs through one parameterised test, which also looks at the document's
 * replacement flag. Refused texts are held against Compact(), whose error text has to be the same.
 * The other tests cover nesting depth, string views, reuse of a document and the end of the input.
 * Document and text both stay alive while values are read, since plain strings point into the
 * text.
 */
#include "varnolt/base/internal/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "varnolt/base/internal/json.hpp"

namespace varnolt::json {
namespace {

// A value as a compact text that shows each kind: S"text" I5 U5 D1.5 T F
// N [..] {key:..}.
std::string Show(Value v) {
  std::string out;
  switch (v.type()) {
    case Type::kArray: {
      out += "[";
      // The comma follows the last element too, and the count comes from size() rather than from
      // the loop, so a disagreement between the two shows: [1,[]] gives [I1,[]#0,]#2.
      for (const Value item : v.AsArray()) out += Show(item) + ",";
      out += "]#" + std::to_string(v.AsArray().size());
      break;
    }
    case Type::kObject: {
      out += "{";
      // Members appear in iteration order with repeated keys kept apart, which is what lets
      // DuplicatesInOrder expect two entries for k.
      for (const auto [key, value] : v.AsObject())
        out += std::string(key) + ":" + Show(value) + ",";
      out += "}#" + std::to_string(v.AsObject().size());
      break;
    }
    case Type::kString:
      out += "S" + QuoteString(v.String());
      break;
    case Type::kInt64:
      out += "I" + std::to_string(v.Int64());
      break;
    case Type::kUint64:
      out += "U" + std::to_string(v.Uint64());
      break;
    case Type::kDouble: {
      char text[32];
      // 17 significant digits tell any two different doubles apart, and the sign of a negative
      // zero is kept as D-0. The longest finite result, such as D-1.7976931348623157e+308, has 25
      // characters and fits the buffer.
      std::snprintf(text, sizeof text, "D%.17g", v.Double());
      out += text;
      break;
    }
    case Type::kBool:
      out += v.Bool() ? "T" : "F";
      break;
    case Type::kNull:
      out += "N";
      break;
  }
  return out;
}

// One accepted text: `in` is parsed, `shown` is what Show makes of the value, and `replaced` tells
// whether the document must report U+FFFD substitutions. It defaults to false, so just the damaged
// texts set it.
struct ReadCase {
  std::string name;
  std::string in;
  std::string shown;
  bool replaced = false;
};

class JSONReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(JSONReadTest, ReadsEachKindAsTheWireMeansIt) {
  Document doc;
  auto v = doc.Parse(GetParam().in);
  // ASSERT, because the next line dereferences `v`, which needs a successful parse.
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(Show(*v), GetParam().shown);
  EXPECT_EQ(doc.Replaced(), GetParam().replaced);
}

// 36 plain bytes, longer than several machine words, so that an escape or a bad byte can sit
// between long plain runs.
const std::string kLong = "abcdefghijklmnopqrstuvwxyz0123456789";

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONReadTest,
    testing::Values(
        ReadCase{"Nested", R"( {"a" : [1, {"b":null}, []], "c":{} } )",
                 "{a:[I1,{b:N,}#1,[]#0,]#3,c:{}#0,}#2"},
        ReadCase{"DuplicatesInOrder", R"({"k":1,"k":"2"})", R"({k:I1,k:S"2",}#2)"},
        ReadCase{"Literals", "[true,false,null]", "[T,F,N,]#3"},
        ReadCase{"Escapes", R"("\"\\\/\b\f\n\r\t\u00e9\u20ac")", R"(S"\"\\/\u0008\u000c\n\r\té€")"},
        ReadCase{"EscapeAfterALongPlainRun", "\"" + kLong + "\\n" + kLong + "\"",
                 "S\"" + kLong + "\\n" + kLong + "\""},
        ReadCase{"Nul", R"("a\u0000b")", R"(S"a\u0000b")"},
        ReadCase{"SurrogatePair", R"("\ud83d\ude00")", "S\"😀\""},
        ReadCase{"Utf8", "\"é€😀" + kLong + "\"", "S\"é€😀" + kLong + "\""},
        ReadCase{"LoneHighSurrogate", R"("a\ud800b")", R"(S"a�b")", true},
        ReadCase{"LoneLowSurrogate", R"("\udc00")", R"(S"�")", true},
        ReadCase{"HighSurrogateThenNotALowOne", R"("\ud800\u0041")", R"(S"�A")", true},
        ReadCase{"TwoHighSurrogates", R"("\ud800\ud800")", R"(S"��")", true},
        ReadCase{"InvalidByteInALongString", "\"" + kLong + "\xff" + kLong + "\"",
                 "S\"" + kLong + "�" + kLong + "\"", true},
        ReadCase{"TruncatedRune", "\"\xe2\x82\"", R"(S"��")", true},
        ReadCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", R"(S"���")", true},
        ReadCase{"Overlong", "\"\xc0\xaf\"", R"(S"��")", true},
        ReadCase{"Integers", "[0,-0,42,-42,9223372036854775807,-9223372036854775808]",
                 "[I0,I0,I42,I-42,I9223372036854775807,I-9223372036854775808,]#6"},
        ReadCase{"UnsignedAboveTheSignedRange", "[9223372036854775808,18446744073709551615]",
                 "[U9223372036854775808,U18446744073709551615,]#2"},
        ReadCase{"IntegersBeyond64BitsClamp",
                 "[18446744073709551616,-9223372036854775809,123456789012345678901234567890]",
                 "[U18446744073709551615,I-9223372036854775808,U18446744073709551615,]#3"},
        ReadCase{"Doubles", "[1.5,-0.0,1e2,1E-2,2.5e+3]", "[D1.5,D-0,D100,D0.01,D2500,]#5"},
        ReadCase{"DoublesBeyondRangeClamp", "[1e400,-1e400,1e-400,-1e-400]",
                 "[D1.7976931348623157e+308,D-1.7976931348623157e+308,D0,D-0,]#4"},
        ReadCase{"LongMantissaBeyondRange", std::string(400, '1') + ".5",
                 "D1.7976931348623157e+308"},
        ReadCase{"TinyWithoutExponent", "0." + std::string(400, '0') + "1", "D0"},
        ReadCase{"ManyDigitsTimesTinyExponent", "1" + std::string(300, '0') + "e-700", "D0"}),
    [](const auto& info) { return info.param.name; });

// What the reader refuses, Compact() refuses with the same message; the
// beginning of a text may hold more values than a valid text of its size.
TEST(JSONReadTest, RefusesWhatTheScannerRefusesWithItsMessage) {
  // The element type is spelled out because the rows mix literals and std::string expressions,
  // from which no common type could be deduced.
  for (const std::string& in : std::initializer_list<std::string>{"",
                                                                  " ",
                                                                  "[",
                                                                  "]",
                                                                  "[1,]",
                                                                  R"({"a":1,})",
                                                                  R"({"a" 1})",
                                                                  "{1:2}",
                                                                  "nul",
                                                                  "truex",
                                                                  "[true false]",
                                                                  "01",
                                                                  "-",
                                                                  "1.",
                                                                  ".5",
                                                                  "1e",
                                                                  "+1",
                                                                  "[1 2]",
                                                                  "{} {}",
                                                                  R"("\x")",
                                                                  R"("\u12")",
                                                                  R"("\ud800\uZZZZ")",
                                                                  "\"a\x01\"",
                                                                  "\"unterminated",
                                                                  "\"" + kLong,
                                                                  "[\"a\"}",
                                                                  "{\"a\":1]",
                                                                  "\xff",
                                                                  "[1]\xff",
                                                                  std::string(64, '['),
                                                                  "[[[[[[[[{\"\":[[[["}) {
    Document doc;
    auto v = doc.Parse(in);
    auto compact = Compact(in);
    // Both results must be failures before error() is read from them below.
    ASSERT_FALSE(compact) << in;
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().Text(), compact.error().Text()) << in;
  }
}

TEST(JSONReadTest, NestsAsDeepAsTheScannerAndNoDeeper) {
  Document doc;
  // The limit is inclusive: if it were 3, [[[]]] would pass and [[[[]]]] would fail.
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(doc.Parse(deepest));
  const std::string deeper = "[" + deepest + "]";
  auto v = doc.Parse(deeper);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), Compact(deeper).error().Text());
}

// A plain string is a view into the text; one document parses again and
// again with its buffers kept, and a repair does not outlast its parse.
TEST(JSONReadTest, PlainStringsAreViewsAndDocumentsAreReused) {
  Document doc;
  const std::string text = R"({"plain":"abc","escaped":"a\nb"})";
  auto v = doc.Parse(text);
  ASSERT_TRUE(v);
  auto it = v->AsObject().begin();
  // In {"plain":"abc" the opening quote of abc is at offset 9, so its characters start at 10;
  // equal pointers prove that nothing was copied.
  EXPECT_EQ((*it).value.String().data(), text.data() + 10);
  ++it;
  // This value cannot be a view, as its decoded form is one byte shorter than its spelling, so its
  // content is compared instead.
  EXPECT_EQ((*it).value.String(), "a\nb");

  ASSERT_TRUE(doc.Parse("\"\xff\""));
  EXPECT_TRUE(doc.Replaced());
  auto again = doc.Parse(R"(["x",["y"]])");
  ASSERT_TRUE(again);
  EXPECT_FALSE(doc.Replaced());
  EXPECT_EQ(Show(*again), R"([S"x",[S"y",]#1,]#2)");
}

// The text is read up to its end and no further: a number out of a
// double's range ends where the text does, whatever follows in memory.
TEST(JSONReadTest, ReadsNothingPastTheEndOfTheText) {
  // The buffer ends in e-4000 and the view drops the last two zeros, leaving e-40. The text then
  // means 1e400 times 1e-40, or 1e360, which clamps to the largest double. A reader that ran on to
  // the full exponent would get D0.
  const std::string buffer = "1" + std::string(400, '0') + "e-4000";
  const std::string_view text = std::string_view(buffer).substr(0, buffer.size() - 2);
  Document doc;
  auto v = doc.Parse(text);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(Show(*v), "D1.7976931348623157e+308");
}

}  // namespace
}  // namespace varnolt::json
