// End-to-end tests of varnolt-sim over raw HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <set>
#include <thread>

#include "tests/support/cids.hpp"
#include "tests/support/process.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/configuration.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt {
namespace {

using testing::SimProcess;

// AuthenticationIsRequired spells this value out in its headers, also one character shorter and
// one longer, so a change here has to be made there too.
constexpr char kToken[] = "test-token-1234";
// Two different CIDs, so that a filter or a replacement shows which pin it reached. AddListPins
// gives each of them to two pins that end "pinned".
constexpr const char* kCid1 = testing::kOtherCidV1;
constexpr const char* kCid2 = testing::kCidV1;
using testing::kCidV0;

// What came back from one request. When no HTTP answer came, `status` is -1 and `body` holds the
// client library's error text, so a test that prints the body on failure also shows a broken
// connection.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  httplib::Headers headers;

  // The value of header `name`, "(none)" when there is none.
  std::string Header(const std::string& name) const {
    // httplib::Headers is a multimap that compares names without regard to case, so "retry-after"
    // and "Retry-After" find the same entry, and a header sent twice gives just one of its values.
    auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
  }
};

// Sends raw requests to one running service and hands back what came, with no check of its own
// except in Add and List. Tests use Send or the short forms where a refusal is expected, and Add
// or List where success is.
class Http {
 public:
  // The port is read here, once, so the service must already be up; SimProcess sees to that by
  // returning from its constructor only when the port is known or the process has ended.
  explicit Http(const SimProcess& sim, std::string token = kToken)
      : client_("127.0.0.1", sim.port()), token_(std::move(token)) {
    // One connection serves the requests of a test in turn, and with no delay on small packets the
    // short requests are not held back to be sent together.
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);
  }

  // Without `auth` the client's own token is sent as a Bearer value. With it, the text is the
  // whole header value, and an empty text sends no Authorization header at all: Send("GET",
  // "/pins", "", "") is a request without credentials.
  Reply Send(const std::string& method, const std::string& path, const std::string& body = "",
             std::optional<std::string> auth = std::nullopt) {
    httplib::Headers headers;
    std::string value = auth ? *auth : "Bearer " + token_;
    if (!value.empty()) headers.emplace("Authorization", value);
    // A method other than GET or POST goes out as DELETE. `body` is used for POST alone.
    httplib::Result r = method == "GET"    ? client_.Get(path, headers)
                        : method == "POST" ? client_.Post(path, headers, body, "application/json")
                                           : client_.Delete(path, headers);
    if (!r) return Reply{-1, httplib::to_string(r.error()), "", {}};
    return Reply{r->status, r->body, r->get_header_value("Content-Type"), r->headers};
  }
  Reply Get(const std::string& path) { return Send("GET", path); }
  Reply Post(const std::string& path, const std::string& body) { return Send("POST", path, body); }
  Reply Delete(const std::string& path) { return Send("DELETE", path); }

  // For adds that must succeed. The checks are EXPECT and not ASSERT because ASSERT returns
  // without a value and so cannot stand in a function that returns one; after a failure the caller
  // goes on with whatever was decoded.
  openapi::PinStatus Add(const std::string& body) {
    Reply r = Post("/pins", body);
    EXPECT_EQ(r.status, 202) << r.body;
    openapi::PinStatus ps;
    EXPECT_TRUE(ps.UnmarshalJSON(r.body)) << r.body;
    return ps;
  }
  // `query` is empty or starts with its own "?", and is appended as it stands, so the caller has
  // to percent-escape the values in it.
  openapi::PinResults List(const std::string& query) {
    Reply r = Get("/pins" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    openapi::PinResults page;
    EXPECT_TRUE(page.UnmarshalJSON(r.body)) << r.body;
    return page;
  }

 private:
  httplib::Client client_;
  std::string token_;
};

// Joins the JSON by hand and escapes nothing, so `cid` and `name` must not hold quotes or
// backslashes. `extra` brings its own leading comma: PinBody("C", "x", ",\"meta\":{}") gives
// {"cid":"C","name":"x","meta":{}}.
std::string PinBody(const std::string& cid, const std::string& name,
                    const std::string& extra = "") {
  return "{\"cid\":\"" + cid + "\",\"name\":\"" + name + "\"" + extra + "}";
}

// A reply is a Failure with this status and reason; its details name `param`.
void ExpectFailure(const Reply& r, int status, const std::string& reason,
                   const std::string& param = "") {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  openapi::Failure f;
  // ASSERT leaves only this function, not the test that called it. The test goes on with its next
  // check.
  ASSERT_TRUE(f.UnmarshalJSON(r.body)) << r.body;
  EXPECT_EQ(f.GetError().GetReason(), reason) << r.body;
  EXPECT_TRUE(f.GetError().HasDetails()) << r.body;
  // Only the start of the details is compared, so a test fixes which parameter is blamed but not
  // the wording that follows.
  if (!param.empty()) {
    EXPECT_TRUE(f.GetError().GetDetails().starts_with(param)) << r.body;
  }
}

// The names in the order listed. A page without a result list gives the same empty vector as a
// page with an empty one, and a pin without a name counts as "", as the expected lists below rely
// on.
std::vector<std::string> Names(const openapi::PinResults& page) {
  std::vector<std::string> out;
  if (!page.GetResults()) return out;
  for (const auto& ps : *page.GetResults()) out.push_back(ps.GetPin().GetName());
  return out;
}

