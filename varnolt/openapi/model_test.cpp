/*
 * Pins down the exact JSON and XML texts of the wire models and how their readers treat odd input.
 * The write tests compare whole strings, so member order, escaping and absent versus empty values
 * are all part of the contract. The read tests run a table of bodies through PinStatus, then cover
 * PinResults, Failure and Status by hand, checking both the error text and what was filled in
 * before the error. The round-trip tests send one sample page through both formats and compare the
 * result with the original.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_failure_error.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"
#include "varnolt/openapi/model_status.hpp"

namespace varnolt::openapi {
namespace {

constexpr char kCid[] = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";

// Takes the value unchecked, so pass only texts known to be well-formed RFC 3339.
Time ParseTime(std::string_view text) { return Time::ParseRFC3339(text).value(); }

// --- writing -------------------------------------------------------------------

TEST(ModelWriteTest, PinWritesPresentMembersInNameOrder) {
  // Only the cid is set, so the three optional members are absent and leave no trace in the text,
  // not even a null.
  Pin pin(kCid);
  EXPECT_EQ(pin.MarshalJSON().value(), std::string("{\"cid\":\"") + kCid + "\"}");

  pin.SetCid("c");
  // An empty name still makes the optional present, so it is written as "" instead of being left
  // out.
  pin.SetName("");
  EXPECT_EQ(pin.MarshalJSON().value(), R"({"cid":"c","name":""})");

  // The setters take a plain list and a plain map, so {} builds an empty container and the member
  // becomes present. It does not mean std::nullopt.
  pin.SetOrigins({});
  pin.SetMeta({});
  EXPECT_EQ(pin.MarshalJSON().value(), R"({"cid":"c","meta":{},"name":"","origins":[]})");

  pin.SetName("<b>&");
  pin.SetOrigins({"/ip4/1.2.3.4/tcp/1", "/dns/x"});
  pin.SetMeta({{"z", "1"}, {"app", "\u2028"}});
  EXPECT_EQ(pin.MarshalJSON().value(),
            R"({"cid":"c","meta":{"app":"\u2028","z":"1"},"name":"\u003cb\u003e\u0026",)"
            R"("origins":["/ip4/1.2.3.4/tcp/1","/dns/x"]})");
}

TEST(ModelWriteTest, PinStatusWritesAlwaysMembersAndAbsentListsAsNull) {
  // Nothing sets created, delegates or info. The first is then written as the zero time and the
  // second as null, but info is omitted: the two absent optionals are treated differently.
  PinStatus ps;
  ps.SetRequestid("r1");
  ps.SetStatus(Status(StatusQueued));
  ps.SetPin(Pin("c"));
  EXPECT_EQ(ps.MarshalJSON().value(),
            R"({"created":"0001-01-01T00:00:00Z","delegates":null,"pin":{"cid":"c"},)"
            R"("requestid":"r1","status":"queued"})");

  // The fraction .120 comes out as .12, without its trailing zero, and the offset +02:00 is kept
  // rather than converted to UTC.
  ps.SetCreated(ParseTime("2026-01-02T03:04:05.120+02:00"));
  ps.SetDelegates({});
  ps.SetInfo({{"b", "2"}, {"a", "1"}});
  ps.SetStatus(Status("anything"));  // written unchecked
  EXPECT_EQ(ps.MarshalJSON().value(),
            R"({"created":"2026-01-02T03:04:05.12+02:00","delegates":[],"info":{"a":"1","b":"2"},)"
            R"("pin":{"cid":"c"},"requestid":"r1","status":"anything"})");
}

TEST(ModelWriteTest, TimeOutsideYearsZeroTo9999FailsTheWriters) {
  PinStatus ps;
  // Year 10000 is the first one past the four digits that the format has room for.
  ps.SetCreated(Time::Date(10000, 1, 1));
  auto r = ps.MarshalJSON();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "json: error calling MarshalJSON for type Time: Time.MarshalJSON: year outside of "
            "range [0,9999]");
  PinResults page;
  // The default first entry can be written, its zero time being in year 1, so it is the second
  // entry that makes the whole page fail.
  page.SetResults({PinStatus(), ps});
  EXPECT_FALSE(page.MarshalJSON());
}

TEST(ModelWriteTest, PinResultsFailureAndFailureError) {
  PinResults page;
  // The count is written as set, 7, whether the list is absent or empty. Only the list differs:
  // null when never set, [] once an empty one is.
  page.SetCount(7);
  EXPECT_EQ(page.MarshalJSON().value(), R"({"count":7,"results":null})");
  page.SetResults({});
  EXPECT_EQ(page.MarshalJSON().value(), R"({"count":7,"results":[]})");

  // Absent details are left out, as with a pin's name. Once set they come before "reason", in name
  // order, and Failure nests the same object under "error".
  FailureError fe("NOT_FOUND");
  EXPECT_EQ(fe.MarshalJSON().value(), R"({"reason":"NOT_FOUND"})");
  fe.SetDetails("no such pin");
  EXPECT_EQ(fe.MarshalJSON().value(), R"({"details":"no such pin","reason":"NOT_FOUND"})");
  EXPECT_EQ(Failure(fe).MarshalJSON().value(),
            R"({"error":{"details":"no such pin","reason":"NOT_FOUND"}})");
  EXPECT_EQ(Status("pinned").MarshalJSON().value(), R"("pinned")");
}

// --- reading -------------------------------------------------------------------

struct ReadCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters that GoogleTest accepts there.
  std::string name;
  std::string body;
  std::string error;  // empty: must succeed; "*": must fail
  // Looks at the status after the read, whether that succeeded or failed; nullptr skips it.
  std::function<void(const PinStatus&)> check;
};

class PinStatusReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(PinStatusReadTest, Reads) {
  const ReadCase& c = GetParam();
  PinStatus ps;
  auto r = ps.UnmarshalJSON(c.body);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().Text();
  } else {
    // Stops the test here on an unexpected success, because the next lines read the error, which a
    // success does not have.
    ASSERT_FALSE(r);
    if (c.error != "*") {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Runs for failed reads too. That is how a row shows which members were filled before the reader
  // gave up.
  if (c.check) c.check(ps);
}

// Rows with both an error and a check show three kinds of failure. A member of the wrong type lets
// the reading go on, a bad status or created time ends it on the spot, and malformed text fills
// nothing, even when the valid part comes first.
const ReadCase kPinStatusCases[] = {
    {"Full",
     R"({"requestid":"r1","status":"pinned","created":"2026-01-02T03:04:05.5Z",)"
     R"("pin":{"cid":"c","name":"n","origins":["o1"],"meta":{"k":"v"}},)"
     R"("delegates":["/ip4/1.2.3.4"],"info":{"i":"j"}})",
     "",
     [](const PinStatus& ps) {
       EXPECT_EQ(ps.GetRequestid(), "r1");
       EXPECT_EQ(ps.GetStatus(), StatusPinned);
       EXPECT_EQ(ps.GetCreated().String(), "2026-01-02 03:04:05.5 +0000 UTC");
       EXPECT_EQ(ps.GetPin().GetCid(), "c");
       EXPECT_EQ(ps.GetPin().GetName(), "n");
       // Comparing the optional with a plain list needs it to be present as well as equal, so no
       // separate check for presence is needed.
       EXPECT_EQ(ps.GetPin().GetOrigins(), StringList{"o1"});
       EXPECT_EQ(ps.GetPin().GetMeta(), (StringMap{{"k", "v"}}));
       EXPECT_EQ(ps.GetDelegates(), StringList{"/ip4/1.2.3.4"});
       EXPECT_EQ(ps.GetInfo(), (StringMap{{"i", "j"}}));
     }},
    {"StatusInOtherCase", R"({"requestid":"r","status":"Pinned"})", "Pinned is not a valid Status",
     nullptr},
    {"StatusNull", R"({"status":null})", " is not a valid Status", nullptr},
    {"StatusMissing", R"({"requestid":"r"})", "",
     [](const PinStatus& ps) {
       // The status text is checked only when the member appears. A body without it is accepted
       // and leaves the empty text, whereas "status":null in the row above is refused.
       EXPECT_EQ(ps.GetStatus().Text(), "");
       EXPECT_TRUE(ps.GetCreated().IsZero());
       EXPECT_FALSE(ps.GetDelegates().has_value());
       EXPECT_FALSE(ps.HasInfo());
     }},
    {"StatusErrorStopsAtOnce", R"({"status":"bogus","requestid":"r"})",
     "bogus is not a valid Status", [](const PinStatus& ps) { EXPECT_EQ(ps.GetRequestid(), ""); }},
    {"StatusErrorKeepsWhatCameBefore", R"({"requestid":"r","status":7,"info":{}})",
     "json: cannot unmarshal number into PinStatus.status of type Status",
     [](const PinStatus& ps) {
       // The bad status stands between the two: requestid came before it and is kept, info came
       // after it and is never reached. A number here stops the reading, although a number for
       // requestid would not.
       EXPECT_EQ(ps.GetRequestid(), "r");
       EXPECT_FALSE(ps.HasInfo());
     }},
    {"NamesWithoutRegardToCase", R"({"RequestID":"r","Status":"failed","PIN":{"CiD":"c"}})", "",
     [](const PinStatus& ps) {
       // Names in the nested pin are matched as loosely as the outer ones. In the next row the
       // bytes C5 BF are U+017F, the long s, which folds to a plain s.
       EXPECT_EQ(ps.GetRequestid(), "r");
       EXPECT_EQ(ps.GetStatus(), StatusFailed);
       EXPECT_EQ(ps.GetPin().GetCid(), "c");
     }},
    {"LongSFoldsToS", "{\"\xC5\xBFtatus\":\"queued\"}", "",
     [](const PinStatus& ps) { EXPECT_EQ(ps.GetStatus(), StatusQueued); }},
    {"LaterDuplicateWins",
     R"({"requestid":"a","RequestId":"b","pin":{"cid":"c","name":"n"},"pin":{"cid":"d"},)"
     R"("info":{"x":"1"},"info":{"y":"2"}})",
     "",
     [](const PinStatus& ps) {
       // "requestid" and "RequestId" count as the same member, so the second one replaces "a" with
       // "b".
       EXPECT_EQ(ps.GetRequestid(), "b");
       EXPECT_EQ(ps.GetPin().GetCid(), "d");
       // The second pin replaces the first as a whole. Merging the two would have kept the name
       // "n".
       EXPECT_FALSE(ps.GetPin().HasName());
       // Maps are replaced as well, not merged: "x" from the first info is gone.
       EXPECT_EQ(ps.GetInfo(), (StringMap{{"y", "2"}}));
     }},
    {"MapKeysInAnyOrderAndLaterDuplicateWins",
     R"({"info":{"b":"1","a":"2","c":"x","b":null,"c":"3"}})", "",
     [](const PinStatus& ps) {
       // Within one map the later key wins. "c" goes from "x" to "3", and "b" from "1" to the
       // empty text, since null as a map value reads as "" and does not remove the key.
       EXPECT_EQ(ps.GetInfo(), (StringMap{{"a", "2"}, {"b", ""}, {"c", "3"}}));
     }},
    {"UnknownMembersIgnored", R"({"extra":{"deep":[1,2,{}]},"requestid":"r"})", "",
     [](const PinStatus& ps) { EXPECT_EQ(ps.GetRequestid(), "r"); }},
    {"TypeErrorReportedAfterTheRest",
     R"({"requestid":5,"status":"pinned","pin":{"cid":"c","name":true},"delegates":"x",)"
     R"("info":{"a":"1"}})",
     "json: cannot unmarshal number into PinStatus.requestid of type string",
     [](const PinStatus& ps) {
       // Three members have the wrong type: requestid, the pin's name and delegates. The error
       // names the first of them, those three stay unset, and the others are still read.
       EXPECT_EQ(ps.GetRequestid(), "");
       EXPECT_EQ(ps.GetStatus(), StatusPinned);
       EXPECT_EQ(ps.GetPin().GetCid(), "c");
       EXPECT_FALSE(ps.GetPin().HasName());
       EXPECT_FALSE(ps.GetDelegates().has_value());
       EXPECT_EQ(ps.GetInfo(), (StringMap{{"a", "1"}}));
     }},
    {"NestedTypeErrorNamesItsPath", R"({"pin":{"origins":["a",2,null]}})",
     "json: cannot unmarshal number into PinStatus.pin.origins of type string",
     [](const PinStatus& ps) {
       // The number and the null both leave an empty text in their place, so the list keeps its
       // length of three. The error path names the list but gives no index.
       EXPECT_EQ(ps.GetPin().GetOrigins(), (StringList{"a", "", ""}));
     }},
    {"WrongTypeForNestedModel", R"({"pin":[],"requestid":"r"})",
     "json: cannot unmarshal array into PinStatus.pin of type Pin",
     [](const PinStatus& ps) { EXPECT_EQ(ps.GetRequestid(), "r"); }},
    {"NullRules", R"({"requestid":null,"created":null,"pin":null,"delegates":null,"info":null})",
     "",
     [](const PinStatus& ps) {
       // None of these nulls is a type error. The body leaves out "status" because null is refused
       // there.
       EXPECT_EQ(ps.GetRequestid(), "");
       EXPECT_TRUE(ps.GetCreated().IsZero());
       EXPECT_FALSE(ps.GetDelegates().has_value());
       EXPECT_FALSE(ps.HasInfo());
     }},
    {"NullMakesOptionalAbsentAfterAnEarlierValue",
     R"({"pin":{"name":"n","name":null,"meta":{"a":null},"origins":[],"origins":null},)"
     R"("delegates":[],"delegates":null,"info":{},"info":null})",
     "",
     [](const PinStatus& ps) {
       // A later null undoes an earlier value: name, origins, delegates and info were all present
       // for a moment. The null inside meta is different, being the value of a key, so the map
       // stays present with "a" empty.
       EXPECT_FALSE(ps.GetPin().HasName());
       EXPECT_EQ(ps.GetPin().GetMeta(), (StringMap{{"a", ""}}));
       EXPECT_FALSE(ps.GetPin().HasOrigins());
       EXPECT_FALSE(ps.GetDelegates().has_value());
       EXPECT_FALSE(ps.HasInfo());
     }},
    {"EmptyListsAndMapsStayPresent", R"({"delegates":[],"info":{},"pin":{"name":""}})", "",
     [](const PinStatus& ps) {
       // An empty list, map or text is not the same as an absent one, and reading keeps the
       // difference that writing makes.
       EXPECT_EQ(ps.GetDelegates(), StringList{});
       EXPECT_EQ(ps.GetInfo(), StringMap{});
       EXPECT_TRUE(ps.GetPin().HasName());
     }},
    {"CreatedWithOffset", R"({"created":"2026-01-02T03:04:05.000000001-07:00"})", "",
     [](const PinStatus& ps) {
       // The single nanosecond survives. With a numeric offset the text ends in that offset twice,
       // where the time with Z in the first row ends in "+0000 UTC".
       EXPECT_EQ(ps.GetCreated().String(), "2026-01-02 03:04:05.000000001 -0700 -0700");
     }},
    {"CreatedInvalidStopsAtOnce", R"({"created":"2026-01-02t03:04:05Z","requestid":"r"})",
     "parsing time \"2026-01-02t03:04:05Z\" as RFC 3339: bad day or no \"T\" after it",
     [](const PinStatus& ps) { EXPECT_EQ(ps.GetRequestid(), ""); }},
    {"CreatedNotAStringStopsAtOnce", R"({"created":1767323045,"requestid":"r"})",
     "json: cannot unmarshal number into PinStatus.created of type Time",
     [](const PinStatus& ps) { EXPECT_EQ(ps.GetRequestid(), ""); }},
    {"MalformedFillsNothing", R"({"requestid":"r","status":"pinned",)", "*",
     [](const PinStatus& ps) { EXPECT_EQ(ps.GetRequestid(), ""); }},
    {"TrailingTextIsMalformed", R"({"requestid":"r"} {})", "*",
     [](const PinStatus& ps) { EXPECT_EQ(ps.GetRequestid(), ""); }},
    {"NotAnObject", R"(["requestid"])", "json: cannot unmarshal array into value of type PinStatus",
     nullptr},
    {"EscapesAndBadUTF8", "{\"requestid\":\"\\u00e9\\n\\ud83d\\ude00 \xff!\"}", "",
     [](const PinStatus& ps) { EXPECT_EQ(ps.GetRequestid(), "\u00e9\n\U0001F600 \uFFFD!"); }},
    {"LoneSurrogatesReadAsReplacement",
     R"({"requestid":"\\\ud800x\udc00\ud83d","status":"queued"})", "",
     [](const PinStatus& ps) {
       EXPECT_EQ(ps.GetRequestid(), "\\\uFFFDx\uFFFD\uFFFD");
       EXPECT_EQ(ps.GetStatus(), StatusQueued);
     }},
    {"BadUTF8OutsideStringsIsMalformed", "{\"requestid\":\"r\"\xff}", "*", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, PinStatusReadTest, testing::ValuesIn(kPinStatusCases),
                         [](const auto& info) { return info.param.name; });

TEST(ModelReadTest, MalformedBodiesFailWithAMessage) {
  for (std::string_view body : {"", "{", "{\"a\":}", "nul", "{\"requestid\":\"r\"} {}",
                                "{\"a\":\"\x01\"}", "{'a':1}", "{\"a\":1,}"}) {
    PinStatus ps;
    auto r = ps.UnmarshalJSON(body);
    ASSERT_FALSE(r) << body;
    // Only the prefix is fixed here; the rest of the message may vary with the body.
    EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
    // This holds even for the body with a complete first object followed by {}: the trailing text
    // is found before anything is filled in.
    EXPECT_EQ(ps, PinStatus());
  }
}

TEST(ModelReadTest, PinResultsCountIsNotTheLengthOfThePage) {
  PinResults page;
  // The service counts two matches but sends one, and reading accepts the mismatch.
  ASSERT_TRUE(page.UnmarshalJSON(R"({"count":2,"results":[{"requestid":"r","status":"queued"}]})"));
  EXPECT_EQ(page.GetCount(), 2);
  ASSERT_TRUE(page.GetResults());
  ASSERT_EQ(page.GetResults()->size(), 1u);
  EXPECT_EQ((*page.GetResults())[0].GetRequestid(), "r");
}

TEST(ModelReadTest, PinResultsCountMustFit32Bits) {
  struct Case {
    std::string count;
    std::string error;
    // The smallest value appears below as -2147483647 - 1 because C++ has no negative literals:
    // 2147483648 would not fit an int before the minus is applied.
    std::int32_t want;
  } cases[] = {
      {"2147483647", "", 2147483647},
      {"-2147483648", "", -2147483647 - 1},
      {"null", "", 0},
      {"2147483648", "json: cannot unmarshal number 2147483648 into PinResults.count of type int32",
       0},
      {"-2147483649",
       "json: cannot unmarshal number -2147483649 into PinResults.count of type int32", 0},
      {"18446744073709551615",
       "json: cannot unmarshal number 18446744073709551615 into PinResults.count of type int32", 0},
      {"1.5", "json: cannot unmarshal number 1.5 into PinResults.count of type int32", 0},
      {"\"2\"", "json: cannot unmarshal string into PinResults.count of type int32", 0},
  };
  for (const Case& c : cases) {
    PinResults page;
    // The count is pasted in as raw JSON, so the case with inner quotes becomes a string and not a
    // number.
    auto r = page.UnmarshalJSON(R"({"count":)" + c.count + R"(,"results":[]})");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.count << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.count;
      EXPECT_EQ(r.error().Text(), c.error);
    }
    // A refused count stays at 0; it is neither clamped nor cut to 32 bits. For 2147483648, one
    // past the maximum, keeping the low bits would give a negative number.
    EXPECT_EQ(page.GetCount(), c.want) << c.count;
    EXPECT_TRUE(page.GetResults().has_value()) << c.count;  // read despite the error
  }
}

TEST(ModelReadTest, ValidJSONBeyondTheParsersLimitsIsStillRead) {
  // Numbers past 64 bits or past the largest double, and nesting past 1024
  // levels, are valid JSON: ignored members may hold them.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  for (const std::string& odd :
       {std::string("99999999999999999999"), std::string("-99999999999999999999"),
        std::string("1e400"), std::string("[-1.5E+999]"), deep,
        // a big number before a lone surrogate: both mended
        std::string(R"(1e400,"y":"\ude00")")}) {
    // The last value in the list closes "x" and adds a second unknown member "y", so one body
    // holds both oddities.
    PinStatus ps;
    auto r = ps.UnmarshalJSON(R"({"x":)" + odd + R"(,"requestid":"r","status":"queued"})");
    EXPECT_TRUE(r) << odd.substr(0, 30) << ": " << r.error().Text();
    // The requestid comes after the odd value, so finding it shows that the reader got past that
    // value.
    EXPECT_EQ(ps.GetRequestid(), "r");
  }
  // The same kind of number in a member that is wanted becomes a type error, not a syntax error.
  // The test fixes both ends of the message and leaves open how the number is spelled in between.
  for (std::string_view count : {"99999999999999999999", "-1e400"}) {
    PinResults page;
    auto r = page.UnmarshalJSON(R"({"count":)" + std::string(count) + R"(,"results":[]})");
    ASSERT_FALSE(r) << count;
    EXPECT_TRUE(r.error().Text().starts_with("json: cannot unmarshal number ")) << r.error().Text();
    EXPECT_TRUE(r.error().Text().ends_with(" into PinResults.count of type int32"));
    EXPECT_TRUE(page.GetResults().has_value()) << count;  // read despite the error
  }
  // Past the scanner's own depth limit both refuse it alike.
  PinStatus ps;
  // The text before the brackets takes offsets 0 to 4, so offset 10004 is the 10000th bracket.
  // Together with the outer object it opens level 10001.
  auto r = ps.UnmarshalJSON(R"({"x":)" + std::string(10001, '[') + std::string(10001, ']') + "}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: exceeded max depth at offset 10004");
}

TEST(ModelReadTest, PinResultsStopsAtAnInvalidStatusInAResult) {
  PinResults page;
  auto r = page.UnmarshalJSON(
      R"({"results":[{"status":"pinned"},{"status":"gone"},{"status":"queued"}],"count":3})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gone is not a valid Status");
  // The count follows the list in the body, and the invalid "gone" ends the reading before it is
  // reached.
  EXPECT_EQ(page.GetCount(), 0);
  // A null element reads as an empty status; results: null makes the list absent.
  ASSERT_TRUE(page.UnmarshalJSON(R"({"results":[null]})"));
  // The page still carries what the failed read left behind. A size of one shows that the new list
  // replaces the old content and is not appended to it.
  EXPECT_EQ(page.GetResults()->size(), 1u);
  ASSERT_TRUE(page.UnmarshalJSON(R"({"results":null})"));
  EXPECT_FALSE(page.GetResults().has_value());
}

TEST(ModelReadTest, TypeErrorsInsideResultsNameTheirPath) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"results":[{"pin":{"meta":{"k":1}}}]})",
       "json: cannot unmarshal number into PinResults.results.pin.meta of type string"},
      {R"({"results":[{},7]})",
       "json: cannot unmarshal number into PinResults.results of type PinStatus"},
      {R"({"results":{}})",
       "json: cannot unmarshal object into PinResults.results of type []PinStatus"},
      {R"({"results":[{"created":true}]})",
       "json: cannot unmarshal bool into PinResults.results.created of type Time"},
  };
  // The paths give neither the list index nor the map key: a bad value under "k" is reported at
  // meta. A wrong element is said to be of type PinStatus, a wrong list of type []PinStatus.
  for (const Case& c : cases) {
    PinResults page;
    auto r = page.UnmarshalJSON(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ModelReadTest, FailureWithoutDetails) {
  Failure f;
  // The same object is used for the three reads. The first leaves details absent, and the second
  // makes them present but empty, which GetDetails alone could not tell apart.
  ASSERT_TRUE(f.UnmarshalJSON(R"({"error":{"reason":"BAD_REQUEST"}})"));
  EXPECT_EQ(f.GetError().GetReason(), "BAD_REQUEST");
  EXPECT_FALSE(f.GetError().HasDetails());
  EXPECT_EQ(f.GetError().GetDetails(), "");
  ASSERT_TRUE(f.UnmarshalJSON(R"({"Error":{"Reason":"R","DETAILS":""}})"));
  EXPECT_TRUE(f.GetError().HasDetails());
  EXPECT_EQ(f.GetError().GetReason(), "R");
  // A text where the inner object belongs is reported against Failure.error, with the type
  // expected there.
  auto r = f.UnmarshalJSON(R"({"error":"oops"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal string into Failure.error of type FailureError");
}

TEST(ModelReadTest, StatusReaderChangesTheValueOnlyOnSuccess) {
  Status s(StatusQueued);
  ASSERT_TRUE(s.UnmarshalJSON(R"("pinning")"));
  EXPECT_EQ(s, StatusPinning);
  // These fail for different reasons: wrong letter case, a null that reads as the empty text, a
  // wrong type, an unclosed string and no JSON at all.
  for (std::string_view bad : {R"("PINNED")", "null", "3", "\"pinned", ""}) {
    EXPECT_FALSE(s.UnmarshalJSON(bad)) << bad;
    // The value is still "pinning" from the last success, neither cleared nor back at "queued".
    EXPECT_EQ(s, StatusPinning) << bad;
  }
  // With no enclosing member to name, the message says "value" in place of a path.
  EXPECT_EQ(s.UnmarshalJSON("3").error().Text(),
            "json: cannot unmarshal number into value of type Status");
  EXPECT_EQ(Status::NewStatusFromValue("x").error().Text(), "x is not a valid Status");
  EXPECT_TRUE(Status(StatusFailed).IsValid());
  EXPECT_FALSE(Status("Failed").IsValid());
}

TEST(ModelReadTest, AccessorsOfAbsentOptionalFields) {
  Pin pin;
  // GetName hides absence behind an empty text, so HasName is needed to tell the two apart.
  // GetOrigins returns the optional itself.
  EXPECT_EQ(pin.GetName(), "");
  EXPECT_FALSE(pin.HasName() || pin.HasOrigins() || pin.HasMeta());
  EXPECT_FALSE(pin.GetOrigins().has_value());
  pin.SetMeta({});
  EXPECT_TRUE(pin.HasMeta());
}

// Builds a page whose first entry has every field set and whose second leaves the optional ones
// absent and the created time zero, so a round trip covers both. The count of 10 differs from the
// two entries on purpose of the same check: it must not be recomputed from the list.
PinResults SamplePage() {
  PinStatus a;
  a.SetRequestid("r1");
  a.SetStatus(Status(StatusPinned));
  a.SetCreated(ParseTime("2026-01-02T03:04:05.123+05:30"));
  Pin pin(kCid);
  // The name holds characters that JSON and XML both have to escape, so it comes back intact only
  // if writer and reader agree.
  pin.SetName("n <&>");
  pin.SetOrigins({"/ip4/1.2.3.4/tcp/4001"});
  pin.SetMeta({{"app", "1"}});
  a.SetPin(pin);
  a.SetDelegates({"/dns4/x/tcp/1"});
  a.SetInfo({{"k", "v"}});
  PinStatus b;
  b.SetRequestid("r2");
  b.SetStatus(Status(StatusQueued));
  b.SetPin(Pin("c2"));
  PinResults page;
  page.SetCount(10);
  page.SetResults({a, b});
  return page;
}

TEST(ModelRoundTripTest, JSON) {
  const PinResults page = SamplePage();
  const std::string text = page.MarshalJSON().value();
  PinResults back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(back, page);
  // Writing the copy again must give the same text, which also catches differences in form that
  // comparing values might miss.
  EXPECT_EQ(back.MarshalJSON().value(), text);
  // +05:30 is 18000 + 1800 = 19800 seconds. The offset itself survives, not just the instant.
  EXPECT_EQ((*back.GetResults())[0].GetCreated().Offset(), 5 * 3600 + 1800);
}

TEST(ModelRoundTripTest, XML) {
  const PinResults page = SamplePage();
  const std::string xml = page.MarshalXML().value();
  // The fields of a result sit directly inside Results, with no PinStatus element around them.
  EXPECT_TRUE(xml.starts_with("<PinResults><Count>10</Count><Results><Requestid>r1</Requestid>"))
      << xml;
  PinResults back;
  ASSERT_TRUE(back.UnmarshalXML(xml)) << xml;
  // The second entry's delegates and info write no element, and they must come back absent, not
  // empty.
  EXPECT_EQ(back, page);

  Failure f(FailureError("NOT_FOUND"));
  EXPECT_EQ(f.MarshalXML().value(), "<Failure><Error><Reason>NOT_FOUND</Reason></Error></Failure>");
  Failure fb;
  ASSERT_TRUE(
      fb.UnmarshalXML("<?xml version=\"1.0\"?><Failure><Error><Reason>R</Reason>"
                      "<Details>D</Details></Error></Failure>"));
  EXPECT_EQ(fb.GetError().GetDetails(), "D");
}

TEST(ModelRoundTripTest, XMLWritesFieldsInFieldOrder) {
  // Unlike JSON, whose members are sorted by name.
  PinStatus ps;
  ps.SetRequestid("r");
  ps.SetStatus(Status(StatusPinned));
  ps.SetCreated(ParseTime("2026-01-02T03:04:05.5Z"));
  Pin pin("c");
  pin.SetName("n");
  pin.SetOrigins({"o1", "o2"});
  // Only the fields keep their own order. The map's entries are still sorted, so "a" is written
  // before "b" although it is given second.
  pin.SetMeta({{"b", "2"}, {"a", "1"}});
  ps.SetPin(pin);
  ps.SetDelegates({"d"});
  ps.SetInfo({{"k", "v"}});
  // A list writes one element per entry under the same name, and a map one per key with the key as
  // an attribute.
  EXPECT_EQ(ps.MarshalXML().value(),
            "<PinStatus><Requestid>r</Requestid><Status>pinned</Status>"
            "<Created>2026-01-02T03:04:05.5Z</Created><Pin><Cid>c</Cid><Name>n</Name>"
            "<Origins>o1</Origins><Origins>o2</Origins><Meta key=\"a\">1</Meta>"
            "<Meta key=\"b\">2</Meta></Pin><Delegates>d</Delegates><Info key=\"k\">v</Info>"
            "</PinStatus>");
  // Absent optional fields and lists write no element at all.
  EXPECT_EQ(PinStatus().MarshalXML().value(),
            "<PinStatus><Requestid></Requestid><Status></Status>"
            "<Created>0001-01-01T00:00:00Z</Created><Pin><Cid></Cid></Pin></PinStatus>");
  // Reason comes before Details here, the reverse of the JSON text.
  FailureError fe("R");
  fe.SetDetails("D");
  EXPECT_EQ(fe.MarshalXML().value(),
            "<FailureError><Reason>R</Reason><Details>D</Details></FailureError>");
}

TEST(ModelRoundTripTest, XMLErrors) {
  PinStatus ps;
  EXPECT_EQ(ps.UnmarshalXML("<PinStatus><Status>Pinned</Status></PinStatus>").error().Text(),
            "Pinned is not a valid Status");
  EXPECT_FALSE(ps.UnmarshalXML("<PinStatus><Created>yesterday</Created></PinStatus>"));
  // The closing tag is missing, so the text is refused although the Requestid element is complete.
  EXPECT_FALSE(ps.UnmarshalXML("<PinStatus><Requestid>r</Requestid>"));
  PinResults page;
  // The value is one past the largest 32-bit integer. The path uses the element name Count, where
  // the JSON error says count.
  EXPECT_EQ(page.UnmarshalXML("<PinResults><Count>2147483648</Count></PinResults>").error().Text(),
            "xml: cannot read \"2147483648\" into PinResults.Count of type int32");
  ps.SetCreated(Time::Date(10000, 1, 1));
  EXPECT_EQ(ps.MarshalXML().error().Text(),
            "xml: Time.MarshalText: year outside of range [0,9999]");
  // Text that XML cannot carry is replaced rather than written broken.
  Pin pin(std::string("a\x01\xff", 3));
  Pin back;
  ASSERT_TRUE(back.UnmarshalXML(pin.MarshalXML().value()));
  // The control character and the invalid byte each become one U+FFFD, so such a text does not
  // survive the round trip unchanged.
  EXPECT_EQ(back.GetCid(), "a\uFFFD\uFFFD");
}

}  // namespace
}  // namespace varnolt::openapi
