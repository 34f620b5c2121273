/*
 * Pins down how a request's base URL is picked and filled, and what a fresh configuration
 * contains. The first tests call the server list directly, with an index and an optional variable
 * map. The ServerURLTest cases go through a Configuration instead, where a Context supplies index
 * and variables and an operation name can select its own servers or values. Expected error texts
 * are compared in full, so rewording a message breaks these tests. The last test follows a
 * configuration from its defaults through header edits and JSON to the client built on it.
 */
#include "varnolt/openapi/configuration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "varnolt/openapi/client.hpp"

namespace varnolt::openapi {
namespace {

using StringMap = std::map<std::string, std::string>;

constexpr std::string_view kGet = "PinsApiService.PinsGet";

// The URL names {unknown} but Variables has no entry for it, so the expected results keep that
// placeholder as literal text. "region" is limited to two values, while "port" accepts whatever is
// given.
ServerConfiguration Templated() {
  return ServerConfiguration{
      .URL = "https://{region}.example.com:{port}/{unknown}",
      .Description = "templated",
      .Variables = {{"region",
                     ServerVariable{
                         .Description = "", .DefaultValue = "eu", .EnumValues = {"eu", "us"}}},
                    {"port",
                     ServerVariable{.Description = "", .DefaultValue = "443", .EnumValues = {}}}},
  };
}

TEST(ServerConfigurationsTest, URLFillsPlaceholdersAndChecksEnumValues) {
  ServerConfigurations servers{Templated()};
  // An empty `error` marks a case that must succeed, so a failing case has to carry its message.
  struct Case {
    std::optional<StringMap> variables;
    std::string url;    // when it succeeds
    std::string error;  // when it fails
  };
  // "extra" matches no placeholder and must be ignored without an error. Values go in verbatim:
  // "not a number/" followed by the template's own "/" gives the double slash.
  const Case cases[] = {
      {std::nullopt, "https://eu.example.com:443/{unknown}", ""},
      {StringMap{{"region", "us"}, {"port", "8443"}, {"extra", "x"}},
       "https://us.example.com:8443/{unknown}", ""},
      // An empty EnumValues takes anything; a listed one is case-sensitive.
      {StringMap{{"port", "not a number/"}}, "https://eu.example.com:not a number//{unknown}", ""},
      {StringMap{{"region", "US"}}, "",
       "The variable region in the server URL has invalid value US. Must be [eu us]"},
  };
  // ASSERT_TRUE leaves the whole test on failure, so `*url` is never read from a failed result,
  // but the cases after it do not run either.
  for (const auto& c : cases) {
    auto url = servers.URL(0, c.variables);
    if (c.error.empty()) {
      ASSERT_TRUE(url) << url.error().Text();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().Text(), c.error);
    }
  }
}

// The number after "range" is the last valid index, size minus one: 0 for one server and -1 for an
// empty list. The subtraction therefore has to be signed, since an unsigned size of 0 would wrap.
TEST(ServerConfigurationsTest, IndexOutOfRange) {
  ServerConfigurations one{
      ServerConfiguration{.URL = "http://a", .Description = "", .Variables = {}}};
  EXPECT_EQ(one.URL(1, std::nullopt).error().Text(), "Index 1 out of range 0");
  EXPECT_EQ(one.URL(-1, std::nullopt).error().Text(), "Index -1 out of range 0");
  EXPECT_EQ(ServerConfigurations{}.URL(0, std::nullopt).error().Text(), "Index 0 out of range -1");
}

// The two servers differ only in host, so the host in a result reveals the index used, and "dv"
// reveals that no value was supplied for "v". GoogleTest builds a new fixture for each test, so
// edits to `cfg` do not carry over.
class ServerURLTest : public ::testing::Test {
 protected:
  ServerURLTest() : cfg(NewConfiguration()) {
    cfg->Servers = ServerConfigurations{
        ServerConfiguration{
            .URL = "http://zero/{v}", .Description = "", .Variables = {{"v", {"", "dv", {}}}}},
        ServerConfiguration{
            .URL = "http://one/{v}", .Description = "", .Variables = {{"v", {"", "dv", {}}}}},
    };
  }