TEST(SimTest, AddAnswersAFreshQueuedStatus) {
  // The minute of delay keeps the pin "queued" for the whole test. With a short one the status
  // could change between the add and the later GET, and the two would no longer compare equal.
  SimProcess sim({"--token", kToken, "--pin-delay", "60000"});
  Http http(sim);
  Time before = Time::Now();
  openapi::PinStatus ps = http.Add(PinBody(
      kCid2, "p2p", ",\"origins\":[\"/ip4/10.0.0.1/tcp/4001\"],\"meta\":{\"app\":\"demo\"}"));
  EXPECT_EQ(ps.GetRequestid().size(), 32u);
  EXPECT_EQ(ps.GetStatus(), "queued");
  // The lower bound has a second of slack. The upper one needs none, since the service stamped the
  // pin before its answer arrived here.
  EXPECT_GE(ps.GetCreated(), before - std::chrono::seconds(1));
  EXPECT_LE(ps.GetCreated(), Time::Now());
  EXPECT_EQ(ps.GetPin().GetCid(), kCid2);
  EXPECT_EQ(ps.GetPin().GetName(), "p2p");
  EXPECT_EQ(ps.GetPin().GetOrigins(), openapi::StringList{"/ip4/10.0.0.1/tcp/4001"});
  EXPECT_EQ(ps.GetPin().GetMeta(), (openapi::StringMap{{"app", "demo"}}));
  ASSERT_TRUE(ps.GetDelegates());
  EXPECT_FALSE(ps.GetDelegates()->empty());
  EXPECT_TRUE(ps.HasInfo());
  EXPECT_TRUE(ps.GetInfo()->empty());

  Reply got = http.Get("/pins/" + ps.GetRequestid());
  EXPECT_EQ(got.status, 200);
  openapi::PinStatus again;
  ASSERT_TRUE(again.UnmarshalJSON(got.body));
  EXPECT_EQ(again, ps);
  // The same CID and name sent twice make two pin requests with ids of their own; they are not
  // merged into one.
  EXPECT_NE(http.Add(PinBody(kCid2, "p2p")).GetRequestid(), ps.GetRequestid());
  // Stop waits for the process and returns its exit status. Had SIGTERM (15) killed it instead of
  // ending it cleanly, this would be 128 + 15 = 143.
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimTest, LifecycleGoesQueuedPinningPinnedOrFailed) {
  SimProcess sim({"--token", kToken, "--pin-delay", "100", "--fail-cid", kCid1});
  Http http(sim);
  // Both first states are taken from the answers to the adds, so they do not depend on when the
  // first poll gets through.
  openapi::PinStatus ok = http.Add(PinBody(kCid2, "ok"));
  openapi::PinStatus bad = http.Add(PinBody(kCid1, "bad"));
  EXPECT_EQ(ok.GetStatus(), "queued");
  EXPECT_EQ(bad.GetStatus(), "queued");
  // Polls may be late on a loaded machine, so a stage can be missed, but
  // the order never goes back and the end comes.
  auto last_state = [&](const std::string& id, const std::vector<std::string>& order) {
    // Index in `order` of the furthest stage seen so far. With three stages, polls that see
    // "queued" and then "pinned" move it from 0 to 2, which ends the loop although "pinning" was
    // missed. When the time runs out, the stage reached is returned and the caller's comparison
    // fails on it.
    std::size_t at = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (at + 1 < order.size() && std::chrono::steady_clock::now() < deadline) {
      openapi::PinStatus ps;
      EXPECT_TRUE(ps.UnmarshalJSON(http.Get("/pins/" + id).body));
      auto it = std::find(order.begin(), order.end(), ps.GetStatus().Text());
      EXPECT_NE(it, order.end()) << ps.GetStatus().Text();
      std::size_t now = static_cast<std::size_t>(it - order.begin());
      EXPECT_GE(now, at) << ps.GetStatus().Text();
      at = std::max(at, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return order[at];
  };
  EXPECT_EQ(last_state(ok.GetRequestid(), {"queued", "pinning", "pinned"}), "pinned");
  EXPECT_EQ(last_state(bad.GetRequestid(), {"queued", "pinning", "failed"}), "failed");

  // Each stage on its own, held for a minute: "queued", then "pinning".
  for (auto [delay, state] : {std::pair{"60000", "queued"}, std::pair{"0,60000", "pinning"}}) {
    // A single "60000" holds up the first change, so the pin stays "queued". In "0,60000" the
    // first wait is zero, so the pin has reached "pinning" by the next request, and the second
    // wait keeps it there.
    SimProcess held({"--token", kToken, "--pin-delay", delay});
    Http h(held);
    std::string id = h.Add(PinBody(kCid2, "held")).GetRequestid();
    openapi::PinStatus ps;
    ASSERT_TRUE(ps.UnmarshalJSON(h.Get("/pins/" + id).body));
    EXPECT_EQ(ps.GetStatus(), state) << delay;
    // The service holds this one pin, so a count of 1 shows that the status filter goes by the
    // same state as the GET above.
    EXPECT_EQ(h.List(std::string("?status=") + state).GetCount(), 1) << delay;
  }
}

TEST(SimTest, AuthenticationIsRequired) {
  SimProcess sim({"--token", kToken});
  Http http(sim);
  // `header` is the whole Authorization value, and the empty one means no header. The tokens one
  // character short and one too long show that neither a prefix of the token nor a text that
  // begins with it will do. The scheme name passes in lower case as well.
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"", 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Bearer test-token-123", 401},
      {"Bearer test-token-12345", 401},
      {"Basic test-token-1234", 401},
      {"Bearer test-token-1234", 200},
      {"bearer test-token-1234", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Passing the header as `auth` overrides the valid token that this client would otherwise
    // send.
    Reply r = http.Send("GET", "/pins", "", c.header);
    if (c.status == 401) {
      ExpectFailure(r, 401, "UNAUTHORIZED");
    } else {
      EXPECT_EQ(r.status, 200) << c.header;
    }
  }
  // Also the other operations, and before anything else is looked at.
  ExpectFailure(http.Send("POST", "/pins", "not json", "Bearer nope"), 401, "UNAUTHORIZED");
  // With a valid token an unknown id is answered with 404, so the 401 shows that the key is
  // checked before the pin is looked up.
  ExpectFailure(http.Send("DELETE", "/pins/x", "", ""), 401, "UNAUTHORIZED");
}

TEST(SimTest, TokenComesFromTheEnvironmentOrIsWaived) {
  // The token has to be given through `env`: SimProcess strips VARNOLT_* from the environment it
  // copies, so setting the variable in this process would not reach the service.
  SimProcess env_sim({}, {"VARNOLT_SIM_TOKEN=from-env"});
  EXPECT_EQ(Http(env_sim, "from-env").Get("/pins").status, 200);
  EXPECT_EQ(Http(env_sim, "other").Get("/pins").status, 401);

  SimProcess open_sim({"--no-auth"});
  // The empty last argument leaves the header out, so this passes because of --no-auth and not
  // because of the default token.
  EXPECT_EQ(Http(open_sim).Send("GET", "/pins", "", "").status, 200);
  EXPECT_EQ(open_sim.Stop(SIGINT), 0);

  // With neither a token nor --no-auth the service ends before it listens. The constructor notices
  // that and returns instead of throwing, which leaves running() false and the status ready to
  // read.
  SimProcess refused({});
  EXPECT_FALSE(refused.running());
  EXPECT_EQ(refused.ExitStatus(), 2);
}

TEST(SimTest, BadOptionsStopTheStart) {
  // Each row starts with --no-auth, so a missing token cannot be the reason for the refusal. The
  // first row names its type because the type of the list is deduced from it; the bare braces
  // after it are converted to match.
  for (std::vector<std::string> args : {
           std::vector<std::string>{"--no-auth", "--delegate", "/ip4/999.0.0.1/tcp/1"},
           {"--no-auth", "--fail-cid", "nocid"},
           {"--no-auth", "--pin-delay", "-5"},
           {"--no-auth", "--time-precision", "us"},
           {"--no-auth", "--listen", "127.0.0.1"},
           {"--no-auth", "--rate-limit", "0"},
           {"--no-auth", "--rate-limit", "5,0"},
           {"--no-auth", "--rate-limit", "fast"},
           {"--no-auth", "--rate-limit", "5", "--rate-limit-headers", "all"},
           {"--no-auth", "--rate-limit-headers", "ietf"},
           {"--no-auth", "--ignore-filter", "colour"},
           {"--no-auth", "--ignore-filter", "name,limit"},
           {"--no-auth", "--page-cap", "0"},
           {"--no-auth", "--page-cap", "1001"},
           {"--no-auth", "--order", "sideways"},
       }) {
    SimProcess sim(args);
    // This check decides whether the start was refused. A service that is still up has an exit
    // status of -1, which would pass the comparison with 0 below.
    EXPECT_FALSE(sim.running()) << args[1];
    EXPECT_NE(sim.ExitStatus(), 0) << args[1];
  }
}

TEST(SimTest, AddRejectsBadPins) {
  SimProcess sim({"--token", kToken});
  Http http(sim);
  std::string origins21 = ",\"origins\":[";
  // A comma goes before each entry but the first. The std::string is needed for + to join text, as
  // two plain character pointers cannot be added.
  for (int i = 0; i < 21; ++i) origins21 += std::string(i ? "," : "") + "\"/ip4/1.2.3.4/tcp/1\"";
  origins21 += "]";
  // `param` is what the failure's details must begin with: the member at fault, or "body" when the
  // text is not a JSON object at all. The name of 256 characters is one more than the 255 accepted
  // further down.
  struct Case {
    std::string body;
    std::string param;
  } cases[] = {
      {"not json", "body"},
      {"[1]", "body"},
      {"{\"name\":\"x\"}", "cid"},
      {"{\"cid\":5}", "cid"},
      {"{\"cid\":\"bafy-not-a-cid\"}", "cid"},
      {PinBody(kCid1, std::string(256, 'n')), "name"},
      {"{\"cid\":\"" + std::string(kCid1) + "\",\"name\":7}", "name"},
      {PinBody(kCid1, "x", origins21), "origins"},
      {PinBody(kCid1, "x", ",\"origins\":[\"/ip4/1.2.3.4/tcp/99999\"]"), "origins"},
      {PinBody(kCid1, "x", ",\"origins\":\"/ip4/1.2.3.4\""), "origins"},
      {PinBody(kCid1, "x", ",\"meta\":{\"a\":1}"), "meta"},
      {PinBody(kCid1, "x", ",\"meta\":[]"), "meta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectFailure(http.Post("/pins", c.body), 400, "BAD_REQUEST", c.param);
  }
  // At the limits, and with null for the optional members.
  http.Add(PinBody(kCidV0, std::string(255, 'n')));
  http.Add("{\"cid\":\"" + std::string(kCid1) + "\",\"name\":null,\"origins\":null,\"meta\":null}");
  // The four states are named because a listing shows only "pinned" by default. A count of 2 also
  // shows that none of the twelve refused bodies left a pin behind.
  EXPECT_EQ(http.List("?status=queued,pinning,pinned,failed").GetCount(), 2);
}

// Pins with names, CIDs and metadata to filter on, oldest first: listings
// come back newest first. With --pin-delay 0 and --fail-cid kCidV0 all are
// pinned at once but "ALPHA", which ends "failed".
void AddListPins(Http& http) {
  // The order of these adds is part of what the listing tests expect. Newest first, the pinned
  // ones are "", "beta", "alphabet" and "Alpha", with the failed "ALPHA" between the first two. A
  // pin added or moved here changes the expected names and counts in several tests.
  http.Add(PinBody(kCid1, "Alpha", ",\"meta\":{\"app\":\"a\",\"env\":\"prod\"}"));
  http.Add(PinBody(kCid2, "alphabet", ",\"meta\":{\"app\":\"a\"}"));
  http.Add(PinBody(kCid1, "beta"));
  http.Add(PinBody(kCidV0, "ALPHA"));
  // No name is sent for this pin, so it stands as "" in the expected lists.
  http.Add("{\"cid\":\"" + std::string(kCid2) + "\"}");
}

// GoogleTest builds a new fixture object for each test, so each one has its own service with the
// same five pins and cannot disturb the others.
class SimListTest : public ::testing::Test {
 protected:
  SimListTest() : sim_({"--token", kToken, "--pin-delay", "0", "--fail-cid", kCidV0}), http_(sim_) {
    AddListPins(http_);
  }
  // Must stay declared before `http_`, which reads the port when it is built. Members are
  // destroyed in reverse, so the client also goes away before the service is stopped.
  SimProcess sim_;
  Http http_;
};

TEST_F(SimListTest, FiltersAndMatchModes) {
  // `names` are in listing order, newest first. A meta filter asks for each of its pairs but
  // allows others on the pin: app "a" finds two pins, adding env "prod" leaves one, and an empty
  // object matches pins with no meta too. The partial match on "LPH" finds nothing because the one
  // name that holds it in capitals belongs to the failed pin, which the default status leaves out.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"", "beta", "alphabet", "Alpha"}},  // only "pinned" by default
      {"?status=failed", {"ALPHA"}},
      {"?status=pinned,failed", {"", "ALPHA", "beta", "alphabet", "Alpha"}},
      {"?status=queued,pinning", {}},
      {"?name=Alpha", {"Alpha"}},
      {"?name=Alpha&match=exact", {"Alpha"}},
      {"?name=alpha&match=iexact&status=pinned,failed", {"ALPHA", "Alpha"}},
      {"?name=lph&match=partial", {"alphabet", "Alpha"}},
      {"?name=LPH&match=partial", {}},
      {"?name=LPH&match=ipartial", {"alphabet", "Alpha"}},
      {"?name=nothing&match=ipartial", {}},
      {std::string("?cid=") + kCid1, {"beta", "Alpha"}},
      {std::string("?cid=") + kCid1 + "," + kCid2, {"", "beta", "alphabet", "Alpha"}},
      {std::string("?cid=") + kCid2 + "&name=alphabet", {"alphabet"}},
      {"?meta=%7B%22app%22%3A%22a%22%7D", {"alphabet", "Alpha"}},
      {"?meta=%7B%22app%22%3A%22a%22%2C%22env%22%3A%22prod%22%7D", {"Alpha"}},
      {"?meta=%7B%22app%22%3A%22b%22%7D", {}},
      {"?meta=%7B%7D", {"", "beta", "alphabet", "Alpha"}},
      {"?meta=map%5Bapp%3Aa%20env%3Aprod%5D", {"Alpha"}},  // varnolt's own query form
      {"?limit=2", {"", "beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    openapi::PinResults page = http_.List(c.query);
    EXPECT_EQ(Names(page), c.names);
    // With limit=2 the page has two names but the count is 4, so that query is left out here and
    // checked on its own after the loop.
    if (c.query != "?limit=2") {
      EXPECT_EQ(page.GetCount(), static_cast<int>(c.names.size()));
    }
  }
  EXPECT_EQ(http_.List("?limit=2").GetCount(), 4);  // all matches, not the page
}

TEST_F(SimListTest, BeforeAndAfterPageThroughTheList) {
  // The reference for the rest of the test: r[0] is "", r[1] "beta", r[2] "alphabet" and r[3]
  // "Alpha".
  openapi::PinResults all = http_.List("?limit=1000");
  ASSERT_EQ(all.GetResults()->size(), 4u);
  const auto& r = *all.GetResults();
  // Each page starts before the oldest of the last one, at full precision.
  std::vector<std::string> seen;
  // Three pages come back. The first has three pins and a count of 4 - 0 = 4; the next starts
  // before "alphabet" and has "Alpha" with a count of 4 - 3 = 1; the last has a count of 0 and
  // ends the loop. The count shrinks because the bound is a filter like the others.
  std::string query = "?limit=3";
  while (true) {
    openapi::PinResults page = http_.List(query);
    EXPECT_EQ(page.GetCount(), 4 - static_cast<int>(seen.size()));
    if (!page.GetResults() || page.GetResults()->empty()) break;
    for (const auto& ps : *page.GetResults()) seen.push_back(ps.GetPin().GetName());
    // The time keeps its full fraction: a bound cut to the second would lie before other pins made
    // within that second, and the next page would skip them. It is escaped because a bare "+" in a
    // query may be read as a space.
    query = "?limit=3&before=" + httplib::detail::encode_query_param(
                                     page.GetResults()->back().GetCreated().FormatRFC3339Nano());
  }
  EXPECT_EQ(seen, Names(all));

  // Both bounds leave out the pin they are taken from. After "alphabet" come "" and "beta"; adding
  // the bound before "" leaves "beta" alone.
  std::string after = httplib::detail::encode_query_param(r[2].GetCreated().FormatRFC3339Nano());
  std::string before = httplib::detail::encode_query_param(r[0].GetCreated().FormatRFC3339Nano());
  EXPECT_EQ(Names(http_.List("?after=" + after)), (std::vector<std::string>{"", "beta"}));
  EXPECT_EQ(Names(http_.List("?after=" + after + "&before=" + before)),
            (std::vector<std::string>{"beta"}));
  // Any offset and any fraction; bounds far off either way.
  EXPECT_EQ(http_.List("?before=2000-01-01T01:00:00.123456789%2B01:00").GetCount(), 0);
  // Years 1 and 9999 lie far outside what a 64-bit count of nanoseconds from 1970 can hold,
  // roughly 1677 to 2262. Bounds like these must still compare correctly with the pins' times.
  EXPECT_EQ(http_.List("?after=0001-01-01T00:00:00Z&before=9999-12-31T23:59:59.9Z").GetCount(), 4);
}

TEST_F(SimListTest, BadQueriesNameTheParameter) {
  // One CID eleven times over. The last check of this test cuts the text at its final comma to get
  // the ten that are accepted.
  std::string cids11 = "?cid=";
  for (int i = 0; i < 11; ++i) cids11 += std::string(i ? "," : "") + kCid1;
  // Values that are nearly right are refused, not repaired: a repeated limit, a trailing comma in
  // the status list, a status with a capital letter, a date without a time. `param` is again the
  // start of the details.
  struct Case {
    std::string query;
    std::string param;
  } cases[] = {
      {"?limit=0", "limit"},
      {"?limit=1001", "limit"},
      {"?limit=-1", "limit"},
      {"?limit=ten", "limit"},
      {"?limit=", "limit"},
      {"?limit=5&limit=6", "limit"},
      {"?match=fuzzy", "match"},
      {"?status=done", "status"},
      {"?status=pinned,", "status"},
      {"?status=Pinned", "status"},
      {cids11, "cid"},
      {"?cid=nocid", "cid"},
      {"?name=" + std::string(256, 'n'), "name"},
      {"?before=yesterday", "before"},
      {"?after=2024-01-01", "after"},
      {"?meta=notjson", "meta"},
      {"?meta=%7B%22a%22%3A1%7D", "meta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ExpectFailure(http_.Get("/pins" + c.query), 400, "BAD_REQUEST", c.param);
  }
  // The smallest and largest limits that pass, next to the 0 and 1001 refused above.
  EXPECT_EQ(http_.List("?limit=1").GetResults()->size(), 1u);
  EXPECT_EQ(http_.List("?limit=1000").GetResults()->size(), 4u);
  // The same CID ten times still finds the two pinned pins that have it, "Alpha" and "beta", once
  // each.
  EXPECT_EQ(http_.List(cids11.substr(0, cids11.rfind(','))).GetCount(), 2);  // ten are fine
}

// A service that bends the listing rules on purpose, one way at a time,
// over the pins of AddListPins.
TEST(SimTest, DeviationsBendListingsAsAsked) {
  // The default listing of the pins, and so the result wherever the ignored filter was the only
  // one in the query.
  const std::vector<std::string> pinned = {"", "beta", "alphabet", "Alpha"};
  const std::string meta_b = "?meta=%7B%22app%22%3A%22b%22%7D";
  const std::string meta_a = "?meta=%7B%22app%22%3A%22a%22%7D";
  // `count` is kept apart from `names` because they part ways: --page-cap 3 shortens the page but
  // leaves the count at 4, and only --count-page brings it down to 3. The order is applied before
  // the limit, so "oldest" with limit=2 starts at "Alpha". Ignoring "match" falls back to an exact
  // comparison, and no pin is called "alpha" in small letters, hence the empty result.
  struct Case {
    std::vector<std::string> flags;
    std::string query;
    std::vector<std::string> names;
    int count;
  } cases[] = {
      {{}, "?limit=2", {"", "beta"}, 4},
      {{"--count-page"}, "?limit=2", {"", "beta"}, 2},
      {{"--count-page"}, "?name=Alpha", {"Alpha"}, 1},
      {{"--page-cap", "3"}, "?limit=1000", {"", "beta", "alphabet"}, 4},
      {{"--page-cap", "3"}, "?limit=2", {"", "beta"}, 4},
      {{"--page-cap", "3", "--count-page"}, "?limit=1000", {"", "beta", "alphabet"}, 3},
      {{"--order", "newest"}, "?limit=2", {"", "beta"}, 4},
      {{"--order", "oldest"}, "?limit=2", {"Alpha", "alphabet"}, 4},
      {{"--order", "oldest"},
       "?status=pinned,failed&limit=1000",
       {"Alpha", "alphabet", "beta", "ALPHA", ""},
       5},
      {{"--order", "oldest"}, "?limit=1&cid=" + std::string(kCid2), {"alphabet"}, 2},
      // An ignored filter is not read at all, not even checked.
      {{"--ignore-filter", "status"}, "?status=failed", pinned, 4},
      {{"--ignore-filter", "cid"}, "?cid=" + std::string(kCid1), pinned, 4},
      {{"--ignore-filter", "name"}, "?name=beta", pinned, 4},
      {{"--ignore-filter", "match"}, "?name=alpha&match=iexact&status=pinned,failed", {}, 0},
      {{"--ignore-filter", "before"}, "?before=2000-01-01T00:00:00Z", pinned, 4},
      {{"--ignore-filter", "before"}, "?before=yesterday", pinned, 4},
      {{"--ignore-filter", "after"}, "?after=9999-01-01T00:00:00Z", pinned, 4},
      {{"--ignore-filter", "meta"}, meta_b, pinned, 4},
      {{"--ignore-filter", "name"}, "?name=beta&cid=" + std::string(kCid1), {"beta", "Alpha"}, 2},
      {{"--ignore-filter", "name", "--ignore-filter", "cid"},
       "?name=beta&cid=" + std::string(kCid1),
       pinned,
       4},
      {{"--ignore-filter", "name,cid"}, "?name=beta&cid=" + std::string(kCid1), pinned, 4},
      {{"--drop-names"}, "", {"", "", "", ""}, 4},
      {{"--drop-names"}, "?name=beta", {}, 0},
      {{"--drop-names"}, meta_a, {"", ""}, 2},
      {{"--drop-meta"}, meta_a, {}, 0},
      {{"--drop-meta"}, "?name=beta", {"beta"}, 1},
  };
  for (const Case& c : cases) {
    // Names the flags and the query in the failure output, as the same query appears under several
    // sets of flags.
    std::string what;
    for (const std::string& f : c.flags) what += f + " ";
    SCOPED_TRACE(what + c.query);
    // The options AddListPins counts on come first, then the flags of the case. A new service for
    // each case keeps one deviation from reaching the next.
    std::vector<std::string> args = {"--token", kToken, "--pin-delay", "0", "--fail-cid", kCidV0};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SimProcess sim(args);
    // Stops here when a flag was refused at the start; otherwise the adds would fail one after the
    // other and hide the reason.
    ASSERT_TRUE(sim.running());
    Http http(sim);
    AddListPins(http);
    openapi::PinResults page = http.List(c.query);
    EXPECT_EQ(Names(page), c.names);
    EXPECT_EQ(page.GetCount(), c.count);
  }
}

// Each listing is any of the matches in any order, with the count of all.
TEST(SimTest, RandomOrderDrawsAnyMatchesInAnyOrder) {
  SimProcess sim({"--token", kToken, "--pin-delay", "0", "--fail-cid", kCidV0, "--order", "random",
                  "--seed", "7"});
  Http http(sim);
  AddListPins(http);
  // Not compared with the draws below, which may come in any order.
  std::vector<std::string> newest = {"", "beta", "alphabet", "Alpha"};
  std::set<std::vector<std::string>> orders;
  std::set<std::string> firsts;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> all = Names(http.List("?limit=1000"));
    // Sorting a copy takes the order out of the comparison, so a pin missing or listed twice still
    // shows. Capitals sort before small letters, which puts "Alpha" ahead of "alphabet".
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"", "Alpha", "alphabet", "beta"}));
    orders.insert(all);
    openapi::PinResults two = http.List("?limit=2");
    EXPECT_EQ(two.GetCount(), 4);
    // ASSERT, because the line after it reads the first element.
    ASSERT_EQ(Names(two).size(), 2u);
    firsts.insert(Names(two)[0]);
  }
  // Four pins have 24 orders, so twenty even draws that all agree are out of the question in
  // practice. More than one first name among the short pages shows that the limit is applied after
  // the shuffle, not before it.
  EXPECT_GT(orders.size(), 1u);
  EXPECT_GT(firsts.size(), 1u);
}

// A service that keeps no name or meta: the answers to add and replace,
// status and listings all show none.
TEST(SimTest, DroppedNamesAndMetaAreNeverShown) {
  SimProcess sim({"--token", kToken, "--pin-delay", "0", "--drop-names", "--drop-meta"});
  Http http(sim);
  openapi::PinStatus added = http.Add(PinBody(
      kCid1, "named", ",\"meta\":{\"app\":\"a\"},\"origins\":[\"/ip4/10.0.0.1/tcp/4001\"]"));
  // A POST to an existing id replaces that pin. The answer has a new id, so the GET below must use
  // the one in `now` and not the one in `added`.
  Reply replaced = http.Post("/pins/" + added.GetRequestid(),
                             PinBody(kCid2, "renamed", ",\"meta\":{\"app\":\"b\"}"));
  ASSERT_EQ(replaced.status, 202) << replaced.body;
  openapi::PinStatus now;
  ASSERT_TRUE(now.UnmarshalJSON(replaced.body));
  openapi::PinStatus got;
  ASSERT_TRUE(got.UnmarshalJSON(http.Get("/pins/" + now.GetRequestid()).body));
  openapi::PinResults listed = http.List("");
  // Only the replacement is left to list, and front() below needs at least one entry.
  ASSERT_EQ(listed.GetResults()->size(), 1u);
  const openapi::PinStatus& first = listed.GetResults()->front();
  // The four places a pin is shown: the answers to add and replace, the status by id and the
  // listing. The list names its type because `first` is const and the others are not, so none
  // could be deduced from the mixed pointers.
  for (const openapi::PinStatus* ps :
       std::initializer_list<const openapi::PinStatus*>{&added, &now, &got, &first}) {
    EXPECT_FALSE(ps->GetPin().HasName());
    EXPECT_FALSE(ps->GetPin().HasMeta());
  }
  // What else was sent is kept.
  EXPECT_EQ(added.GetPin().GetOrigins(), openapi::StringList{"/ip4/10.0.0.1/tcp/4001"});
  EXPECT_EQ(got.GetPin().GetCid(), kCid2);
}

// Pins added in a quick burst still have distinct creation times, so paging
// by "before" sees each exactly once.
TEST(SimTest, PagingByBeforeSeesEveryPinOnce) {
  SimProcess sim({"--token", kToken, "--pin-delay", "0"});
  Http http(sim);
  std::set<std::string> added;
  // Collected by request id, since all fifty pins share their CID and name and could not be told
  // apart otherwise.
  for (int i = 0; i < 50; ++i) added.insert(http.Add(PinBody(kCid1, "burst")).GetRequestid());
  std::vector<std::string> seen;
  std::string query = "?limit=7";
  // Fifty pins at seven a page fill seven pages and leave one pin for the eighth; the ninth is
  // empty and ends the loop. The bound of 20 stops the test if an empty page never comes.
  for (int pages = 0; pages < 20; ++pages) {
    openapi::PinResults page = http.List(query);
    if (!page.GetResults() || page.GetResults()->empty()) break;
    for (const auto& ps : *page.GetResults()) seen.push_back(ps.GetRequestid());
    // "before" leaves out the time it names. If two pins shared a creation time and a page ended
    // between them, the second would be lost here.
    query = "?limit=7&before=" + httplib::detail::encode_query_param(
                                     page.GetResults()->back().GetCreated().FormatRFC3339Nano());
  }
  // The sizes differ if a pin is listed twice, which the comparison of sets below cannot see. That
  // one finds a pin that was missed.
  EXPECT_EQ(seen.size(), added.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), added);
}

