/*
 * Checks the client layer's pure parts, without sending a request: how transport failures are
 * worded, how options check and store their values, what a listing handle lends, and when client
 * options call for an HTTP client of their own. The two table-driven suites take one path: a row
 * holds a function that builds its input, the test body calls it, and the outcome is compared with
 * the row's expected text. The handle rules are checked by the compiler, so breaking one stops the
 * build rather than failing a test.
 */
#include "varnolt/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cids.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/internal/client.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt {
namespace {

// --- httperr -----------------------------------------------------------------

struct HttperrCase {
  // Becomes the last part of the test's name, as in Rules/Httperr.WordsTheFailure/NoReply, so it
  // must be unique in the table and hold only letters, digits and underscores.
  std::string label;
  // A function rather than a value, so that the error is built inside the running test.
  std::function<Error()> error;
  std::optional<int> status;  // the reply's code; none: no reply
  std::string text;
};

class Httperr : public ::testing::TestWithParam<HttperrCase> {};

// An error as a decoded or undecoded reply would give it. `text` is the message that ends up after
// the colon; the fixed "body" appears in none of the expected wordings. Without `model` the error
// carries no Failure, and httperr has to fall back on the reply.
Error Generic(std::string text, std::optional<openapi::Failure> model = {}) {
  return openapi::GenericOpenAPIError("body", std::move(text), std::move(model)).ToError();
}

openapi::Failure MakeFailure(std::string reason, std::optional<std::string> details) {
  openapi::FailureError fe(std::move(reason));
  // Left unset when absent, which httperr words the same way as an empty string: details: "".
  if (details) fe.SetDetails(*details);
  return openapi::Failure(fe);
}

// The rows fix an order of precedence. A Failure model decides the wording even when there is no
// reply; without a model, a null reply gives the "empty response" text; otherwise the status code
// is quoted, even a 200 whose body did not decode.
TEST_P(Httperr, WordsTheFailure) {
  const auto& c = GetParam();
  Error e = c.error();
  std::optional<openapi::HttpResponse> resp;
  if (c.status) {
    resp.emplace();
    // Only the code is set, as the wording under test takes nothing else from the reply.
    resp->StatusCode = *c.status;
  }
  // A null pointer is how httperr is told that no reply came.
  Error got = httperr(resp ? &*resp : nullptr, e);
  EXPECT_EQ(got.Text(), c.text);
  // Fatal, because the next line dereferences the cause.
  ASSERT_NE(got.Cause(), nullptr);
  // The original error must stay reachable behind the new wording, so that callers can still match
  // on it with Is.
  EXPECT_TRUE(got.Cause()->SameAs(e));
  EXPECT_TRUE(got.Is(e));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Httperr,
    ::testing::Values(
        HttperrCase{"FailureWithoutDetails",
                    [] { return Generic("404 Not Found", MakeFailure("NOT_FOUND", std::nullopt)); },
                    404, R"(reason: "NOT_FOUND", details: "": 404 Not Found)"},
        HttperrCase{"FailureQuotedWithEscapes",
                    [] {
                      return Generic("409 Conflict",
                                     MakeFailure("a \"b\" \\ c", std::string("x\ty\x01 é")));
                    },
                    409, R"(reason: "a \"b\" \\ c", details: "x\ty\x01 é": 409 Conflict)"},
        HttperrCase{"FailureWinsEvenWithoutReply",
                    [] { return Generic("t", MakeFailure("R", std::string("D"))); }, std::nullopt,
                    R"(reason: "R", details: "D": t)"},
        HttperrCase{"NoReply", [] { return Error("connection refused"); }, std::nullopt,
                    "empty response from remote pinning service: connection refused"},
        HttperrCase{"ReplyWithoutModel", [] { return Generic("undefined response type"); }, 500,
                    "remote pinning service returned http error 500: undefined response type"},
        HttperrCase{"SuccessThatDidNotDecode", [] { return Error("done is not a valid Status"); },
                    200,
                    "remote pinning service returned http error 200: done is not a valid Status"}),
    [](const auto& info) { return info.param.label; });

// --- add options ----------------------------------------------------------------

Result<addSettings> ApplyAdd(const std::vector<AddOption>& opts) {
  // Goes through the same template as the client: settings start out default-constructed, so a
  // test sees just what its own options set.
  return applyOptions<addSettings>(opts);
}

// The limit is inclusive: 255 bytes pass and 256 fail. The accented letter takes two bytes in
// UTF-8, so 128 of them make 256 bytes and are refused, though they are far fewer than 255
// characters.
TEST(AddOptions, NameLengthIsCountedInBytes) {
  EXPECT_TRUE(ApplyAdd({PinOpts.WithName(std::string(255, 'a'))}).has_value());
  auto too_long = ApplyAdd({PinOpts.WithName(std::string(256, 'a'))});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Text(), "name cannot be longer than 255");
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";  // 128 characters, 256 bytes
  EXPECT_FALSE(ApplyAdd({PinOpts.WithName(wide)}).has_value());
}

