/*
 * Pins the observable results of the client's helpers: which media types count as JSON or XML, how
 * bodies are written and read, how parameters become text, which headers are chosen and how a
 * request is put together. The expected values are mostly exact strings, so a change in spacing,
 * escaping or wording shows up here. Request preparation goes through the PrepareRequestTest
 * fixture, whose `cfg` is changed between calls to show its effect on the next request. The last
 * test follows an API error through wrapping and back.
 */
#include "varnolt/openapi/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "varnolt/openapi/internal/pipeline.hpp"
#include "varnolt/openapi/internal/test_prepare.hpp"

namespace varnolt::openapi {
namespace {

using testing::PrepareRequestTest;
using ::testing::StartsWith;

TEST(MediaTypeTest, JsonAndXmlChecks) {
  struct Case {
    std::string type;
    bool json;
    bool xml;
  };
  // A +json suffix counts for a vnd. type with at least one character before the suffix and no
  // semicolon in between; problem+json does not count. An empty type is neither JSON nor XML.
  const Case cases[] = {
      {"application/json", true, false},
      {"application/json; charset=utf-8", true, false},
      {"Text/JSON", true, false},
      {"application/vnd.x+json", true, false},
      {"Application/Vnd.Api+JSON; charset=x", true, false},
      {"x-application/jsonx", true, false},  // not anchored
      {"application/problem+json", false, false},
      {"application/vnd.+json", false, false},
      {"application/vnd.a;b+json", false, false},
      {"text/xml", false, true},
      {"APPLICATION/XML; charset=utf-8", false, true},
      {"application/atom+xml", false, false},
      {"text/html", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonCheck(c.type), c.json) << c.type;
    EXPECT_EQ(xmlCheck(c.type), c.xml) << c.type;
  }
}

TEST(SetBodyTest, WritesAModelAsOneJSONLine) {
  Pin pin("bafy");
  pin.SetName("<b>");
  auto json = setBody(PostBody::Model(pin), "application/json");
  ASSERT_TRUE(json) << json.error().Text();
  // Angle brackets inside strings are escaped, and the line feed at the end is part of the body.
  EXPECT_EQ(*json, "{\"cid\":\"bafy\",\"name\":\"\\u003cb\\u003e\"}\n");
  EXPECT_EQ(detectContentType(PostBody::Model(pin)), "application/json; charset=utf-8");
  EXPECT_EQ(setBody(PostBody::Model(pin), "text/plain").error().Text(),
            "Invalid body type text/plain\n");
}

TEST(DecodeTest, ChoosesTheReaderByMediaType) {
  auto client = NewAPIClient(NewConfiguration());
  FailureError target("untouched");
  // An empty body succeeds even under a type that has no reader, and leaves the target alone. The
  // same problem+json type fails below once there is something to read.
  EXPECT_TRUE(decode(target, "", ""));
  EXPECT_TRUE(decode(target, "", "application/problem+json"));
  EXPECT_EQ(target.GetReason(), "untouched");

  EXPECT_EQ(decode(target, R"({"reason":"r"})", "application/problem+json").error().Text(),
            "undefined response type");
  EXPECT_EQ(decode(target, R"({"reason":"r"})", "").error().Text(), "undefined response type");
  ASSERT_TRUE(decode(target, R"({"reason":"json"})", "Application/JSON; charset=UTF-8"));
  EXPECT_EQ(target.GetReason(), "json");

  Failure failure;
  // The input comes from MarshalXML, so this checks that writer and reader agree, not a fixed XML
  // text.
  std::string xml = *Failure(FailureError("from xml")).MarshalXML();
  ASSERT_TRUE(decode(failure, xml, "text/xml"));
  EXPECT_EQ(failure.GetError().GetReason(), "from xml");
  // XML is tested first: a JSON body under an XML type fails as XML.
  EXPECT_FALSE(decode(failure, R"({"error":{"reason":"r"}})", "text/xml; a=application/json"));

  std::string text;
  // A string target takes the body unchanged, even under a type that is neither JSON nor XML.
  ASSERT_TRUE(decode(text, "raw bytes", "whatever/type"));
  EXPECT_EQ(text, "raw bytes");
}

TEST(ParameterToStringTest, TextForms) {
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(parameterToString(ab, "csv"), "a,b");
  EXPECT_EQ(parameterToString(ab, ""), "ab");
  EXPECT_EQ(parameterToString(ab, "ssv"), "a b");
  EXPECT_EQ(parameterToString(ab, "tsv"), "a\tb");
  EXPECT_EQ(parameterToString(ab, "pipes"), "a|b");
  // Spaces inside an element become separators too, so two elements give three parts. The next
  // case shows brackets at the outer ends being dropped.
  EXPECT_EQ(parameterToString(std::vector<std::string>{"x y", "z"}, "csv"), "x,y,z");
  EXPECT_EQ(parameterToString(std::vector<std::string>{"[x", "y]]"}, "csv"), "x,y");
  EXPECT_EQ(parameterToString(std::vector<Status>{Status("queued"), Status("pinning")}, "csv"),
            "queued,pinning");
  EXPECT_EQ(parameterToString(10, ""), "10");
  EXPECT_EQ(parameterToString(std::string("text"), "csv"), "text");
  EXPECT_EQ(parameterToString(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}, ""),
            "map[a:1 b:2]");
  // The 900 ms are cut off, not rounded up to 10:00:01. The offset below is 9000 seconds, hence
  // +02:30 and 12:30 local time.
  Time t = Time::Date(2026, 1, 2, 10, 0, 0, 900'000'000);
  EXPECT_EQ(parameterToString(t, ""), "2026-01-02T10:00:00Z");
  EXPECT_EQ(parameterToString(t.In(2 * 3600 + 30 * 60), ""), "2026-01-02T12:30:00+02:30");
}

TEST(HeaderSelectionTest, AcceptContentTypeAndContains) {
  using L = std::vector<std::string>;
  EXPECT_EQ(selectHeaderAccept(L{}), "");
  // A JSON type wins in any letter case and comes out in lower case. Without one, Accept joins the
  // whole list while Content-Type takes the first entry.
  EXPECT_EQ(selectHeaderAccept(L{"text/plain", "Application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderAccept(L{"text/plain", "text/html"}), "text/plain,text/html");
  EXPECT_EQ(selectHeaderContentType(L{}), "");
  EXPECT_EQ(selectHeaderContentType(L{"text/plain", "application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderContentType(L{"text/plain", "text/html"}), "text/plain");
  EXPECT_TRUE(contains(L{"A", "B"}, "b"));
  EXPECT_FALSE(contains(L{"A", "B"}, "c"));
}

TEST_F(PrepareRequestTest, HeadersQueryAndOverrides) {
  cfg->AddDefaultHeader("authorization", "Bearer key");
  // Both query sources are merged and sorted by key: b=2 from the URL stays ahead of the added
  // b=3, %41 is decoded to A, and the space is written as a plus.
  auto req = Prepare(Context(), "http://svc:1/base/pins?b=2&z=%41",
                     {{"accept", "application/json"}}, {{"a", {"1", "x y"}}, {"b", {"3"}}});
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->Method, "GET");
  EXPECT_EQ(req->URL, "http://svc:1/base/pins?a=1&a=x+y&b=2&b=3&z=A");
  EXPECT_FALSE(req->Body);
  std::vector<std::string> names;
  for (const auto& [name, value] : req->Header) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Authorization", "User-Agent"}));
  EXPECT_EQ(req->Header.Get("User-Agent"), "varnolt");
  EXPECT_EQ(req->Header.Get("Authorization"), "Bearer key");

  // Host and Scheme replace those of the URL, while the double slash in its path is kept.
  cfg->Host = "other:2";
  cfg->Scheme = "https";
  req = Prepare(Context(), "http://svc:1//pins");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->URL, "https://other:2//pins");

  // %zz is not a valid percent escape, so the URL is refused before a request exists.
  EXPECT_THAT(Prepare(Context(), "http://h/%zz").error().Text(), StartsWith("parse "));
}

TEST(GenericOpenAPIErrorTest, TravelsAsThePayloadOfAnError) {
  Failure f(FailureError("why"));
  Error e = GenericOpenAPIError("body", "404 Not Found", f).ToError();
  EXPECT_EQ(e.Text(), "404 Not Found");
  Error wrapped = Error::Wrap("outer", e);
  const auto* api = wrapped.As<GenericOpenAPIError>();
  // Stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Error(), "404 Not Found");
  EXPECT_EQ(api->Body(), "body");
  EXPECT_EQ(api->Model(), f);
  EXPECT_EQ(Sprintf("%T", *api), "openapi.GenericOpenAPIError");
  EXPECT_EQ(reportError("pin is required and must be specified").Text(),
            "pin is required and must be specified");
}

}  // namespace
}  // namespace varnolt::openapi