TEST(SimTest, ReplaceDeleteAndNotFound) {
  SimProcess sim({"--token", kToken, "--pin-delay", "0"});
  Http http(sim);
  std::string old_id = http.Add(PinBody(kCid1, "old")).GetRequestid();

  Reply replaced = http.Post("/pins/" + old_id, PinBody(kCid2, "new"));
  EXPECT_EQ(replaced.status, 202);
  openapi::PinStatus ps;
  ASSERT_TRUE(ps.UnmarshalJSON(replaced.body));
  EXPECT_NE(ps.GetRequestid(), old_id);
  EXPECT_EQ(ps.GetPin().GetName(), "new");
  // The old id is gone at once: it can be neither read nor replaced again, and the listing has
  // only the new pin.
  ExpectFailure(http.Get("/pins/" + old_id), 404, "NOT_FOUND");
  EXPECT_EQ(Names(http.List("")), (std::vector<std::string>{"new"}));
  ExpectFailure(http.Post("/pins/" + old_id, PinBody(kCid2, "again")), 404, "NOT_FOUND");
  // The id exists here, so the body is what is refused. The pin survives the attempt, as the
  // successful delete after it shows.
  ExpectFailure(http.Post("/pins/" + ps.GetRequestid(), "{}"), 400, "BAD_REQUEST", "cid");

  EXPECT_EQ(http.Delete("/pins/" + ps.GetRequestid()).status, 202);
  ExpectFailure(http.Delete("/pins/" + ps.GetRequestid()), 404, "NOT_FOUND");
  ExpectFailure(http.Get("/pins/" + ps.GetRequestid()), 404, "NOT_FOUND");
  EXPECT_EQ(http.List("").GetCount(), 0);
  // An id of the wrong form, one as long as a real id that was never given out, and a path with no
  // endpoint get the same status and reason.
  for (std::string path :
       std::vector<std::string>{"/pins/not-an-id", "/pins/" + std::string(32, 'z'), "/nowhere"}) {
    ExpectFailure(http.Get(path), 404, "NOT_FOUND");
  }
}

