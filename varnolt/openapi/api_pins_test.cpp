/*
 * Runs the pins request builders against a local HTTP server and checks both directions of each
 * exchange: the method, target, headers and body that go out, and the value, response and error
 * that come back. A test sets the next reply with Answer, carries a builder through to Execute,
 * then reads the newest entry of the server's recorded requests. That entry belongs to the call
 * just made because the tests send one request at a time. The fixture and the client share one
 * Configuration, and several tests change it after the client exists, relying on the next request
 * to see the change.
 */
#include "varnolt/openapi/api_pins.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "tests/support/http_server.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/openapi/client.hpp"

namespace varnolt::openapi {
namespace {

using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;

// Serves both as a whole reply and as an element of a list reply, so it must stay a complete JSON
// object. The tests look for its id r1, its status pinned and its cid bafy.
constexpr char kPinStatus[] =
    R"({"requestid":"r1","status":"pinned","created":"2026-01-02T03:04:05.5Z",)"
    R"("pin":{"cid":"bafy"},"delegates":[]})";
constexpr char kFailure[] = R"({"error":{"reason":"NOT_FOUND","details":"no such pin"}})";

// The tests fill this by position, so the order status, type, body must stay.
struct Canned {
  int status = 200;
  std::string type = "application/json";
  std::string body;
};

// A pinning service stand-in that answers every request with the canned
// reply of the moment.
class PinsApiTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so mu and canned exist before the server
  // whose handler reads them, and they outlive it on destruction. Keep them declared above server.
  PinsApiTest()
      : server([this](const httplib::Request&, httplib::Response& res) {
          Canned c = Reply();
          res.status = c.status;
          // With both type and body empty the reply gets no content at all. An empty body with a
          // type still sends that type, which the reply cases below tell apart.
          if (!c.body.empty() || !c.type.empty()) res.set_content(c.body, c.type.c_str());
        }),
        cfg(NewConfiguration()) {
    cfg->UserAgent = "varnolt";
    cfg->AddDefaultHeader("Authorization", "Bearer secret");
    cfg->Servers = ServerConfigurations{
        ServerConfiguration{.URL = server.URL(), .Description = "", .Variables = {}}};
    client = NewAPIClient(cfg);
  }

  // The lock lets a test swap the reply while the server may be handling a request on another
  // thread.
  void Answer(Canned c) {
    std::lock_guard guard(mu);
    canned = std::move(c);
  }
  // Returns a copy, so the lock is released before the handler writes the reply out.
  Canned Reply() {
    std::lock_guard guard(mu);
    return canned;
  }

  std::mutex mu;
  Canned canned;
  HttpServer server;
  std::shared_ptr<Configuration> cfg;
  std::shared_ptr<APIClient> client;
};

TEST_F(PinsApiTest, ListQueryEncodings) {
  Answer({200, "application/json", R"({"count":0,"results":[]})"});
  const Context ctx;
  // The last argument is in nanoseconds: 900'000'000 is 0.9 s, which the target below shows as .9
  // without trailing zeros.
  const Time ten = Time::Date(2026, 1, 2, 10, 0, 0, 900'000'000);
  struct Case {
    apiPinsGetRequest request;
    std::string target;
  };
  // Being a named const object, list takes the const& setters, which return a changed copy. Each
  // case therefore starts without filters, and the Limit of one case does not leak into the next.
  const auto list = client->PinsApi->PinsGet(ctx);
  const Case cases[] = {
      {list, "/pins"},
      {list.Status({Status("queued"), Status("pinning")}), "/pins?status=queued%2Cpinning"},
      {list.Cid({"a", "b"}).Limit(10), "/pins?cid=a%2Cb&limit=10"},
      {list.Name("my pin"), "/pins?name=my+pin"},
      // The cursor keeps its fraction of a second; a whole second has none.
      {list.Before(ten), "/pins?before=2026-01-02T10%3A00%3A00.9Z"},
      {list.After(Time::Date(2026, 1, 2, 10)), "/pins?after=2026-01-02T10%3A00%3A00Z"},
      // The meta filter is the JSON text of the map.
      {list.Meta({{"b", "2"}, {"app", "1"}}),
       "/pins?meta=%7B%22app%22%3A%221%22%2C%22b%22%3A%222%22%7D"},
  };
  for (const auto& c : cases) {
    auto res = c.request.Execute();
    // The streamed text is evaluated only when the assertion fails, so an absent error is never
    // dereferenced here.
    ASSERT_FALSE(res.error) << res.error->Text();
    ASSERT_TRUE(res.response);
    EXPECT_EQ(res.response->StatusCode, 200);
    EXPECT_EQ(res.value.GetCount(), 0);
    auto seen = server.Requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.Header("Accept"), "application/json");
    EXPECT_EQ(seen.Header("User-Agent"), "varnolt");
    EXPECT_EQ(seen.Header("Authorization"), "Bearer secret");
    // A GET has no body, so it must not announce a type for one.
    EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
    EXPECT_EQ(seen.body, "");
  }
}

