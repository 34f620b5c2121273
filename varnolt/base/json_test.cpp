/*
 * Checks how JSON is written, validated and reformatted, by comparing whole output strings. The
 * append functions add to a caller's string, so the tests chain several calls, place separators by
 * hand and compare once, whereas Writer places the commas itself. One table of malformed texts
 * must be refused by Valid, Compact and Indent alike. The last test runs Compact before Indent,
 * the order that embedded, already indented text needs.
 */
#include "varnolt/base/internal/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnolt::json {
namespace {

// `in` holds the raw bytes and `out` the whole JSON string expected for them, surrounding quotes
// included.
struct EscapeCase {
  std::string name;
  std::string in;
  std::string out;
};

class JSONEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(JSONEscapeTest, WritesTheWireEscapes) {
  EXPECT_EQ(QuoteString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONEscapeTest,
    testing::Values(EscapeCase{"Empty", "", R"("")"},
                    EscapeCase{"Plain", "plain / text", R"("plain / text")"},
                    EscapeCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
                    EscapeCase{"WhiteSpace", "\n\r\t", R"("\n\r\t")"},
                    EscapeCase{"ControlCharacters", std::string("\x00\x01\b\f\x1f", 5),
                               R"("\u0000\u0001\u0008\u000c\u001f")"},
                    EscapeCase{"Delete", "\x7f", "\"\x7f\""},
                    EscapeCase{"HtmlSpecials", "<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
                    EscapeCase{"LineAndParagraphSeparators", "\u2028x\u2029", R"("\u2028x\u2029")"},
                    // Valid UTF-8 beyond ASCII is written as it is.
                    EscapeCase{"Utf8BeyondAscii", "é€😀", "\"é€😀\""},
                    // Each byte that is not UTF-8 becomes one U+FFFD.
                    EscapeCase{"InvalidByte",
                               "a\xff"
                               "b",
                               R"("a\ufffdb")"},
                    EscapeCase{"TruncatedRune", "\xe2\x82", R"("\ufffd\ufffd")"},
                    EscapeCase{"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                    EscapeCase{"Overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
                    // Specials before, on and after word boundaries.
                    EscapeCase{"SpecialAtAWordsEnd", "0123456789abcdef<",
                               R"("0123456789abcdef\u003c")"},
                    EscapeCase{"SpecialsAcrossWords",
                               "01234567\"9abcdef\x1f"
                               "0123456789é0123456\xff",
                               R"("01234567\"9abcdef\u001f0123456789é0123456\ufffd")"}),
    [](const auto& info) { return info.param.name; });

TEST(JSONTest, ListsAndMaps) {
  std::string out;
  // An absent list or map is written as null, an empty one as [] or {}, so the two stay
  // distinguishable in the output.
  AppendStringList(out, std::optional<std::vector<std::string>>());
  out += ' ';
  AppendStringList(out, std::vector<std::string>{});
  out += ' ';
  AppendStringList(out, std::vector<std::string>{"b", "a<"});
  out += ' ';
  AppendStringMap(out, std::optional<std::map<std::string, std::string>>());
  out += ' ';
  AppendStringMap(out, std::map<std::string, std::string>{});
  out += ' ';
  // Ascending byte order: upper case before lower case, UTF-8 after ASCII.
  AppendStringMap(out, {{"\xc3\xa9", "3"}, {"a", "2"}, {"B", "1"}});
  // B is 0x42, a is 0x61 and é starts with 0xc3. Comparing the bytes as signed values would put é
  // first.
  EXPECT_EQ(out, R"(null [] ["b","a\u003c"] null {} {"B":"1","a":"2","é":"3"})");
}

TEST(JSONTest, NumbersAndLiterals) {
  std::string out;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit integer, and
  // the minus would be applied only after the literal.
  AppendInt(out, -9223372036854775807 - 1);
  out += ',';
  AppendUint(out, 18446744073709551615u);
  out += ',';
  // The short form 0.1 is expected, not the 17-digit 0.10000000000000001.
  ASSERT_TRUE(AppendDouble(out, 0.1));
  out += ',';
  AppendBool(out, false);
  out += ',';
  AppendNull(out);
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615,0.1,false,null");
  // The division gives infinity, which JSON cannot write, so the call reports false. `out` has
  // been compared already, so this leaves open what it holds after a failure.
  EXPECT_FALSE(AppendDouble(out, 1.0 / 0.0));
}

TEST(JSONTest, WriterPlacesCommas) {
  std::string out;
  Writer w(out);
  // Commas are due between elements and between members, also after a nested value has closed, as
  // before [] in [1,"x",{},[]]. None may follow an opening bracket or a key. Raw puts finished
  // JSON text in as the value of its key.
  w.BeginObject()
      .Key("a")
      .BeginArray()
      .Int(1)
      .String("x")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("b")
      .Bool(true)
      .Key("c")
      .Null()
      .Key("d")
      .Raw(R"({"e":1})")
      .EndObject();
  EXPECT_EQ(out, R"({"a":[1,"x",{},[]],"b":true,"c":null,"d":{"e":1}})");
}

TEST(JSONTest, CompactDropsWhitespaceAndEscapesInsideStrings) {
  // Whitespace goes only between tokens: the spaces in "a & b" stay. Numbers keep their spelling,
  // so -2.5e+3 is not rewritten as -2500.
  auto c = Compact(" { \"a & b\" : [ 1 , -2.5e+3 , true , null ] ,\n\t\"<\u2028>\" : { } } ");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*c, R"({"a \u0026 b":[1,-2.5e+3,true,null],"\u003c\u2028\u003e":{}})");
  // Escapes already present stay as they are.
  EXPECT_EQ(Compact(R"("\u0041\n\/")").value(), R"("\u0041\n\/")");
}

struct InvalidCase {
  std::string name;
  std::string text;
};

class JSONInvalidTest : public testing::TestWithParam<InvalidCase> {};

// The three functions share one table because they have to agree on what counts as JSON; text that
// one accepted and another refused would break callers that combine them.
TEST_P(JSONInvalidTest, CompactIndentAndValidRefuse) {
  const std::string& text = GetParam().text;
  EXPECT_FALSE(Valid(text)) << text;
  EXPECT_FALSE(Compact(text)) << text;
  EXPECT_FALSE(Indent(text, "", "\t")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONInvalidTest,
    testing::Values(
        InvalidCase{"Empty", ""}, InvalidCase{"OnlySpace", "   "}, InvalidCase{"OpenBrace", "{"},
        InvalidCase{"CloseBrace", "}"}, InvalidCase{"TrailingCommaInArray", "[1,]"},
        InvalidCase{"MissingComma", "[1 2]"}, InvalidCase{"MissingColon", "{\"a\" 1}"},
        InvalidCase{"TrailingCommaInObject", "{\"a\":1,}"}, InvalidCase{"BareKey", "{a:1}"},
        InvalidCase{"LeadingZero", "01"}, InvalidCase{"DotWithoutFraction", "1."},
        InvalidCase{"LoneMinus", "-"}, InvalidCase{"NoIntegerPart", ".5"},
        InvalidCase{"EmptyExponent", "1e"}, InvalidCase{"UnknownEscape", "\"\\x\""},
        InvalidCase{"BadUnicodeEscape", "\"\\u12g4\""}, InvalidCase{"UnterminatedString", "\"a"},
        InvalidCase{"TruncatedTrue", "tru"}, InvalidCase{"TruncatedNull", "nul"},
        InvalidCase{"TwoValues", "1 2"}, InvalidCase{"TrailingText", "{} x"},
        InvalidCase{"RawControlCharacter", "\"\x01\""}, InvalidCase{"RawTab", "\"tab\there\""},
        InvalidCase{"ColonInArray", "[\"a\":1]"}, InvalidCase{"KeyWithoutValue", "{\"a\"}"},
        InvalidCase{"SingleQuotes", "'a'"}, InvalidCase{"PlusSign", "+1"}),
    [](const auto& info) { return info.param.name; });

TEST(JSONTest, ValidAcceptsOneValueWithSurroundingSpace) {
  EXPECT_TRUE(Valid(" {\"a\":[1,{\"b\":\"\\ud800\"}]} \n"));
  EXPECT_TRUE(Valid("0"));
  EXPECT_TRUE(Valid("-0.0e-0"));
  EXPECT_TRUE(Valid("\"\xff\""));  // bytes inside strings are not checked
  // The brackets balance, so it is the depth of 20000 alone that gets this text refused.
  EXPECT_FALSE(Valid(std::string(20000, '[') + std::string(20000, ']')));
}

TEST(JSONTest, IndentPutsMembersAndElementsOnLinesOfTheirOwn) {
  auto out = Indent(R"({"a":[1,"x"],"b":{},"c":[],"d":{"e":null}})", "", "\t");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out,
            "{\n"
            "\t\"a\": [\n"
            "\t\t1,\n"
            "\t\t\"x\"\n"
            "\t],\n"
            "\t\"b\": {},\n"
            "\t\"c\": [],\n"
            "\t\"d\": {\n"
            "\t\t\"e\": null\n"
            "\t}\n"
            "}");
  // The prefix starts every new line, not the first; leading space is
  // dropped and trailing space kept.
  EXPECT_EQ(Indent("  [1, 2]\n", "> ", "  ").value(), "[\n>   1,\n>   2\n> ]\n");
  EXPECT_EQ(Indent("7", "", "\t").value(), "7");
}

TEST(JSONTest, CompactThenIndentReindentsEmbeddedText) {
  // An indented text embedded in another is flattened and indented anew.
  const std::string inner = Indent(R"({"Cid":"c","Meta":{}})", "", "\t").value();
  const std::string outer = "{\"Pin\" : " + inner + ", \"Name\" : \"a&b\" }";
  auto out = Indent(Compact(outer).value(), "", "\t");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n"
            "\t\"Pin\": {\n"
            "\t\t\"Cid\": \"c\",\n"
            "\t\t\"Meta\": {}\n"
            "\t},\n"
            "\t\"Name\": \"a\\u0026b\"\n"
            "}");
}

}  // namespace
}  // namespace varnolt::json