// The path is split where a "/" stands as sent, then each segment is
// unescaped: an escaped "/" belongs to the request id it is in.
TEST(SimTest, RoutesOnThePathAsSent) {
  SimProcess sim({"--token", kToken, "--pin-delay", "0"});
  Http http(sim);
  const std::string id = http.Add(PinBody(kCid1, "x")).GetRequestid();
  // Writes the first character of the id as a percent escape: an id that starts with "a" (hex 61)
  // would start with "%61". The service has to undo it to find the pin.
  const std::string escaped_first = Sprintf("%%%02x", id[0]) + id.substr(1);
  // `details` shows how the path was read. "a%2Fb" is one segment and is reported unescaped, while
  // "a/b" is two and matches no endpoint, whose message repeats the path as sent. An escape that
  // is not valid hex, "%zz", is kept literally. The details are compared only for the 404 rows.
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string details;
  } cases[] = {
      {"GET", "/pins/a%2Fb", 404, "no pin request \"a/b\""},
      {"DELETE", "/pins/a%2fb%20c", 404, "no pin request \"a/b c\""},
      {"POST", "/pins/%2F", 404, "no pin request \"/\""},
      {"GET", "/pins/%zz", 404, "no pin request \"%zz\""},
      {"GET", "/pins/a/b", 404, "no endpoint GET /pins/a/b"},
      {"GET", "/pins%2Fa", 404, "no endpoint GET /pins%2Fa"},
      {"GET", "/pins/" + escaped_first, 200, ""},
      {"GET", "/p%69ns", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The POST carries a valid pin, so that its answer is about the path and not about the body.
    Reply r = http.Send(c.method, c.path, c.method == "POST" ? PinBody(kCid1, "y") : "");
    if (c.status != 404) {
      EXPECT_EQ(r.status, c.status) << r.body;
      continue;
    }
    ExpectFailure(r, 404, "NOT_FOUND");
    openapi::Failure f;
    ASSERT_TRUE(f.UnmarshalJSON(r.body)) << r.body;
    EXPECT_EQ(f.GetError().GetDetails(), c.details);
  }
}

