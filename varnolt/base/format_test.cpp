/*
 * Checks the text that Quote and Sprintf produce, comparing each result with the exact string
 * expected. Quote is driven by a table of inputs, one named test per row. The Sprintf tests are
 * grouped by topic: verbs and flags, signs, floats, containers, type names and argument counts.
 * Two small local types stand for the two ways a user type can join in, a FormatValue overload and
 * a String() member. The tests share no state and can run in any order.
 */
#include "varnolt/base/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnolt {
namespace {

// `name` becomes the suffix of the generated test's name, so it has to be unique in the table and
// made of letters, digits or underscores.
struct QuoteCase {
  std::string name;
  std::string in;
  std::string want;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }

// Expected texts are mostly raw strings, so a backslash in them is one the output really contains.
// "Nul" passes a length of 5 because building the string from the bare literal would stop at the
// zero byte. The malformed inputs expect one \xHH per byte: the encoded surrogate gives three of
// them, not one rune.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(
        QuoteCase{"Empty", "", R"("")"}, QuoteCase{"Plain", "plain text", R"("plain text")"},
        QuoteCase{"Quotes", "say \"hi\"", R"("say \"hi\"")"},
        QuoteCase{"Backslash", "back\\slash", R"("back\\slash")"},
        QuoteCase{"ControlEscapes", "a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
        QuoteCase{"Nul", std::string("nul\0x", 5), R"("nul\x00x")"},
        QuoteCase{"EscapeAndDelete", "\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
        QuoteCase{"PrintableLatin", "héllo wörld €", "\"héllo wörld €\""},  // printable, unchanged
        QuoteCase{"PrintableCjk", "日本語", "\"日本語\""},
        QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},             // no-break space: Zs
        QuoteCase{"SoftHyphen", "\xc2\xad", R"("\u00ad")"},               // soft hyphen: Cf
        QuoteCase{"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},        // line separator
        QuoteCase{"LanguageTag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag: Cf
        QuoteCase{"Emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji: So
        QuoteCase{"NotUtf8", "\xff", R"("\xff")"},                        // not UTF-8
        QuoteCase{"TruncatedRune", "a\xc3", R"("a\xc3")"},                // truncated rune
        QuoteCase{"Overlong", "\xc0\xaf", R"("\xc0\xaf")"},               // overlong
        QuoteCase{"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"}),
    [](const auto& info) { return info.param.name; });  // surrogate

struct Point {
  int x, y;
};
// Has to live in Point's own namespace, since Format finds it by argument-dependent lookup. The
// fields are printed with a plain %d, so the plus flag selects field names and adds no sign:
// Point{1, -2} under %+v is "{x:1 y:-2}".
void FormatValue(std::string& out, const FormatVerb& verb, const Point& p) {
  out.append(verb.plus ? Sprintf("{x:%d y:%d}", p.x, p.y) : Sprintf("{%d %d}", p.x, p.y));
}

// Has no FormatValue and does not convert to text, so Format falls through to the String() branch.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("name cannot be longer than %d", 255), "name cannot be longer than 255");
  EXPECT_EQ(Sprintf("reason: %q, details: %q", "BAD \"X\"", ""),
            R"(reason: "BAD \"X\"", details: "")");
  EXPECT_EQ(Sprintf("%s|%v|%5s|%-5s|%.2s", "ab", "cd", "ef", "gh", "ijk"), "ab|cd|   ef|gh   |ij");
  // The width counts the sign, and zeros go between sign and digits: -42 under %05d is "-0042".
  EXPECT_EQ(Sprintf("%d %d %05d %-4d| %+d %x %X %#x %o", -7, 0, -42, 3, 5, 255, 255, 255, 8),
            "-7 0 -0042 3   | +5 ff FF 0xff 10");
  // Above the int64 range, so this fails if unsigned values are ever routed through the signed
  // path.
  EXPECT_EQ(Sprintf("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(Sprintf("%d", std::int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  // The second argument is an int holding a code point; %c writes it as UTF-8.
  EXPECT_EQ(Sprintf("%c%c", 'A', 0x65e5), "A日");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%v %+v %s", Point{1, 2}, Point{1, 2}, Named{}), "{1 2} {x:1 y:2} named");
  EXPECT_EQ(Sprintf("%w", Error("cause")), "cause");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab")), "01ab");
}

// %+v drops only the plus: width, '-' and the space flag still apply, so %+4v of 5 is three spaces
// and "5". The rule also reaches the elements of lists, maps and optionals, which are formatted
// with the same flags.
TEST(Sprintf, PlusFlagSignsNumbersExceptUnderV) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%+v", 5), "5"},
      {Sprintf("%+v", -5), "-5"},
      {Sprintf("%+v", 7u), "7"},
      {Sprintf("%+v", std::int64_t{0}), "0"},
      {Sprintf("%+v", 2.5), "2.5"},
      {Sprintf("%+v", -2.5), "-2.5"},
      {Sprintf("%+v", 1e6), "1e+06"},
      {Sprintf("%+4v|%-+4v|", 5, 5), "   5|5   |"},
      {Sprintf("%+v %+v", std::vector<int>{1, -2}, std::optional<int>{4}), "[1 -2] 4"},
      {Sprintf("%+v", std::map<std::string, int>{{"a", 1}}), "map[a:1]"},
      {Sprintf("%+v", Point{1, -2}), "{x:1 y:-2}"},
      {Sprintf("% v", 5), " 5"},
      // Every other verb keeps the sign it is asked for.
      {Sprintf("%+d %+d %+05d", 5, -5, 5), "+5 -5 +0005"},
      {Sprintf("%+x %+o", 255, 8), "+ff +10"},
      {Sprintf("%+f %+e %+g", 2.5, 2.5, 2.5), "+2.500000 +2.500000e+00 +2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, Floats) {
  // 123456 and 0.0001 stay in plain notation, while 1e6 and 0.00001 below switch to an exponent of
  // at least two digits.
  EXPECT_EQ(Sprintf("%v %v %v %v", 1.5, 100.0, 0.0001, 123456.0), "1.5 100 0.0001 123456");
  EXPECT_EQ(Sprintf("%v %v", 1e6, 0.00001), "1e+06 1e-05");
  EXPECT_EQ(Sprintf("%.2f %f %e", 3.14159, 2.0, 1234.5), "3.14 2.000000 1.234500e+03");
}

TEST(Sprintf, ListsMapsAndAbsentValues) {
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  // Bytes have a branch of their own in Format; under %v they still print as a list of numbers,
  // not as text.
  EXPECT_EQ(Sprintf("%v", std::vector<std::uint8_t>{1, 2}), "[1 2]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
            "map[a:1 b:2]");
  // Inserted out of order on purpose: an unordered_map has no key order, so Format must sort the
  // entries first.
  EXPECT_EQ(Sprintf("%v", std::unordered_map<std::string, int>{{"z", 1}, {"m", 2}, {"a", 3}}),
            "map[a:3 m:2 z:1]");
  EXPECT_EQ(Sprintf("%v %v", std::optional<int>{}, std::optional<int>{4}), "<nil> 4");
  EXPECT_EQ(Sprintf("%+v", nullptr), "<nil>");
}

TEST(Sprintf, TypeNames) {
  EXPECT_EQ(Sprintf("%T %T %T %T", std::string("x"), 1, 2.0, true), "string int float64 bool");
  EXPECT_EQ(Sprintf("%T", std::map<std::string, int>{}), "map[string]int");
  EXPECT_EQ(Sprintf("%T", std::vector<std::string>{}), "[]string");
  // The argument is deduced as an array, char[8], and not as a pointer, so this covers the
  // TypeName for char[N].
  EXPECT_EQ(Sprintf("%T", "literal"), "string");
}

// A wrong argument count does not throw. A verb without an argument leaves a marker in its place,
// and arguments left over are listed at the end as type=value.
TEST(Sprintf, MissingAndExtraArguments) {
  EXPECT_EQ(Sprintf("%d and %s", 1), "1 and %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
}

}  // namespace
}  // namespace varnolt