// Options run in order on one settings object, so "b" overwrites "a". A failure returns at once:
// the 300-byte name ends the run, and the valid "b" after it cannot rescue the result. An empty
// name is accepted.
TEST(AddOptions, LaterNameWinsAndFirstFailureEnds) {
  auto s = ApplyAdd({PinOpts.WithName("a"), PinOpts.WithName("b")});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->name, "b");
  auto failed = ApplyAdd({PinOpts.WithName(std::string(300, 'x')), PinOpts.WithName("b")});
  EXPECT_FALSE(failed.has_value());
  auto empty = ApplyAdd({PinOpts.WithName("")});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->name, "");
}

// Origins are kept as the text of their multiaddrs, in a list that refuses a null entry instead of
// skipping it.
TEST(AddOptions, OriginsAndMeta) {
  auto addr = multiaddr::NewMultiaddr("/ip4/127.0.0.1/tcp/4001");
  ASSERT_TRUE(addr.has_value());
  auto s = ApplyAdd({PinOpts.WithOrigins({*addr}), PinOpts.WithMeta({})});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->origins, std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"});
  ASSERT_TRUE(s->meta.has_value());  // present though empty
  EXPECT_TRUE(s->meta->empty());
  EXPECT_FALSE(ApplyAdd({PinOpts.WithOrigins({nullptr})}).has_value());
}

// --- listing options -------------------------------------------------------------

struct LsOptionCase {
  std::string label;
  std::function<LsOption()> option;
  std::string error;  // empty: succeeds
  // Does nothing by default, so rows that expect an error can leave it out; it runs only after the
  // option has succeeded.
  std::function<void(const lsSettings&)> check = [](const lsSettings&) {};
};

class LsOptions : public ::testing::TestWithParam<LsOptionCase> {};

TEST_P(LsOptions, CheckTheirValues) {
  lsSettings s;
  // The first call builds the option, the second applies it to the settings.
  auto ok = GetParam().option()(s);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    GetParam().check(s);
  } else {
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Text(), GetParam().error);
  }
}

// Dereferences the parse result unchecked, so the constant must be a valid CID.
cid::Cid SomeCid() { return *cid::Parse(testing::kCidV1); }

// Range rows sit on both sides of their bounds: limits 1 and 1000 pass while 0 and 1001 fail, and
// 11 CIDs are one more than the 10 allowed.
INSTANTIATE_TEST_SUITE_P(
    Filters, LsOptions,
    ::testing::Values(
        LsOptionCase{"Limit1", [] { return LsOpts.Limit(1); }, "",
                     [](const lsSettings& s) { EXPECT_EQ(s.limit, 1); }},
        LsOptionCase{"Limit1000", [] { return LsOpts.Limit(1000); }, "",
                     [](const lsSettings& s) { EXPECT_EQ(s.limit, 1000); }},
        LsOptionCase{"Limit0", [] { return LsOpts.Limit(0); },
                     "limit must be from 1 to 1000, not 0"},
        LsOptionCase{"Limit1001", [] { return LsOpts.Limit(1001); },
                     "limit must be from 1 to 1000, not 1001"},
        LsOptionCase{"LongName", [] { return LsOpts.FilterName(std::string(256, 'n')); },
                     "name cannot be longer than 255"},
        LsOptionCase{"Name", [] { return LsOpts.FilterName("p2p"); }, "",
                     [](const lsSettings& s) { EXPECT_EQ(s.name, "p2p"); }},
        LsOptionCase{"UnknownStatus", [] { return LsOpts.FilterStatus({Status("Pinned")}); },
                     R"(invalid status "Pinned")"},
        LsOptionCase{"Statuses",
                     [] {
                       return LsOpts.FilterStatus({Status("queued"), Status("failed")});
                     },
                     "",
                     [](const lsSettings& s) {
                       // Guards the index below. A fatal assertion in a lambda leaves just the
                       // lambda, not the test that called it.
                       ASSERT_EQ(s.status.size(), 2u);
                       EXPECT_EQ(s.status[1], StatusFailed);
                     }},
        LsOptionCase{"Cids", [] { return LsOpts.FilterCids({SomeCid()}); }, "",
                     [](const lsSettings& s) {
                       // The settings hold each CID as text, not as a Cid.
                       EXPECT_EQ(s.cids, std::vector<std::string>{SomeCid().String()});
                     }},
        LsOptionCase{"UndefinedCid", [] { return LsOpts.FilterCids({cid::Undef}); },
                     "cannot filter by an undefined cid"},
        LsOptionCase{"TooManyCids",
                     [] { return LsOpts.FilterCids(std::vector<cid::Cid>(11, SomeCid())); },
                     "cannot filter by more than 10 cids, got 11"},
        LsOptionCase{"BeforeYear10000", [] { return LsOpts.FilterBefore(Time::Date(10000, 1, 1)); },
                     "before time 10000-01-01 00:00:00 +0000 UTC is outside the years 0 to 9999"},
        LsOptionCase{"After", [] { return LsOpts.FilterAfter(Time::Date(2026, 1, 1)); }, "",
                     [](const lsSettings& s) {
                       EXPECT_EQ(s.after, Time::Date(2026, 1, 1));
                       // Setting one time bound leaves the other absent.
                       EXPECT_FALSE(s.before.has_value());
                     }},
        LsOptionCase{"EmptyMetaIsSet", [] { return LsOpts.FilterMeta({}); }, "",
                     [](const lsSettings& s) { EXPECT_TRUE(s.meta.has_value()); }}),
    [](const auto& info) { return info.param.label; });

