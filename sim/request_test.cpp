/*
 * Checks how strictly client JSON is read, in a Pin body and in the "meta" parameter of a listing.
 * The body cases wrap one odd member in an otherwise valid Pin, so that the member alone decides
 * the result, and compare whole error texts. The remaining tests cover what accepted JSON turns
 * into: escapes decoded, repeated keys settled and meta sorted.
 */
#include "sim/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/cids.hpp"

namespace varnolt::sim {
namespace {

constexpr const char* kCid = testing::kCidV1;

// A Pin body with `extra` members after its CID.
std::string Body(const std::string& extra) {
  // `extra` has to bring its own leading comma, as it follows the CID directly.
  return std::string("{\"cid\":\"") + kCid + "\"" + extra + "}";
}

// `depth` arrays, each inside the one before and the innermost empty, so exactly `depth` levels
// with no scalar to add another.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct StrictCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string body;
  std::string error;  // empty: accepted
};

class PinBodyStrictTest : public ::testing::TestWithParam<StrictCase> {};

// The service reads requests strictly: text that is not UTF-8, a lone
// surrogate, an integer beyond 64 bits, a number beyond a double's range
// or nesting deeper than 1024 levels (a scalar is a level of its own) is
// not JSON it takes, wherever it is, even in
// a member it ignores, and before any member is looked at.
TEST_P(PinBodyStrictTest, RefusesTheBodyAsAWhole) {
  auto pin = ParsePinBody(GetParam().body);
  if (GetParam().error.empty()) {
    // The error is read only if the check fails; an accepted pin has none to read.
    EXPECT_TRUE(pin) << pin.error();
  } else {
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error(), GetParam().error);
  }
}

// The Pin object is itself a level: 1 + 1023 arrays just fit in 1024, and 1024 arrays, or 1023
// around a scalar, do not. In ANestedMemberIsALevel five containers lead to the 1020 arrays, 1025
// in all. The number cases sit on both sides of each limit, and 1e-400 passes because too small
// reads as zero. In NotUtf8InAName the literal is split, or the b would be taken as a further hex
// digit of \xff.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinBodyStrictTest,
    ::testing::Values(
        StrictCase{"NotUtf8InAName",
                   Body(",\"name\":\"a\xff"
                        "b\""),
                   "body: not valid JSON"},
        StrictCase{"NotUtf8InAnIgnoredKey", Body(",\"\xc0\xaf\":1"), "body: not valid JSON"},
        StrictCase{"EncodedSurrogate", Body(",\"x\":\"\xed\xa0\x80\""), "body: not valid JSON"},
        StrictCase{"LoneSurrogateEscape", Body(",\"name\":\"\\ud800\""), "body: not valid JSON"},
        StrictCase{"LoneLowSurrogateInMeta", Body(",\"meta\":{\"k\":\"\\udc00\"}"),
                   "body: not valid JSON"},
        StrictCase{"IntegerAbove64Bits", Body(",\"x\":18446744073709551616"),
                   "body: not valid JSON"},
        StrictCase{"IntegerBelow64Bits", Body(",\"x\":-9223372036854775809"),
                   "body: not valid JSON"},
        StrictCase{"NumberBeyondADouble", Body(",\"x\":[1.7976931348623159e308]"),
                   "body: not valid JSON"},
        StrictCase{"NegativeNumberBeyondADouble", Body(",\"x\":-1e400"), "body: not valid JSON"},
        StrictCase{"BeforeTheMembersAreRead", "{\"cid\":5,\"x\":1e400}", "body: not valid JSON"},
        StrictCase{"DeeperThan1024", Body(",\"x\":" + Nested(1024)), "body: not valid JSON"},
        StrictCase{"AScalarIsALevel",
                   Body(",\"x\":" + std::string(1023, '[') + "1" + std::string(1023, ']')),
                   "body: not valid JSON"},
        StrictCase{"ANestedMemberIsALevel",
                   Body(",\"x\":" + Nested(1022) +
                        ",\"y\":[{\"a\":{}},{\"b\":[{\"c\":" + Nested(1020) + "}]}]"),
                   "body: not valid JSON"},
        StrictCase{"LargestIntegers", Body(",\"x\":[18446744073709551615,-9223372036854775808]"),
                   ""},
        StrictCase{"LargestAndTinyDoubles",
                   Body(",\"x\":[1.7976931348623157e308,-1.7976931348623157e308,1e-400,4.9e-324]"),
                   ""},
        StrictCase{"1024Deep", Body(",\"x\":" + Nested(1023)), ""},
        StrictCase{"SurrogatePairAndUtf8", Body(",\"name\":\"\\ud83d\\ude00 \xc3\xa9\""), ""}),
    [](const auto& info) { return info.param.name; });

TEST(PinBodyTest, ReadsEscapesAndKeepsTheLaterOfTwice) {
  // The escaped key decodes to "name", so the name is given twice and the later one must win.
  auto pin =
      ParsePinBody("{\"n\\u0061me\":\"first\",\"cid\":\"" + std::string(kCid) +
                   "\",\"name\":\"caf\\u00e9\",\"meta\":{\"k\":\"1\",\"a\":\"x\\ny\",\"k\":\"2\"},"
                   "\"origins\":[\"/ip4/10.0.0.1/tcp/4001\"]}");
  ASSERT_TRUE(pin) << pin.error();
  EXPECT_EQ(pin->cid, kCid);
  EXPECT_EQ(pin->name, "café");
  ASSERT_TRUE(pin->meta);
  // Sorted by key, not in the order sent, with the later "k" kept.
  EXPECT_EQ(*pin->meta,
            (std::vector<std::pair<std::string, std::string>>{{"a", "x\ny"}, {"k", "2"}}));
  ASSERT_TRUE(pin->origins);
  EXPECT_EQ(*pin->origins, std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001"});
}

// 1e400 and 1 are both no text, yet the first fails earlier, while the JSON is read, and so gets
// the other message.
TEST(ListQueryTest, MetaIsReadAsStrictlyAsABody) {
  struct Case {
    std::string meta;
    std::string error;
  } cases[] = {
      {"{\"a\":\"\xff\"}", "meta: not valid JSON"},
      {"{\"a\":\"\\ud800\"}", "meta: not valid JSON"},
      {"{\"a\":1e400}", "meta: not valid JSON"},
      {"{\"a\":1}", "meta: the value of \"a\" must be a text"},
      {"[]", "meta: must be a JSON object of texts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    auto q = ParseListQuery({{"meta", c.meta}});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), c.error);
  }
  auto q = ParseListQuery({{"meta", "{\"b\":\"2\",\"a\":\"\\u00e9\"}"}});
  ASSERT_TRUE(q) << q.error();
  // "b" was sent first; the filter comes out sorted, with the escape decoded to UTF-8.
  EXPECT_EQ(q->meta, (std::vector<std::pair<std::string, std::string>>{{"a", "é"}, {"b", "2"}}));
}

}  // namespace
}  // namespace varnolt::sim