TEST_F(PinsApiTest, RequestIdIsOnePathSegment) {
  Answer({200, "application/json", kPinStatus});
  auto got = client->PinsApi->PinsRequestidGet(Context(), "a/b c?;").Execute();
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.value.GetRequestid(), "r1");
  EXPECT_EQ(got.value.GetStatus(), "pinned");
  // The slash, question mark and semicolon must be escaped, or the id would split the path or
  // start a query. A space becomes %20 here, while in the query of the list request it becomes a
  // plus sign.
  EXPECT_EQ(server.Requests().back().target, "/pins/a%2Fb%20c%3F%3B");

  // A delete expects no record, so a body of another type below 300 is not an error.
  Answer({202, "text/plain", "accepted, whatever this is"});
  auto deleted = client->PinsApi->PinsRequestidDelete(Context(), "a/b c").Execute();
  EXPECT_FALSE(deleted.error);
  ASSERT_TRUE(deleted.response);
  EXPECT_EQ(deleted.response->StatusCode, 202);
  EXPECT_EQ(server.Requests().back().method, "DELETE");
  EXPECT_EQ(server.Requests().back().target, "/pins/a%2Fb%20c");

  // Every placeholder of the URL text takes the id, one in a base URL
  // that no server variable fills as well.
  cfg->Servers[0].URL = server.URL() + "/{requestid}";
  Answer({200, "application/json", kPinStatus});
  for (const char* id : {"plain", "a/b"}) {
    got = client->PinsApi->PinsRequestidGet(Context(), id).Execute();
    ASSERT_FALSE(got.error) << got.error->Text();
    const std::string escaped = PathEscape(id);
    // For a/b the expected target is /a%2Fb/pins/a%2Fb: the placeholder in the base URL gets the
    // same escaped text as the one in the path.
    EXPECT_EQ(server.Requests().back().target, "/" + escaped + "/pins/" + escaped);
  }
}

TEST_F(PinsApiTest, AddSendsThePinAsJson) {
  Answer({202, "application/json", kPinStatus});
  Pin pin("bafy");
  pin.SetName("<b>");
  auto added = client->PinsApi->PinsPost(Context()).Pin(pin).Execute();
  ASSERT_FALSE(added.error) << added.error->Text();
  EXPECT_EQ(added.value.GetPin().GetCid(), "bafy");
  auto seen = server.Requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/pins");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, "{\"cid\":\"bafy\",\"name\":\"\\u003cb\\u003e\"}\n");
}

