#include "varnolt/base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace varnolt {
namespace {

// --- URLs and queries ---------------------------------------------------------

TEST(URLTest, SplitsAndJoinsTheParts) {
  auto u = ParseURL("HTTPS://user:pw@Example.com:8443/a/b%2Fc?x=1&y=2#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "user:pw");
  EXPECT_EQ(u->Host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Path, "/a/b%2Fc");
  EXPECT_EQ(u->RawQuery, "x=1&y=2");
  EXPECT_EQ(u->Fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:pw@Example.com:8443/a/b%2Fc?x=1&y=2#frag");
  EXPECT_EQ(u->RequestURI(), "/a/b%2Fc?x=1&y=2");

  auto v6 = ParseURL("http://[::1]:80//pins");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Path, "//pins");  // a doubled slash stays doubled
  EXPECT_EQ(ParseURL("http://h/a b")->String(), "http://h/a%20b");
  EXPECT_EQ(ParseURL("http://h")->RequestURI(), "/");
  EXPECT_EQ(ParseURL("/pins")->String(), "/pins");
}

TEST(URLTest, PlainURLsAreTheirOwnTextForm) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:8080/pins/a%2Fb%20c", true},
      {"https://pins.example.com//pins/x~y:z@w", true},
      {"http://h", true},
      {"http://h:/p", true},
      {"http://h/a b", false},
      {"HTTP://h/", false},
      {"http://h/?q=1", false},
      {"http://h/#f", false},
      {"http://[::1]/", false},
      {"http://u@h/", false},
      {"http://h:8x/", false},
      {"http://:80/p", false},  // a port is no host
      {"http://h/%zz", false},
      {"ftp://h/", false},
  };
  for (const auto& [url, plain] : cases) {
    EXPECT_EQ(IsPlainURL(url), plain) << url;
    if (plain) {
      EXPECT_EQ(ParseURL(url)->String(), url);
    }
  }
}

TEST(URLTest, RejectsMalformedURLs) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://h/\n", "parse \"http://h/\\n\": invalid control character in URL"},
      {"://h/", "parse \"://h/\": missing protocol scheme"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

TEST(QueryTest, EscapesEncodesAndParses) {
  EXPECT_EQ(QueryEscape("a b+c/d:é~"), "a+b%2Bc%2Fd%3A%C3%A9~");
  EXPECT_EQ(PathEscape("a/b c;d,e?f:@&=+$-._~"), "a%2Fb%20c%3Bd%2Ce%3Ff:@&=+$-._~");
  EXPECT_EQ(EncodeQuery({{"b", {"2"}}, {"a", {"1", "x y"}}, {"", {"e"}}}), "=e&a=1&a=x+y&b=2");
  Values q = ParseQuery("b=2&a=%41&a=+&bad=%zz&semi=1;2&&flag");
  EXPECT_EQ(q, (Values{{"a", {"A", " "}}, {"b", {"2"}}, {"flag", {""}}}));
}

TEST(URLTest, SchemeIsTheLeadingWordBeforeAColon) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://h/", "HTTP"}, {"file:x", "file"}, {"a+b-c.d:", "a+b-c.d"}, {"/var/log/x", ""},
      {"://h", ""},          {"1http://h", ""},  {"ht tp://h", ""},       {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(URLScheme(in), want) << in;
}

TEST(QueryTest, PathUnescapeDecodesOrNamesTheBadEscape) {
  EXPECT_EQ(*PathUnescape("a%20b+c%2F%e2%82%ac"), "a b+c/\xe2\x82\xac");
  const std::pair<std::string, std::string> bad[] = {
      {"a%zz/b", R"(invalid URL escape "%zz")"},
      {"a%2", R"(invalid URL escape "%2")"},
      {"%", R"(invalid URL escape "%")"},
  };
  for (const auto& [in, error] : bad) {
    auto got = PathUnescape(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Text(), error);
  }
}

TEST(QueryTest, TheLenientUnescapeKeepsABadEscapeAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%2Bc%e2%82%ac", "a b+c\xe2\x82\xac"},
      {"%zz%41", "%zzA"},
      {"50%", "50%"},
      {"%4", "%4"},
      {"%%41", "%A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryUnescapeLenient(in), want) << in;
}

TEST(URLTest, AnHttpURLWithAHostIsOneRule) {
  const std::pair<std::string, HttpURLFault> cases[] = {
      {"http://h", HttpURLFault::kNone},         {"https://u:p@h:8080/p?q#f", HttpURLFault::kNone},
      {"HTTPS://[::1]:1/", HttpURLFault::kNone},  // parsed: the scheme is in lower case then
      {"http://", HttpURLFault::kNoHost},        {"http:///pins", HttpURLFault::kNoHost},
      {"http://:80/", HttpURLFault::kNoHost},  // a port is no host
      {"http://u@/", HttpURLFault::kNoHost},     {"http:h", HttpURLFault::kNoHost},
      {"ftp://h/", HttpURLFault::kNotHttp},      {"h/pins", HttpURLFault::kNotHttp},
  };
  for (const auto& [in, fault] : cases) {
    SCOPED_TRACE(in);
    auto u = ParseURL(in);
    ASSERT_TRUE(u);
    EXPECT_EQ(HttpURLFaultOf(*u), fault);
  }
}

// RFC 3986's own examples (section 5.4) against its base, one or more for
// each way a reference resolves, and what a Location header adds: the user
// information of the one it names, bytes a query cannot carry raw.
TEST(URLTest, AReferenceResolvesAgainstItsBase) {
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"HTTPS://u:pw@b:8443/x/../p?a=1", "https://u:pw@b:8443/p?a=1"},
      {"/p?a b\"\x80", "http://a/p?a%20b%22%80"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto got = ResolveReference("http://a/b/c/d;p?q", ref);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->String(), want);
  }
  // A path-less base with a host stands for "/".
  EXPECT_EQ(ResolveReference("http://h", "g")->String(), "http://h/g");
  // Either text that does not parse is the error.
  EXPECT_EQ(ResolveReference("http://a/", "/%zz").error().Text(),
            "parse \"/%zz\": invalid URL escape \"%zz\"");
}