TEST(SimTest, QuotaAnswersInsufficientFunds) {
  SimProcess sim({"--token", kToken, "--quota", "2"});
  Http http(sim);
  // The id is kept for the replacement further down, which must work although the quota is already
  // used up.
  std::string first = http.Add(PinBody(kCid1, "a")).GetRequestid();
  http.Add(PinBody(kCid1, "b"));
  ExpectFailure(http.Post("/pins", PinBody(kCid1, "c")), 409, "INSUFFICIENT_FUNDS");
  // Replacing keeps the number of pins; deleting makes room.
  Reply replaced = http.Post("/pins/" + first, PinBody(kCid2, "a2"));
  ASSERT_EQ(replaced.status, 202) << replaced.body;
  ExpectFailure(http.Post("/pins", PinBody(kCid1, "c")), 409, "INSUFFICIENT_FUNDS");
  openapi::PinStatus ps;
  // The replacement has a new id, and the delete has to name that one; `first` no longer exists.
  ASSERT_TRUE(ps.UnmarshalJSON(replaced.body));
  EXPECT_EQ(http.Delete("/pins/" + ps.GetRequestid()).status, 202);
  // Add expects a 202, so this call is itself the check that the delete freed a place.
  http.Add(PinBody(kCid1, "c"));
}

TEST(SimTest, TimePrecisionCutsCreationTimes) {
  // `unit_ns` is the precision in nanoseconds. A time cut to "ms" has a fraction such as
  // 123,000,000, which 1,000,000 divides evenly; cut to "s", the fraction must be 0, since it is
  // less than the unit.
  struct Case {
    std::string precision;
    std::int64_t unit_ns;
  } cases[] = {{"s", 1'000'000'000}, {"ms", 1'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.precision);
    SimProcess sim({"--token", kToken, "--time-precision", c.precision});
    Http http(sim);
    for (int i = 0; i < 3; ++i) {
      openapi::PinStatus ps = http.Add(PinBody(kCid1, "t"));
      EXPECT_EQ(ps.GetCreated().Nanosecond() % c.unit_ns, 0) << ps.GetCreated().FormatRFC3339Nano();
      // Cutting to whole seconds alone can put the time almost one second behind the clock, so two
      // seconds leave about one for the request.
      EXPECT_LE(Time::Now() - ps.GetCreated(), std::chrono::seconds(2));
    }
  }
}

