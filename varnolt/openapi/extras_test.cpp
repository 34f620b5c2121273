// The parts of the request pipeline that no pins endpoint reaches: the
// other body kinds, sniffing, forms and files, authentication from the
// context.
#include "varnolt/openapi/internal/extras.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "varnolt/openapi/internal/test_prepare.hpp"

namespace varnolt::openapi {
namespace {

using ::testing::HasSubstr;
using testing::PrepareRequestTest;
using ::testing::StartsWith;

// Results are dereferenced directly where success is expected; the failing cases at the end read
// error().Text() instead.
TEST(SetBodyTest, WritesTheOtherKindsByKindAndMediaType) {
  Pin pin("bafy");
  pin.SetName("<b>");
  EXPECT_EQ(*setBody(BodyKinds::Text("as is <b>"), "text/plain"), "as is <b>");
  const std::string kept = "by reference";
  EXPECT_EQ(*setBody(BodyKinds::TextRef(kept), "text/plain"), kept);
  // The explicit length 2 keeps the leading zero byte. Built from the bare literal, the string
  // would end at that byte and be empty.
  EXPECT_EQ(*setBody(BodyKinds::Bytes(std::string("\0\1", 2)), ""), std::string("\0\1", 2));
  // The map is given as b, a and must come out as a, b, with a newline closing the JSON text.
  EXPECT_EQ(*setBody(BodyKinds::Map({{"b", "2"}, {"a", "1"}}), "application/json"),
            "{\"a\":\"1\",\"b\":\"2\"}\n");
  EXPECT_EQ(*setBody(BodyKinds::Stream([]() -> Result<std::string> { return "streamed"; }), ""),
            "streamed");
  // Only the presence of the pin's text is checked, so the XML layout is not fixed here.
  // ASSERT_TRUE stops the test before a failed result is dereferenced.
  auto xml = setBody(PostBody::Model(pin), "application/xml");
  ASSERT_TRUE(xml);
  EXPECT_THAT(*xml, HasSubstr("bafy"));

  // An empty result counts as a failure even for a media type that was accepted above, and the
  // error names that type.
  EXPECT_EQ(setBody(BodyKinds::Text(""), "text/plain").error().Text(),
            "Invalid body type text/plain\n");
  // The stream's own error comes back unchanged, with no prefix.
  EXPECT_EQ(setBody(BodyKinds::Stream([]() -> Result<std::string> { return Fail("broken"); }), "")
                .error()
                .Text(),
            "broken");
}

// Maps, lists, texts and scalars get their type from the kind alone, even when empty; for bytes
// the content decides.
TEST(DetectContentTypeTest, ByKindAndBytes) {
  EXPECT_EQ(detectContentType(BodyKinds::Map({})), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(BodyKinds::List({})), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(BodyKinds::Text("t")), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(BodyKinds::Scalar("5")), "text/plain; charset=utf-8");
  // Leading spaces and upper-case letters do not hide the HTML tag, and control bytes rule out
  // plain text.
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
    EXPECT_EQ(detectContentType(BodyKinds::Bytes(data)), type) << data;
  }
}

// A token source with one fixed answer. Taking a Result lets the same type stand for a working
// source, built from a token, and a failing one, built from Fail.
struct FixedTokens : TokenSource {
  explicit FixedTokens(Result<OAuth2Token> t) : token(std::move(t)) {}
  Result<OAuth2Token> Token() override { return token; }
  Result<OAuth2Token> token;
};

// The steps depend on their order: the default header added to cfg midway stays for the later
// Prepare calls.
TEST_F(PrepareRequestTest, AuthenticationFromTheContextInOrder) {
  std::shared_ptr<TokenSource> tokens =
      std::make_shared<FixedTokens>(OAuth2Token{.AccessToken = "tok", .TokenType = ""});
  Context oauth = WithValue(Context(), ContextOAuth2, tokens);
  // Values returns every value under the name, so a one-element list also shows that no second
  // Authorization header was written.
  EXPECT_EQ(Prepare(oauth, "http://h/")->Header.Values("Authorization"),
            std::vector<std::string>{"Bearer tok"});

  // Basic credentials replace the token.
  Context basic = WithValue(oauth, ContextBasicAuth,
                            BasicAuth{.UserName = "Aladdin", .Password = "open sesame"});
  // This context is built on the OAuth2 one and still holds its token, so a single value proves
  // replacement, not addition.
  EXPECT_EQ(Prepare(basic, "http://h/")->Header.Values("Authorization"),
            std::vector<std::string>{"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="});

  // An access token adds a value; default headers come after it.
  cfg->AddDefaultHeader("Authorization", "Bearer default");
  // Starting from a fresh Context keeps the earlier token and password out of this case.
  Context access = WithValue(Context(), ContextAccessToken, std::string("ctx"));
  EXPECT_EQ(Prepare(access, "http://h/")->Header.Values("Authorization"),
            (std::vector<std::string>{"Bearer ctx", "Bearer default"}));
  // Values of other types are ignored.
  Context wrong =
      WithValue(WithValue(Context(), ContextAccessToken, 5), ContextBasicAuth, std::string("x"));
  EXPECT_EQ(Prepare(wrong, "http://h/")->Header.Values("Authorization"),
            std::vector<std::string>{"Bearer default"});

  // A source that cannot give a token fails the whole preparation, and its error text arrives
  // unwrapped.
  std::shared_ptr<TokenSource> broken = std::make_shared<FixedTokens>(Fail("token expired"));
  EXPECT_EQ(Prepare(WithValue(Context(), ContextOAuth2, broken), "http://h/").error().Text(),
            "token expired");

  const std::pair<std::string, std::string> types[] = {{"", "Bearer"},
                                                       {"BEARER", "Bearer"},
                                                       {"mac", "MAC"},
                                                       {"Basic", "Basic"},
                                                       {"custom", "custom"}};
  for (const auto& [given, written] : types) {
    // The outer parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ((OAuth2Token{.AccessToken = "", .TokenType = given}.Type()), written);
  }
}

TEST_F(PrepareRequestTest, BodiesAndForms) {
  // No Content-Type is passed, so the expected one follows from the body kind.
  auto req = Prepare(Context(), "http://h/", {}, {}, BodyKinds::Text("hello"));
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->Body, "hello");
  EXPECT_EQ(last_headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(req->Header.Get("Content-Type"), "text/plain; charset=utf-8");

  // Form values are written in key order, so b, given first, comes second, and the space becomes a
  // plus. The length is 3 + 1 + 5 = 9 bytes.
  req = Prepare(Context(), "http://h/", {{"Content-Type", "application/x-www-form-urlencoded"}}, {},
                std::nullopt, {{"b", {"x y"}}, {"a", {"1"}}});
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->Body, "a=1&b=x+y");
  EXPECT_EQ(req->Header.Get("Content-Length"), "9");
  // A body together with form values is refused; neither silently wins.
  EXPECT_EQ(Prepare(Context(), "http://h/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                    {}, BodyKinds::Text("t"), {{"a", {"1"}}})
                .error()
                .Text(),
            "Cannot specify postBody and x-www-form-urlencoded form at the same time.");

  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before Prepare reads it.
  const std::string path = ::testing::TempDir() + "varnolt_upload.txt";
  { std::ofstream(path) << "file bytes"; }
  // A leading "@" in a form key marks its value as the path of a file to upload; the part is named
  // without the "@".
  req = Prepare(Context(), "http://h/", {{"Content-Type", "multipart/form-data"}}, {}, std::nullopt,
                {{"field", {"v1"}}, {"@upload", {path}}}, "dir/name.bin", "inline");
  ASSERT_TRUE(req) << req.error().Text();
  const std::string type = req->Header.Get("Content-Type");
  ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
  // The boundary is read back from the header to build the expected body. The assertion above
  // guarantees that the first "=" is the one before the boundary.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  // "@upload" precedes "field" because "@" sorts before letters, and the file passed as an
  // argument comes last. Both file names lose their directories, and the final delimiter ends in
  // "--".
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

  // A file name and bytes are enough to conflict with a body, even without a multipart
  // Content-Type.
  EXPECT_EQ(Prepare(Context(), "http://h/", {}, {}, BodyKinds::Text("t"), {}, "f", "bytes")
                .error()
                .Text(),
            "Cannot specify postBody and multipart form at the same time.");
  // An upload that cannot be opened fails the preparation. Only the start of the message is
  // compared, leaving the reason after the colon open.
  EXPECT_THAT(Prepare(Context(), "http://h/", {{"Content-Type", "multipart/form-data"}}, {},
                      std::nullopt, {{"@f", {"/nonexistent/varnolt"}}})
                  .error()
                  .Text(),
              StartsWith("open /nonexistent/varnolt: "));
}

}  // namespace
}  // namespace varnolt::openapi