// The checks give the first failing option's own error, whatever follows.
TEST(CheckOptions, GiveTheFirstFailure) {
  EXPECT_TRUE(CheckLsOptions({}).has_value());
  EXPECT_TRUE(CheckLsOptions({LsOpts.Limit(5), LsOpts.FilterName("p2p")}).has_value());
  // The limit of 5 passes and the limit of 0 fails, so the error reported is the second option's,
  // not one about the match that follows.
  auto ls = CheckLsOptions({LsOpts.Limit(5), LsOpts.Limit(0), LsOpts.FilterMatch("regex")});
  ASSERT_FALSE(ls.has_value());
  EXPECT_EQ(ls.error().Text(), "limit must be from 1 to 1000, not 0");

  EXPECT_TRUE(CheckAddOptions({}).has_value());
  EXPECT_TRUE(CheckAddOptions({PinOpts.WithName("p2p"), PinOpts.WithMeta({})}).has_value());
  // Both options are invalid; the origins come first, so their error is the one returned.
  auto add =
      CheckAddOptions({PinOpts.WithOrigins({nullptr}), PinOpts.WithName(std::string(256, 'a'))});
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().Text(), "origins cannot hold an absent multiaddr");
}

// --- listing handles ----------------------------------------------------------------

// Whether the channels can be borrowed from a handle of this kind.
template <class S>
concept LendsResults = requires(S&& s) {
  // Forwarding keeps the value category: S = LsStream asks about a temporary, S = LsStream& about
  // a named handle.
  std::forward<S>(s).Results();
};
// These have to be templates: outside one, an invalid expression in a requires clause is a compile
// error instead of false, so the negated checks below could not be written directly.
template <class S>
concept LendsErrors = requires(S&& s) {
  std::forward<S>(s).Errors();
};

// `auto& r = client.Ls(ctx).Results();` would keep a reference into a
// handle gone at the end of the line.
static_assert(!LendsResults<LsStream>);
// Checked separately, since a const temporary does not bind to a plain && overload and would fall
// back to a const& one.
static_assert(!LendsResults<const LsStream>);
static_assert(!LendsErrors<LsStream>);
static_assert(!LendsErrors<const LsStream>);
static_assert(LendsResults<LsStream&>);
static_assert(LendsResults<const LsStream&>);
static_assert(LendsErrors<const LsStream&>);
// The shared channels may be taken from a temporary.
static_assert(requires { std::declval<LsStream>().ResultsChannel(); });
static_assert(requires { std::declval<LsStream>().ErrorsChannel(); });

// --- clients with options ------------------------------------------------------------

TEST(HttpClientOptions, AClientOfItsOwnCarriesEverySetting) {
  EXPECT_FALSE(httpClientOptions({}).has_value()) << "the defaults share the process-wide one";

  // These three settings alone must not cause a separate client to be built.
  ClientOptions o;
  o.Retries = 3;
  o.RequestTimeout = std::chrono::seconds(5);
  o.UserAgentSuffix = "x";
  EXPECT_FALSE(httpClientOptions(o).has_value()) << "the retrying layer needs no client of its own";

  // Added to the same object, so the result now has to be present and carry all four values, 1 <<
  // 20 being 1048576 bytes.
  o.MaxBodySize = 1 << 20;
  o.StallTimeout = std::chrono::seconds(30);
  o.ConnectTimeout = std::chrono::seconds(10);
  o.CAFile = "/etc/ca.pem";
  auto own = httpClientOptions(o);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->MaxBodySize, 1u << 20);
  EXPECT_EQ(own->StallTimeout, std::chrono::seconds(30));
  EXPECT_EQ(own->ConnectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(own->CAFile, "/etc/ca.pem");

  // Any one of them is enough.
  for (auto set : std::vector<std::function<void(ClientOptions&)>>{
           [](ClientOptions& c) { c.MaxBodySize = 1; },
           [](ClientOptions& c) { c.StallTimeout = std::chrono::milliseconds(1); },
           [](ClientOptions& c) { c.ConnectTimeout = std::chrono::milliseconds(1); },
           [](ClientOptions& c) { c.CAFile = "ca.pem"; }}) {
    // Fresh for each pass, so that a setting is tested alone and not helped by the one before it.
    ClientOptions one;
    set(one);
    EXPECT_TRUE(httpClientOptions(one).has_value());
  }
}

}  // namespace
}  // namespace varnolt
