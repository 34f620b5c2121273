#include "varnolt/openapi/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace varnolt::openapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MediaTypeTest, JsonAndXmlChecks) {
  struct Case {
    std::string type;
    bool json;
    bool xml;
  };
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

TEST(SetBodyTest, WritesByKindAndMediaType) {
  Pin pin("bafy");
  pin.SetName("<b>");
  auto json = setBody(PostBody::Model(pin), "application/json");
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(*json, "{\"cid\":\"bafy\",\"name\":\"\\u003cb\\u003e\"}\n");

  EXPECT_EQ(*setBody(PostBody::Text("as is <b>"), "text/plain"), "as is <b>");
  const std::string kept = "by reference";
  EXPECT_EQ(*setBody(PostBody::TextRef(kept), "text/plain"), kept);
  EXPECT_EQ(*setBody(PostBody::Bytes(std::string("\0\1", 2)), ""), std::string("\0\1", 2));
  EXPECT_EQ(*setBody(PostBody::Map({{"b", "2"}, {"a", "1"}}), "application/json"),
            "{\"a\":\"1\",\"b\":\"2\"}\n");
  EXPECT_EQ(*setBody(PostBody::Stream([]() -> Result<std::string> { return "streamed"; }), ""),
            "streamed");
  auto xml = setBody(PostBody::Model(pin), "application/xml");
  ASSERT_TRUE(xml);
  EXPECT_THAT(*xml, HasSubstr("bafy"));

  EXPECT_EQ(setBody(PostBody::Text(""), "text/plain").error().Text(),
            "Invalid body type text/plain\n");
  EXPECT_EQ(setBody(PostBody::Model(pin), "text/plain").error().Text(),
            "Invalid body type text/plain\n");
  EXPECT_EQ(setBody(PostBody::Stream([]() -> Result<std::string> { return Fail("broken"); }), "")
                .error()
                .Text(),
            "broken");
}

TEST(DecodeTest, ChoosesTheReaderByMediaType) {
  auto client = NewAPIClient(NewConfiguration());
  FailureError target("untouched");
  EXPECT_TRUE(client->decode(target, "", ""));
  EXPECT_TRUE(client->decode(target, "", "application/problem+json"));
  EXPECT_EQ(target.GetReason(), "untouched");

  EXPECT_EQ(client->decode(target, R"({"reason":"r"})", "application/problem+json").error().Text(),
            "undefined response type");
  EXPECT_EQ(client->decode(target, R"({"reason":"r"})", "").error().Text(),
            "undefined response type");
  ASSERT_TRUE(client->decode(target, R"({"reason":"json"})", "Application/JSON; charset=UTF-8"));
  EXPECT_EQ(target.GetReason(), "json");

  Failure failure;
  std::string xml = *Failure(FailureError("from xml")).MarshalXML();
  ASSERT_TRUE(client->decode(failure, xml, "text/xml"));
  EXPECT_EQ(failure.GetError().GetReason(), "from xml");
  // XML is tested first: a JSON body under an XML type fails as XML.
  EXPECT_FALSE(
      client->decode(failure, R"({"error":{"reason":"r"}})", "text/xml; a=application/json"));

  std::string text;
  ASSERT_TRUE(client->decode(text, "raw bytes", "whatever/type"));
  EXPECT_EQ(text, "raw bytes");
}

TEST(ParameterToStringTest, TextForms) {
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(parameterToString(ab, "csv"), "a,b");
  EXPECT_EQ(parameterToString(ab, ""), "ab");
  EXPECT_EQ(parameterToString(ab, "ssv"), "a b");
  EXPECT_EQ(parameterToString(ab, "tsv"), "a\tb");
  EXPECT_EQ(parameterToString(ab, "pipes"), "a|b");
  EXPECT_EQ(parameterToString(std::vector<std::string>{"x y", "z"}, "csv"), "x,y,z");
  EXPECT_EQ(parameterToString(std::vector<std::string>{"[x", "y]]"}, "csv"), "x,y");
  EXPECT_EQ(parameterToString(std::vector<Status>{Status("queued"), Status("pinning")}, "csv"),
            "queued,pinning");
  EXPECT_EQ(parameterToString(10, ""), "10");
  EXPECT_EQ(parameterToString(std::string("text"), "csv"), "text");
  EXPECT_EQ(parameterToString(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}, ""),
            "map[a:1 b:2]");
  base::Time t = base::Time::Date(2026, 1, 2, 10, 0, 0, 900'000'000);
  EXPECT_EQ(parameterToString(t, ""), "2026-01-02T10:00:00Z");
  EXPECT_EQ(parameterToString(t.In(2 * 3600 + 30 * 60), ""), "2026-01-02T12:30:00+02:30");
}

