/*
 * Checks the two functions of sim/http.cpp on plain values, with no server or socket. The target
 * cases run from a table through one loop, and the header lookups share one request.
 */
#include "sim/http.hpp"

#include <gtest/gtest.h>

namespace varnolt::sim {
namespace {

TEST(ParseTargetTest, DecodesTheQueryAndLeavesThePathAsSent) {
  struct Case {
    std::string target;
    std::string path;
    QueryParams params;
  } cases[] = {
      {"/pins", "/pins", {}},
      {"/pins?", "/pins", {}},
      {"/pins/a%2Fb%20c", "/pins/a%2Fb%20c", {}},                // split before it is unescaped
      {"/pins+x?name=a+b%2Bc", "/pins+x", {{"name", "a b+c"}}},  // "+" a blank in the query only
      {"/pins?status=queued,pinned&limit=5",
       "/pins",
       {{"limit", "5"}, {"status", "queued,pinned"}}},
      {"/pins?cid=a&cid=b", "/pins", {{"cid", "a"}, {"cid", "b"}}},
      {"/pins?flag&&=v&x=", "/pins", {{"", "v"}, {"flag", ""}, {"x", ""}}},
      {"/pins?meta=%7B%22a%22%3A%22b%22%7D", "/pins", {{"meta", "{\"a\":\"b\"}"}}},
      {"/p%zz%4?name=%", "/p%zz%4", {{"name", "%"}}},  // bad escapes stay as sent
  };
  for (const Case& c : cases) {
    // Names the failing target, since all cases share the two expectations below.
    SCOPED_TRACE(c.target);
    HttpRequest req;
    ParseTarget(c.target, req);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.params, c.params);
  }
}

TEST(HttpRequestTest, HeaderIgnoresLetterCaseAndTakesTheFirst) {
  HttpRequest req;
  // Two spellings with different values, so one lookup shows both the case folding and that the
  // earlier entry wins.
  req.headers = {{"Content-Type", "a"}, {"authorization", "Bearer x"}, {"Authorization", "y"}};
  EXPECT_EQ(req.Header("AUTHORIZATION"), "Bearer x");
  EXPECT_EQ(req.Header("content-type"), "a");
  // A mere prefix of a stored name must not match.
  EXPECT_EQ(req.Header("Content-Typ"), "");
  EXPECT_EQ(req.Header("Expect"), "");
}

}  // namespace
}  // namespace varnolt::sim