TEST_F(PinsApiTest, FailuresBeforeSendingSendNothing) {
  // Pin is never called, so Execute fails with a plain error that carries no body or model.
  auto added = client->PinsApi->PinsPost(Context()).Execute();
  ASSERT_TRUE(added.error);
  EXPECT_EQ(added.error->Text(), "pin is required and must be specified");
  EXPECT_EQ(added.error->As<GenericOpenAPIError>(), nullptr);
  EXPECT_FALSE(added.response);

  // With no servers, index 0 has nothing to select. Unlike the missing pin, this failure is a
  // GenericOpenAPIError, with an empty body and no model.
  cfg->Servers.clear();
  auto got = client->PinsApi->PinsRequestidGet(Context(), "x").Execute();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "Index 0 out of range -1");
  const auto* api = got.error->As<GenericOpenAPIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Body(), "");
  EXPECT_FALSE(api->Model());
  EXPECT_FALSE(got.response);
  // The server URL is resolved before the pin is looked at.
  EXPECT_EQ(client->PinsApi->PinsPost(Context()).Execute().error->Text(),
            "Index 0 out of range -1");
  // Covers all three calls above, since the server records every request of the test.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(PinsApiTest, RepliesAndTheirErrors) {
  // An empty error text means success only where generic is false. Where generic is true, as for
  // 600 and 601, the expected text is the status the response itself reports.
  struct Case {
    Canned reply;
    std::string error;  // empty: no error
    bool generic;       // a GenericOpenAPIError with the body
    bool model;
  };
  // The pairs mark the borders. An empty 200 succeeds, while a 200 with a status outside the
  // accepted spellings fails with a generic error. A 404 without type or body still has a model,
  // but an HTML one has none. Code 600 still decodes the model and 601 does not, nor does 304.
  const Case cases[] = {
      {{200, "application/json; charset=utf-8", kPinStatus}, "", false, false},
      {{200, "application/json", ""}, "", false, false},
      {{200, "application/json", R"({"requestid":"r","status":"Pinned"})"},
       "Pinned is not a valid Status",
       true,
       false},
      {{200, "text/html", "<html></html>"}, "undefined response type", true, false},
      {{404, "application/json", kFailure}, "404 Not Found", true, true},
      {{404, "text/html", "<html>not here</html>"}, "undefined response type", true, false},
      {{404, "", ""}, "404 Not Found", true, true},
      {{500, "application/problem+json", kFailure}, "undefined response type", true, false},
      {{600, "application/json", kFailure}, "", true, true},
      {{601, "application/json", kFailure}, "", true, false},
      {{304, "", ""}, "304 Not Modified", true, false},
  };
  for (const auto& c : cases) {
    Answer(c.reply);
    auto got = client->PinsApi->PinsRequestidGet(Context(), "r").Execute();
    const std::string label = std::to_string(c.reply.status) + " " + c.reply.type;
    ASSERT_TRUE(got.response) << label;
    EXPECT_EQ(got.response->StatusCode, c.reply.status) << label;
    if (c.error.empty() && !c.generic) {
      EXPECT_FALSE(got.error) << label << ": " << got.error->Text();
      continue;
    }
    ASSERT_TRUE(got.error) << label;
    // Codes without a standard phrase carry whatever the server sent.
    const std::string text = c.error.empty() ? got.response->Status : c.error;
    EXPECT_EQ(got.error->Text(), text) << label;
    const auto* api = got.error->As<GenericOpenAPIError>();
    // Must be an ASSERT, because the next lines dereference api.
    ASSERT_EQ(api != nullptr, c.generic) << label;
    EXPECT_EQ(api->Body(), c.reply.status == 304 ? "" : c.reply.body) << label;
    EXPECT_EQ(api->Model().has_value(), c.model) << label;
    // Limited to 300 and above because a reply below 300 that fails to decode may leave the value
    // partly filled.
    if (c.reply.status >= 300) {
      EXPECT_EQ(got.value, PinStatus()) << label;
    }
  }

  Answer({404, "application/json", kFailure});
  auto got = client->PinsApi->PinsRequestidGet(Context(), "r").Execute();
  // The model is reached through the error in got, so it is checked before got is assigned again.
  const auto& failure = got.error->As<GenericOpenAPIError>()->Model();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetError().GetReason(), "NOT_FOUND");
  EXPECT_EQ(failure->GetError().GetDetails(), "no such pin");

  Answer({404, "", ""});
  got = client->PinsApi->PinsRequestidGet(Context(), "r").Execute();
  // The empty 404 gives a model that is present but blank: the reason is an empty string and the
  // details count as unset.
  const auto& empty = got.error->As<GenericOpenAPIError>()->Model();
  EXPECT_EQ(empty->GetError().GetReason(), "");
  EXPECT_FALSE(empty->GetError().HasDetails());
}