TEST(HeaderSelectionTest, AcceptContentTypeAndContains) {
  using L = std::vector<std::string>;
  EXPECT_EQ(selectHeaderAccept(L{}), "");
  EXPECT_EQ(selectHeaderAccept(L{"text/plain", "Application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderAccept(L{"text/plain", "text/html"}), "text/plain,text/html");
  EXPECT_EQ(selectHeaderContentType(L{}), "");
  EXPECT_EQ(selectHeaderContentType(L{"text/plain", "application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderContentType(L{"text/plain", "text/html"}), "text/plain");
  EXPECT_TRUE(contains(L{"A", "B"}, "b"));
  EXPECT_FALSE(contains(L{"A", "B"}, "c"));
}

TEST(DetectContentTypeTest, ByKindAndBytes) {
  Pin pin("x");
  EXPECT_EQ(detectContentType(PostBody::Model(pin)), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(PostBody::Map({})), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(PostBody::List({})), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(PostBody::Text("t")), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(PostBody::Scalar("5")), "text/plain; charset=utf-8");
  const std::pair<std::string, std::string> bytes[] = {
      {"  <HTML><body>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& [data, type] : bytes) {
    EXPECT_EQ(detectContentType(PostBody::Bytes(data)), type) << data;
  }
}

class PrepareRequestTest : public ::testing::Test {
 protected:
  PrepareRequestTest() : cfg(NewConfiguration()), client(NewAPIClient(cfg)) {
    cfg->UserAgent = "varnolt";
  }

  Result<HttpRequest> Prepare(const Context& ctx, std::string path, HeaderParams headers = {},
                              Values query = {}, const std::optional<PostBody>& body = std::nullopt,
                              Values form = {}, std::string fileName = "",
                              std::string fileBytes = "") {
    last_headers = std::move(headers);
    return client->prepareRequest(ctx, path, body ? "POST" : "GET", body, last_headers, query, form,
                                  "file", fileName, fileBytes);
  }

  std::shared_ptr<Configuration> cfg;
  std::shared_ptr<APIClient> client;
  HeaderParams last_headers;
};

TEST_F(PrepareRequestTest, HeadersQueryAndOverrides) {
  cfg->AddDefaultHeader("authorization", "Bearer key");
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

  cfg->Host = "other:2";
  cfg->Scheme = "https";
  req = Prepare(Context(), "http://svc:1//pins");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->URL, "https://other:2//pins");

  EXPECT_THAT(Prepare(Context(), "http://h/%zz").error().Text(), StartsWith("parse "));
}

struct FixedTokens : TokenSource {
  explicit FixedTokens(Result<OAuth2Token> t) : token(std::move(t)) {}
  Result<OAuth2Token> Token() override { return token; }
  Result<OAuth2Token> token;
};

TEST_F(PrepareRequestTest, AuthenticationFromTheContextInOrder) {
  std::shared_ptr<TokenSource> tokens =
      std::make_shared<FixedTokens>(OAuth2Token{.AccessToken = "tok", .TokenType = ""});
  Context oauth = WithValue(Context(), ContextOAuth2, tokens);
  EXPECT_EQ(Prepare(oauth, "http://h/")->Header.Values("Authorization"),
            std::vector<std::string>{"Bearer tok"});

  // Basic credentials replace the token.
  Context basic = WithValue(oauth, ContextBasicAuth,
                            BasicAuth{.UserName = "Aladdin", .Password = "open sesame"});
  EXPECT_EQ(Prepare(basic, "http://h/")->Header.Values("Authorization"),
            std::vector<std::string>{"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="});

  // An access token adds a value; default headers come after it.
  cfg->AddDefaultHeader("Authorization", "Bearer default");
  Context access = WithValue(Context(), ContextAccessToken, std::string("ctx"));
  EXPECT_EQ(Prepare(access, "http://h/")->Header.Values("Authorization"),
            (std::vector<std::string>{"Bearer ctx", "Bearer default"}));
  // Values of other types are ignored.
  Context wrong =
      WithValue(WithValue(Context(), ContextAccessToken, 5), ContextBasicAuth, std::string("x"));
  EXPECT_EQ(Prepare(wrong, "http://h/")->Header.Values("Authorization"),
            std::vector<std::string>{"Bearer default"});

  std::shared_ptr<TokenSource> broken = std::make_shared<FixedTokens>(Fail("token expired"));
  EXPECT_EQ(Prepare(WithValue(Context(), ContextOAuth2, broken), "http://h/").error().Text(),
            "token expired");

  const std::pair<std::string, std::string> types[] = {{"", "Bearer"},
                                                       {"BEARER", "Bearer"},
                                                       {"mac", "MAC"},
                                                       {"Basic", "Basic"},
                                                       {"custom", "custom"}};
  for (const auto& [given, written] : types) {
    EXPECT_EQ((OAuth2Token{.AccessToken = "", .TokenType = given}.Type()), written);
  }
}

TEST_F(PrepareRequestTest, BodiesAndForms) {
  auto req = Prepare(Context(), "http://h/", {}, {}, PostBody::Text("hello"));
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->Body, "hello");
  EXPECT_EQ(last_headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(req->Header.Get("Content-Type"), "text/plain; charset=utf-8");

  req = Prepare(Context(), "http://h/", {{"Content-Type", "application/x-www-form-urlencoded"}}, {},
                std::nullopt, {{"b", {"x y"}}, {"a", {"1"}}});
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->Body, "a=1&b=x+y");
  EXPECT_EQ(req->Header.Get("Content-Length"), "9");
  EXPECT_EQ(Prepare(Context(), "http://h/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                    {}, PostBody::Text("t"), {{"a", {"1"}}})
                .error()
                .Text(),
            "Cannot specify postBody and x-www-form-urlencoded form at the same time.");

  const std::string path = ::testing::TempDir() + "varnolt_upload.txt";
  { std::ofstream(path) << "file bytes"; }
  req = Prepare(Context(), "http://h/", {{"Content-Type", "multipart/form-data"}}, {}, std::nullopt,
                {{"field", {"v1"}}, {"@upload", {path}}}, "dir/name.bin", "inline");
  ASSERT_TRUE(req) << req.error().Text();
  const std::string type = req->Header.Get("Content-Type");
  ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(
      *req->Body,
      "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"varnolt_upload.txt\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\nfile bytes\r\n--" +
          boundary + "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nv1\r\n--" +
          boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"name.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\ninline\r\n--" +
          boundary + "--\r\n");
  EXPECT_EQ(req->Header.Get("Content-Length"), std::to_string(req->Body->size()));
  std::remove(path.c_str());

  EXPECT_EQ(
      Prepare(Context(), "http://h/", {}, {}, PostBody::Text("t"), {}, "f", "bytes").error().Text(),
      "Cannot specify postBody and multipart form at the same time.");
  EXPECT_THAT(Prepare(Context(), "http://h/", {{"Content-Type", "multipart/form-data"}}, {},
                      std::nullopt, {{"@f", {"/nonexistent/varnolt"}}})
                  .error()
                  .Text(),
              StartsWith("open /nonexistent/varnolt: "));
}

TEST(GenericOpenAPIErrorTest, TravelsAsThePayloadOfAnError) {
  Failure f(FailureError("why"));
  Error e = GenericOpenAPIError("body", "404 Not Found", f).ToError();
  EXPECT_EQ(e.Text(), "404 Not Found");
  Error wrapped = Error::Wrap("outer", e);
  const auto* api = wrapped.As<GenericOpenAPIError>();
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
