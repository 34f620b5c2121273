/*
 * Probes the ASCII helpers at the edges of their ranges, where an off-by-one bound or a signed
 * char would show.
 */
#include "varnolt/base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnolt {
namespace {

TEST(AsciiTest, HexDigitsInEitherCaseAndNothingElse) {
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(ascii::HexValue(ascii::kLowerHex[v]), v);
    EXPECT_EQ(ascii::HexValue(ascii::kUpperHex[v]), v);
  }
  // The length of 10 keeps the final NUL in; the punctuation borders the digit and letter ranges,
  // and g and G follow the last hex letters.
  for (char c : std::string("gG/:@`\x80\xff \0", 10)) EXPECT_EQ(ascii::HexValue(c), -1) << int(c);
  std::string out;
  ascii::AppendHexByte(out, 0xaf);
  ascii::AppendHexByte(out, 0x0b, ascii::kUpperHex);
  EXPECT_EQ(out, "af0B");
  // Without the explicit length the leading NUL would end the view at once.
  EXPECT_EQ(ascii::HexEncode(std::string_view("\x00\x7f\xff", 3)), "007fff");
  ascii::AppendHex(out, "\xab\x01", ascii::kUpperHex);
  EXPECT_EQ(out, "af0BAB01");
}

TEST(AsciiTest, CaseChangesOnlyASCIILetters) {
  // "@[`{" border the letters; "é" and "Ä" stay as their bytes are.
  EXPECT_EQ(ascii::ToLower("AZaz@[`{09-\xc3\xa9\xc3\x84"), "azaz@[`{09-\xc3\xa9\xc3\x84");
  EXPECT_EQ(ascii::ToUpper("AZaz@[`{09-\xc3\xa9\xc3\x84"), "AZAZ@[`{09-\xc3\xa9\xc3\x84");
  EXPECT_EQ(ascii::OtherCase('a'), 'A');
  EXPECT_EQ(ascii::OtherCase('Z'), 'z');
  EXPECT_EQ(ascii::OtherCase('5'), '5');
  EXPECT_TRUE(ascii::EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii::EqualFold("Content-Length", "content-length "));
  EXPECT_FALSE(ascii::EqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit only
  // é against É in UTF-8: 0xa9 and 0x89 also differ by 0x20, yet neither is an ASCII letter.
  EXPECT_FALSE(ascii::EqualFold("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace varnolt