TEST(SimTest, FaultInjectionAnswersInternalServerError) {
  SimProcess always({"--token", kToken, "--fail-rate", "1", "--latency", "1"});
  Http h1(always);
  ExpectFailure(h1.Get("/pins"), 500, "INTERNAL_SERVER_ERROR");
  ExpectFailure(h1.Post("/pins", PinBody(kCid1, "x")), 500, "INTERNAL_SERVER_ERROR");

  // With a seed, the same requests fail the same way.
  auto pattern = [] {
    // Each call starts a new service, so the draws begin again from the seed. The same forty
    // requests in the same order must then give the same text.
    SimProcess sim({"--token", kToken, "--fail-rate", "0.5", "--seed", "42"});
    Http http(sim);
    std::string out;
    for (int i = 0; i < 40; ++i) out += http.Get("/pins").status == 500 ? 'x' : '.';
    return out;
  };
  std::string first = pattern();
  EXPECT_EQ(first, pattern());
  // Both outcomes have to occur. A service that failed every request or none would also give two
  // equal patterns.
  EXPECT_NE(first.find('x'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
}

// A burst of three, then one request every two seconds: the fourth is
// refused with the wait until the next, and takes no effect; after that
// wait one passes again. Requests with a wrong key do not count.
TEST(SimTest, RateLimitRefusesPastTheBurstUntilATokenIsBack) {
  SimProcess sim({"--token", kToken, "--pin-delay", "0", "--rate-limit", "0.5,3",
                  "--rate-limit-headers", "both"});
  Http http(sim);
  Http wrong(sim, "wrong-key");
  // Five requests are more than the burst of three. Had they been counted, the first POST below
  // would be answered with 429.
  for (int i = 0; i < 5; ++i) ExpectFailure(wrong.Get("/pins"), 401, "UNAUTHORIZED");

  for (int i = 0; i < 3; ++i) {
    Reply r = http.Post("/pins", PinBody(kCid1, "burst-" + std::to_string(i)));
    ASSERT_EQ(r.status, 202) << i << ": " << r.body;
    // Only the first answer has fixed numbers, as later ones depend on the time gone by. Three
    // tokens at 0.5 a second take 3 / 0.5 = 6 seconds to fill, hence w=6; one is spent, leaving 2,
    // and the next is due in 1 / 0.5 = 2 seconds.
    if (i == 0) {
      EXPECT_EQ(r.Header("RateLimit-Policy"), "\"default\";q=3;w=6");
      EXPECT_EQ(r.Header("RateLimit"), "\"default\";r=2;t=2");
      EXPECT_EQ(r.Header("X-RateLimit-Limit"), "3");
      EXPECT_EQ(r.Header("X-RateLimit-Remaining"), "2");
      EXPECT_EQ(r.Header("X-RateLimit-Reset"), "2");
      EXPECT_EQ(r.Header("Retry-After"), "(none)");
    }
  }
  Reply refused = http.Post("/pins", PinBody(kCid1, "refused"));
  ExpectFailure(refused, 429, "TOO_MANY_REQUESTS");
  const std::string wait = refused.Header("Retry-After");
  // A token takes two seconds to come back, and part of that may have passed during the burst, so
  // the wait in whole seconds is either 1 or 2.
  ASSERT_TRUE(wait == "1" || wait == "2") << wait;
  EXPECT_EQ(refused.Header("X-RateLimit-Remaining"), "0");
  EXPECT_TRUE(refused.Header("RateLimit").starts_with("\"default\";r=0;t="))
      << refused.Header("RateLimit");

  // Waits exactly as long as the service asked. If that were too short, the listing below would be
  // refused in turn.
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(wait)));
  // One request does both checks, because the wait brings back only one token. It names every
  // state and a limit above 4, so the refused pin would show up if it had been stored.
  openapi::PinResults all = http.List("?status=queued,pinning,pinned,failed&limit=10");
  EXPECT_EQ(all.GetCount(), 3);
  EXPECT_EQ(Names(all), (std::vector<std::string>{"burst-2", "burst-1", "burst-0"}));
}