TEST_F(PinsApiTest, ListAndDeleteReplies) {
  Answer({200, "application/json", ""});
  auto page = client->PinsApi->PinsGet(Context()).Execute();
  ASSERT_FALSE(page.error);
  EXPECT_EQ(page.value.GetCount(), 0);
  // An empty body leaves the results absent, not an empty list.
  EXPECT_FALSE(page.value.GetResults());

  // The count says 2 while the list holds one entry: the count is taken from the reply and not
  // worked out from the size of the page.
  Answer({200, "application/json", std::string(R"({"count":2,"results":[)") + kPinStatus + "]}"});
  page = client->PinsApi->PinsGet(Context()).Execute();
  ASSERT_FALSE(page.error) << page.error->Text();
  EXPECT_EQ(page.value.GetCount(), 2);
  ASSERT_TRUE(page.value.GetResults());
  EXPECT_EQ(page.value.GetResults()->size(), 1u);

  Answer({404, "application/json", kFailure});
  auto deleted = client->PinsApi->PinsRequestidDelete(Context(), "r").Execute();
  ASSERT_TRUE(deleted.error);
  EXPECT_EQ(deleted.error->Text(), "404 Not Found");
  // Although a delete returns no record on success, its failure body is still decoded into the
  // model.
  EXPECT_TRUE(deleted.error->As<GenericOpenAPIError>()->Model());
}

TEST_F(PinsApiTest, ExchangeFailuresPassThrough) {
  const int port = testing::ClosedPort();
  cfg->Servers[0].URL = "http://127.0.0.1:" + std::to_string(port);
  auto got = client->PinsApi->PinsRequestidGet(Context(), "r").Execute();
  ASSERT_TRUE(got.error);
  EXPECT_FALSE(got.response);
  EXPECT_EQ(got.error->As<GenericOpenAPIError>(), nullptr);
  // Only the start of the text is compared, since the reason after the colon depends on the
  // system.
  EXPECT_THAT(got.error->Text(),
              HasSubstr("GET \"http://127.0.0.1:" + std::to_string(port) + "/pins/r\": "));

  // An empty server URL fails in the transport too.
  cfg->Servers[0].URL = "";
  // Without a server URL the request URL is just /pins/r, which has no scheme, hence the empty
  // quotes at the end of the message.
  got = client->PinsApi->PinsRequestidGet(Context(), "r").Execute();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "GET \"/pins/r\": unsupported protocol scheme \"\"");
}

TEST_F(PinsApiTest, DebugDumpsMaskAuthorization) {
  cfg->Debug = true;
  Answer({200, "application/json", kPinStatus});
  ::testing::internal::CaptureStderr();
  auto got = client->PinsApi->PinsRequestidGet(Context(), "r1").Execute();
  // Capturing ends before the first assertion, so a failed one cannot leave stderr redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.error) << got.error->Text();
  // The caller still gets the body.
  EXPECT_EQ(got.value.GetRequestid(), "r1");
  // The leading newline is the one that ends the entry's date and time, so the dump starts on a
  // line of its own.
  EXPECT_THAT(log, HasSubstr("\nGET /pins/r1 HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("\r\nUser-Agent: varnolt\r\n"));
  // The scheme word stays readable and only the credential after it is replaced.
  EXPECT_THAT(log, HasSubstr("\r\nAuthorization: Bearer ********\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
  EXPECT_THAT(log, HasSubstr("\nHTTP/1.1 200 OK\r\n"));
  // The blank line closes the headers, so this pins the body right after them, followed by one
  // newline.
  EXPECT_THAT(log, HasSubstr(std::string("\r\n\r\n") + kPinStatus + "\n"));
  // Each entry begins with the date and time.
  EXPECT_THAT(
      log, ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \n"));
}

}  // namespace
}  // namespace varnolt::openapi
