#include "varnolt/base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnolt::base::json {
namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

class JSONEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(JSONEscapeTest, WritesTheWireEscapes) {
  EXPECT_EQ(QuoteString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONEscapeTest,
    testing::Values(EscapeCase{"", R"("")"}, EscapeCase{"plain / text", R"("plain / text")"},
                    EscapeCase{"a\"b\\c", R"("a\"b\\c")"}, EscapeCase{"\n\r\t", R"("\n\r\t")"},
                    EscapeCase{std::string("\x00\x01\b\f\x1f", 5),
                               R"("\u0000\u0001\u0008\u000c\u001f")"},
                    EscapeCase{"\x7f", "\"\x7f\""},
                    EscapeCase{"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
                    EscapeCase{"\u2028x\u2029", R"("\u2028x\u2029")"},
                    // Valid UTF-8 beyond ASCII is written as it is.
                    EscapeCase{"é€😀", "\"é€😀\""},
                    // Each byte that is not UTF-8 becomes one U+FFFD.
                    EscapeCase{"a\xff"
                               "b",
                               R"("a\ufffdb")"},
                    EscapeCase{"\xe2\x82", R"("\ufffd\ufffd")"},
                    EscapeCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                    EscapeCase{"\xc0\xaf", R"("\ufffd\ufffd")"},
                    // Specials before, on and after word boundaries.
                    EscapeCase{"0123456789abcdef<", R"("0123456789abcdef\u003c")"},
                    EscapeCase{"01234567\"9abcdef\x1f"
                               "0123456789é0123456\xff",
                               R"("01234567\"9abcdef\u001f0123456789é0123456\ufffd")"}));

TEST(JSONTest, ListsAndMaps) {
  std::string out;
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
  EXPECT_EQ(out, R"(null [] ["b","a\u003c"] null {} {"B":"1","a":"2","é":"3"})");
}

TEST(JSONTest, NumbersAndLiterals) {
  std::string out;
  AppendInt(out, -9223372036854775807 - 1);
  out += ',';
  AppendUint(out, 18446744073709551615u);
  out += ',';
  ASSERT_TRUE(AppendDouble(out, 0.1));
  out += ',';
  AppendBool(out, false);
  out += ',';
  AppendNull(out);
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615,0.1,false,null");
  EXPECT_FALSE(AppendDouble(out, 1.0 / 0.0));
}

TEST(JSONTest, WriterPlacesCommas) {
  std::string out;
  Writer w(out);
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
  auto c = Compact(" { \"a & b\" : [ 1 , -2.5e+3 , true , null ] ,\n\t\"<\u2028>\" : { } } ");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*c, R"({"a \u0026 b":[1,-2.5e+3,true,null],"\u003c\u2028\u003e":{}})");
  // Escapes already present stay as they are.
  EXPECT_EQ(Compact(R"("\u0041\n\/")").value(), R"("\u0041\n\/")");
}

class JSONInvalidTest : public testing::TestWithParam<std::string> {};

TEST_P(JSONInvalidTest, CompactIndentAndValidRefuse) {
  const std::string& text = GetParam();
  EXPECT_FALSE(Valid(text)) << text;
  EXPECT_FALSE(Compact(text)) << text;
  EXPECT_FALSE(Indent(text, "", "\t")) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, JSONInvalidTest,
                         testing::Values("", "   ", "{", "}", "[1,]", "[1 2]", "{\"a\" 1}",
                                         "{\"a\":1,}", "{a:1}", "01", "1.", "-", ".5", "1e",
                                         "\"\\x\"", "\"\\u12g4\"", "\"a", "tru", "nul", "1 2",
                                         "{} x", std::string("\"\x01\""), "\"tab\there\"",
                                         "[\"a\":1]", "{\"a\"}", "'a'", "+1"));

TEST(JSONTest, ValidAcceptsOneValueWithSurroundingSpace) {
  EXPECT_TRUE(Valid(" {\"a\":[1,{\"b\":\"\\ud800\"}]} \n"));
  EXPECT_TRUE(Valid("0"));
  EXPECT_TRUE(Valid("-0.0e-0"));
  EXPECT_TRUE(Valid("\"\xff\""));  // bytes inside strings are not checked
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
}  // namespace varnolt::base::json