  // Folds success and failure into one string, so a table can hold either outcome in a single
  // column.
  std::string Resolve(const Context& ctx, std::string_view op = kGet) {
    auto url = cfg->ServerURLWithContext(ctx, op);
    return url ? *url : "error: " + url.error().Text();
  }

  std::shared_ptr<Configuration> cfg;
};

TEST_F(ServerURLTest, IndexAndVariablesFromTheContext) {
  Context none;
  EXPECT_EQ(Resolve(none), "http://zero/dv");

  // WithValue leaves the context it is given unchanged: `none` still carries no index when
  // `op_only` is built from it further down.
  Context global = WithValue(WithValue(none, ContextServerIndex, 1), ContextServerVariables,
                             StringMap{{"v", "g"}});
  EXPECT_EQ(Resolve(global), "http://one/g");

  // The per-operation maps win for their operation; the variables map
  // replaces the global one entirely, so "v" falls back to its default.
  Context per_op = WithValue(
      WithValue(global, ContextOperationServerIndices,
                std::map<std::string, int>{{"PinsApiService.PinsGet", 0}}),
      ContextOperationServerVariables,
      std::map<std::string, StringMap>{{"PinsApiService.PinsGet", StringMap{{"other", "x"}}}});
  // Index 0 from the operation map beats the global 1, and "v" resolves to "dv" rather than the
  // global "g".
  EXPECT_EQ(Resolve(per_op), "http://zero/dv");
  // An operation the maps do not hold falls back to the global values.
  EXPECT_EQ(Resolve(per_op, "PinsApiService.PinsPost"), "http://one/g");
  // Without a global index either, it is 0.
  Context op_only = WithValue(none, ContextOperationServerIndices,
                              std::map<std::string, int>{{"PinsApiService.PinsPost", 1}});
  EXPECT_EQ(Resolve(op_only), "http://zero/dv");
  EXPECT_EQ(Resolve(op_only, "PinsApiService.PinsPost"), "http://one/dv");
  // A 64-bit index is an integer too.
  EXPECT_EQ(Resolve(WithValue(none, ContextServerIndex, std::int64_t{1})), "http://one/dv");
  // A plain text key with the same letters is not the key.
  EXPECT_EQ(Resolve(WithValue(none, std::string("serverIndex"), 1)), "http://zero/dv");
}

TEST_F(ServerURLTest, OperationServersReplaceTheDefaultListEvenWhenEmpty) {
  cfg->OperationServers["PinsApiService.PinsPost"] = ServerConfigurations{};
  cfg->OperationServers["PinsApiService.PinsRequestidGet"] = ServerConfigurations{
      ServerConfiguration{.URL = "http://op", .Description = "", .Variables = {}}};
  Context none;
  EXPECT_EQ(Resolve(none, "PinsApiService.PinsPost"), "error: Index 0 out of range -1");
  EXPECT_EQ(Resolve(none, "PinsApiService.PinsRequestidGet"), "http://op");
  EXPECT_EQ(Resolve(none), "http://zero/dv");
}

// The type is checked before the contents, so even an empty map of the wrong type is an error. The
// type names are the Go-style ones, such as float64 for a double.
TEST_F(ServerURLTest, WrongTypesFailWhenConsulted) {
  Context none;
  struct Case {
    Context ctx;
    std::string want;
  };
  const Case cases[] = {
      {WithValue(none, ContextServerIndex, std::string("1")),
       "error: Invalid type string should be int"},
      {WithValue(none, ContextServerIndex, 1.5), "error: Invalid type float64 should be int"},
      {WithValue(none, ContextOperationServerIndices, StringMap{}),
       "error: Invalid type map[string]string should be map[string]int"},
      {WithValue(none, ContextServerVariables, std::map<std::string, int>{}),
       "error: ctx value of ContextServerVariables has invalid type map[string]int should be "
       "map[string]string"},
      {WithValue(none, ContextOperationServerVariables, StringMap{}),
       "error: ctx value of ContextOperationServerVariables has invalid type map[string]string "
       "should be map[string]map[string]string"},
      {WithValue(none, ContextServerIndex, BasicAuth{}),
       "error: Invalid type openapi.BasicAuth should be int"},
      // Consulted only when the per-operation map lacks the operation.
      {WithValue(WithValue(none, ContextServerIndex, std::string("1")),
                 ContextOperationServerIndices,
                 std::map<std::string, int>{{"PinsApiService.PinsGet", 1}}),
       "http://one/dv"},
      {WithValue(
           WithValue(none, ContextServerVariables, 5), ContextOperationServerVariables,
           std::map<std::string, StringMap>{{"PinsApiService.PinsGet", StringMap{{"v", "op"}}}}),
       "http://zero/op"},
  };
  // Resolve uses its default operation, kGet, which is the name the per-operation maps in the last
  // two cases are keyed by.
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.ctx), c.want);
}