TEST(SimTest, RateLimitHeaderFieldsAreTheOnesAskedFor) {
  // The two flags say which family of header fields must be present. Without --rate-limit-headers
  // there are none.
  struct Case {
    std::vector<std::string> flags;
    bool ietf, x;
  } cases[] = {
      {{}, false, false},
      {{"--rate-limit-headers", "none"}, false, false},
      {{"--rate-limit-headers", "ietf"}, true, false},
      {{"--rate-limit-headers", "x"}, false, true},
  };
  for (const Case& c : cases) {
    // A burst of one makes the second request of each case the refused one.
    std::vector<std::string> args = {"--no-auth", "--rate-limit", "0.5,1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(args.back());
    SimProcess sim(args);
    Http http(sim);
    Reply ok = http.Get("/pins");
    Reply refused = http.Get("/pins");
    // The choice of fields holds for the answer that passes and for the refused one alike.
    for (const Reply* r : {&ok, &refused}) {
      EXPECT_EQ(r->Header("RateLimit") != "(none)", c.ietf);
      EXPECT_EQ(r->Header("RateLimit-Policy") != "(none)", c.ietf);
      EXPECT_EQ(r->Header("X-RateLimit-Remaining") != "(none)", c.x);
    }
    EXPECT_EQ(refused.status, 429);
    // Retry-After comes with the refusal whatever fields were chosen, even none. At 0.5 tokens a
    // second the next one is two seconds away.
    EXPECT_EQ(refused.Header("Retry-After"), "2");
    EXPECT_EQ(ok.status, 200);
  }
}

// varnolt's own transport against the service: what the client layer and the
// demonstration rely on.
std::shared_ptr<openapi::APIClient> ClientFor(const SimProcess& sim, const std::string& token) {
  auto cfg = openapi::NewConfiguration();
  // Replaces the list of servers with the one under test, so the client has nowhere else to send
  // its requests.
  cfg->Servers = {openapi::ServerConfiguration{sim.url(), "varnolt-sim", {}}};
  // The token travels as a default header of the configuration, so a test that needs another token
  // makes another client.
  cfg->AddDefaultHeader("Authorization", "Bearer " + token);
  return openapi::NewAPIClient(cfg);
}

// The service's Failure as the transport decoded it.
std::string ReasonOf(const std::optional<Error>& err) {
  // The two texts returned in place of a reason make a failed comparison say what went wrong: that
  // there was no error, or that the error carried no decoded body.
  if (!err) return "no error";
  const auto* generic = err->As<openapi::GenericOpenAPIError>();
  if (!generic || !generic->Model()) return "no model: " + err->Text();
  return generic->Model()->GetError().GetReason();
}

TEST(SimTransportTest, TheFourOperationsThroughExecute) {
  SimProcess sim({"--token", kToken, "--pin-delay", "0"});
  auto client = ClientFor(sim, kToken);
  const auto& pins = *client->PinsApi;
  Context ctx = Background();

  openapi::Pin pin(kCid2);
  pin.SetName("p2p");
  pin.SetMeta({{"app", "demo"}, {"env", "test"}});
  // Each call in the chain only fills in the request; Execute sends it.
  auto added = pins.PinsPost(ctx).Pin(pin).Execute();
  // The streamed message is evaluated only when the check fails, so reading the error there is
  // fine although it is absent on success.
  ASSERT_FALSE(added.error) << added.error->Text();
  EXPECT_EQ(added.response->StatusCode, 202);
  EXPECT_EQ(added.value.GetStatus(), "pinned");  // no delay
  EXPECT_EQ(added.value.GetPin(), pin);
  const std::string id = added.value.GetRequestid();

  // Added second, so it is the newer pin. It therefore comes first in the listings, is the one
  // left by Limit(1), and is the only one after the creation time of "p2p".
  auto other = openapi::Pin(kCid1);
  other.SetName("other");
  ASSERT_FALSE(pins.PinsPost(ctx).Pin(other).Execute().error);

  auto got = pins.PinsRequestidGet(ctx, id).Execute();
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.value.GetStatus(), "pinned");

  // The requests are built here and sent in the loop. Nothing is "queued", as the delay is 0, and
  // nothing comes before "p2p", as it is the oldest and the bound leaves out its own time.
  struct Case {
    std::string what;
    openapi::apiPinsGetRequest request;
    std::vector<std::string> names;
  } cases[] = {
      {"all", pins.PinsGet(ctx), {"other", "p2p"}},
      {"cid", pins.PinsGet(ctx).Cid({kCid2}), {"p2p"}},
      {"name", pins.PinsGet(ctx).Name("other"), {"other"}},
      {"meta", pins.PinsGet(ctx).Meta({{"env", "test"}}), {"p2p"}},
      {"status", pins.PinsGet(ctx).Status({openapi::Status("queued")}), {}},
      {"before", pins.PinsGet(ctx).Before(added.value.GetCreated()), {}},
      {"after", pins.PinsGet(ctx).After(added.value.GetCreated()), {"other"}},
      {"limit", pins.PinsGet(ctx).Limit(1), {"other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listed = c.request.Execute();
    ASSERT_FALSE(listed.error) << listed.error->Text();
    EXPECT_EQ(Names(listed.value), c.names);
  }

  auto deleted = pins.PinsRequestidDelete(ctx, id).Execute();
  ASSERT_FALSE(deleted.error) << deleted.error->Text();
  EXPECT_EQ(deleted.response->StatusCode, 202);
  auto gone = pins.PinsRequestidGet(ctx, id).Execute();
  ASSERT_TRUE(gone.error);
  // The text of the error is just the HTTP status line; the service's own reason has to be taken
  // from the decoded model.
  EXPECT_EQ(gone.error->Text(), "404 Not Found");
  EXPECT_EQ(ReasonOf(gone.error), "NOT_FOUND");
}

TEST(SimTransportTest, ErrorsArriveAsDecodedFailures) {
  // A quota of one lets a single add fill the service, so the refused "nocid" must not use up the
  // place before the valid add.
  SimProcess sim({"--token", kToken, "--quota", "1"});
  auto client = ClientFor(sim, kToken);
  const auto& pins = *client->PinsApi;
  Context ctx = Background();
  // The refusal shows that a limit of 0 really is sent, and not dropped as if it had never been
  // set.
  EXPECT_EQ(ReasonOf(pins.PinsGet(ctx).Limit(0).Execute().error), "BAD_REQUEST");
  EXPECT_EQ(ReasonOf(pins.PinsPost(ctx).Pin(openapi::Pin("nocid")).Execute().error), "BAD_REQUEST");
  ASSERT_FALSE(pins.PinsPost(ctx).Pin(openapi::Pin(kCid1)).Execute().error);
  EXPECT_EQ(ReasonOf(pins.PinsPost(ctx).Pin(openapi::Pin(kCid1)).Execute().error),
            "INSUFFICIENT_FUNDS");
  // The client has to escape the id. A bare "/" would split it into two segments, and the service
  // would report a missing endpoint instead of the pin named in the details below.
  auto slashed = pins.PinsRequestidDelete(ctx, "a/b c").Execute().error;
  EXPECT_EQ(ReasonOf(slashed), "NOT_FOUND");
  // Must come before the next line, which reads through the optional error.
  ASSERT_TRUE(slashed);
  const auto* failure = slashed->As<openapi::GenericOpenAPIError>();
  ASSERT_TRUE(failure && failure->Model());
  EXPECT_EQ(failure->Model()->GetError().GetDetails(), "no pin request \"a/b c\"");
  auto wrong = ClientFor(sim, "wrong");
  EXPECT_EQ(ReasonOf(wrong->PinsApi->PinsGet(ctx).Execute().error), "UNAUTHORIZED");
}

}  // namespace
}  // namespace varnolt