// --- passwords in URLs --------------------------------------------------------

TEST(RedactTest, ThePasswordOfAURLIsMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@host/pins", "https://user:xxxxx@host/pins"},
      {"HTTP://user:secret@host:8x/", "HTTP://user:xxxxx@host:8x/"},
      {"http://u:se@cr@et@h?q#f", "http://u:xxxxx@h?q#f"},
      {"//u:secret@h/", "//u:xxxxx@h/"},
      {"http://u:@h/", "http://u:xxxxx@h/"},
      {"http://token@host/", "http://token@host/"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://u:p?x@h/", "http://u:p?x@h/"},
      {"mailto:u:p@h", "mailto:u:p@h"},
      {"not a URL", "not a URL"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(RedactURL(in), want) << in;
    if (auto u = ParseURL(in)) {
      EXPECT_EQ(u->Redacted(), RedactURL(u->String())) << in;
    }
  }
  auto u = ParseURL("https://user:secret@host/pins?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@host/pins?x=1");
  EXPECT_EQ(u->String(), "https://user:secret@host/pins?x=1");
}

TEST(RedactTest, ParseErrorsShowNoPassword) {
  auto bad = ParseURL("http://user:secret@h:8x/\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parse \"http://user:xxxxx@h:8x/\\n\": invalid control character in URL");
  bad = ParseURL("http://user:secret@h:8x/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parse \"http://user:xxxxx@h:8x/\": invalid port \":8x\" after host");
  // Not a URL at all, yet the password stays out of the complaint.
  bad = ParseURL("ht tp://u:secret@h/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parse \"ht tp://u:xxxxx@h/\": first path segment in URL cannot contain colon");
}

TEST(RedactTest, ThePasswordIsFoundInAnyText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://user:p%40ss@pins.example/api", "p%40ss"},
      {"http://u:@h/", ""},
      {"ht tp://u:pw@h/", "pw"},
      {"GET \"http://u:pw@h/x\": refused", "pw"},
      {"http://token@host/", std::nullopt},
      {"mailto:u:p@h", std::nullopt},
      {"no url here", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = URLPassword(in);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << in;
  }
}

}  // namespace
}  // namespace varnolt