TEST(ConfigurationTest, DefaultsKeysAndClient) {
  auto cfg = NewConfiguration();
  EXPECT_TRUE(cfg->DefaultHeader.empty());
  EXPECT_FALSE(cfg->UserAgent.empty());
  EXPECT_FALSE(cfg->Debug);
  // An assertion rather than an expectation, because the next lines index Servers[0].
  ASSERT_EQ(cfg->Servers.size(), 1u);
  EXPECT_TRUE(cfg->Servers[0].URL.starts_with("https://"));
  EXPECT_EQ(cfg->Servers[0].Description, "No description provided");
  EXPECT_TRUE(cfg->OperationServers.empty());
  EXPECT_TRUE(cfg->Host.empty() && cfg->Scheme.empty());
  // Has to run before NewAPIClient, which fills this pointer in on the same object.
  EXPECT_EQ(cfg->HTTPClient, nullptr);

  // Keys are compared case-sensitively: "b" replaces "a", while "Authorization" becomes a second
  // entry. std::map orders by byte, so the capitalised key comes first in the JSON below.
  cfg->AddDefaultHeader("authorization", "a");
  cfg->AddDefaultHeader("authorization", "b");
  cfg->AddDefaultHeader("Authorization", "c");
  EXPECT_EQ(cfg->DefaultHeader, (StringMap{{"Authorization", "c"}, {"authorization", "b"}}));
  // Host, scheme and the false debug flag are absent as empty, and the server lists have no JSON
  // form. UserAgent is spliced in unescaped, so this comparison holds only while it contains
  // nothing JSON must escape.
  EXPECT_EQ(*cfg->MarshalJSON(),
            R"({"defaultHeader":{"Authorization":"c","authorization":"b"},"userAgent":")" +
                cfg->UserAgent + R"("})");
  EXPECT_EQ(*(BasicAuth{.UserName = "u", .Password = ""}.MarshalJSON()), R"({"userName":"u"})");

  EXPECT_EQ(ContextServerIndex.String(), "auth serverIndex");
  EXPECT_EQ(ContextOAuth2.String(), "auth token");

  // Every client shares the one default HTTP client, set in the
  // configuration itself; the handle refers to the configuration unchanged.
  auto other = NewConfiguration();
  // Two separate configurations are used, so equal HTTPClient pointers show sharing across clients
  // and not just one configuration being reused.
  auto a = NewAPIClient(cfg);
  auto b = NewAPIClient(other);
  EXPECT_EQ(cfg->HTTPClient, DefaultHttpClient());
  EXPECT_EQ(other->HTTPClient, cfg->HTTPClient);
  EXPECT_EQ(a->GetConfig(), cfg);
  EXPECT_EQ(a->PinsApi->client, a.get());
}

}  // namespace
}  // namespace varnolt::openapi
