/*
 * Checks the views over the pinning service's records, mostly by comparing whole texts, so that a
 * changed space or key order fails a test. Records are built as openapi values with MakePin and
 * MakeStatus, altered through setters, wrapped in pinObject or pinStatusObject, and read back
 * through the getters, String, MarshalJSON, WireJSON and WireFaults. The parameterised suites run
 * one body over a table of edits and expected texts. The DelegatesTest fixture sends the log to a
 * file, so its tests can count the messages that bad delegates cause. Wrapping a view in
 * testing::OpaqueView makes the wire functions work from the interface alone.
 */
#include "varnolt/model.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/cids.hpp"
#include "tests/support/views.hpp"
#include "varnolt/internal/model.hpp"
#include "varnolt/log/log.hpp"
#include "varnolt/log/setup.hpp"
#include "varnolt/multiformats/multibase.hpp"

namespace varnolt {
namespace {

constexpr std::string_view kCid = testing::kCidV1;

// The name is set even when it is empty, so MakePin("") gives a pin with a present but empty name,
// unlike a pin built from its CID alone.
openapi::Pin MakePin(std::string name) {
  openapi::Pin pin{std::string(kCid)};
  pin.SetName(std::move(name));
  return pin;
}

// Delegates and info stay unset, so a test that needs them adds them itself. The half second in
// the created time, 500'000'000 nanoseconds, shows up as ".5" in both the display text and the
// wire text.
openapi::PinStatus MakeStatus(openapi::Pin pin, std::string requestid = "rid-1") {
  openapi::PinStatus ps;
  ps.SetRequestid(std::move(requestid));
  ps.SetStatus(openapi::Status("queued"));
  ps.SetCreated(Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000));
  ps.SetPin(std::move(pin));
  return ps;
}

struct StatusCase {
  std::string text;
  std::string shown;
};

class StatusString : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusString, ShowsOnlyTheFourKnownWords) {
  EXPECT_EQ(Status(GetParam().text).String(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Words, StatusString,
                         ::testing::Values(StatusCase{"queued", "queued"},
                                           StatusCase{"pinning", "pinning"},
                                           StatusCase{"pinned", "pinned"},
                                           StatusCase{"failed", "failed"}, StatusCase{"Pinned", ""},
                                           StatusCase{"QUEUED", ""}, StatusCase{"done", ""},
                                           StatusCase{"", ""}),
                         [](const auto& info) {
                           // googletest does not accept an empty test name, so the case with the
                           // empty text needs a word of its own.
                           return info.param.text.empty() ? std::string("Empty") : info.param.text;
                         });

TEST(PinView, NameOnlyPinHasTheFormattedJSONAndSixLines) {
  pinObject pin(MakePin("p2p"));
  EXPECT_EQ(*pin.MarshalJSON(), std::string(R"({ "Cid" : ")") + std::string(kCid) +
                                    R"(", "Name" : "p2p", "Origins" : [], "Meta" : {} })");
  EXPECT_EQ(pin.String(), std::string("{\n\t\"Cid\": \"") + std::string(kCid) +
                              "\",\n\t\"Name\": \"p2p\",\n\t\"Origins\": [],\n\t\"Meta\": {}\n}");
  EXPECT_EQ(pin.GetName(), "p2p");
  EXPECT_EQ(pin.GetCid().String(), kCid);
  // Absence is visible only through the getters: the texts above print a missing map as {} and a
  // missing list as [].
  EXPECT_FALSE(pin.GetMeta().has_value());
  EXPECT_FALSE(pin.GetOrigins().has_value());
}

// One edit to a pin that starts with nothing but a CID, with both texts expected from it. The tail
// begins with the quote that closes the CID, and an empty `string` means that the marshalled text
// is not valid JSON.
struct PinTextCase {
  std::string label;
  std::function<void(openapi::Pin&)> edit;
  std::string marshal_tail;  // the text after the CID
  std::string string;        // the indented text, with @ for the CID
};

class PinText : public ::testing::TestWithParam<PinTextCase> {};

TEST_P(PinText, Forms) {
  openapi::Pin wire{std::string(kCid)};
  GetParam().edit(wire);
  pinObject pin(wire);
  EXPECT_EQ(*pin.MarshalJSON(),
            std::string(R"({ "Cid" : ")") + std::string(kCid) + GetParam().marshal_tail);
  std::string want = GetParam().string;
  // The cases that expect no indented text have no @ to replace, hence the check before replacing.
  if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, kCid);
  EXPECT_EQ(pin.String(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinText,
    ::testing::Values(
        PinTextCase{
            "EmptyMetaAndNoOrigins", [](openapi::Pin& p) { p.SetMeta({}); },
            R"(", "Name" : "", "Origins" : [], "Meta" : {} })",
            "{\n\t\"Cid\": \"@\",\n\t\"Name\": \"\",\n\t\"Origins\": [],\n\t\"Meta\": {}\n}"},
        PinTextCase{
            "EmptyOriginsLikeAbsent", [](openapi::Pin& p) { p.SetOrigins({}); },
            R"(", "Name" : "", "Origins" : [], "Meta" : {} })",
            "{\n\t\"Cid\": \"@\",\n\t\"Name\": \"\",\n\t\"Origins\": [],\n\t\"Meta\": {}\n}"},
        PinTextCase{
            "MetaSortedOriginsListed",
            [](openapi::Pin& p) {
              // Given as b, a but expected as a, b: StringMap is a std::map, so the keys come out
              // sorted whatever order they were set in.
              p.SetMeta({{"b", "2"}, {"a", "1"}});
              p.SetOrigins({"/ip4/127.0.0.1/tcp/1"});
            },
            R"(", "Name" : "", "Origins" : ["/ip4/127.0.0.1/tcp/1"], "Meta" : {"a":"1","b":"2"} })",
            "{\n\t\"Cid\": \"@\",\n\t\"Name\": \"\",\n\t\"Origins\": [\n\t\t\"/ip4/"
            "127.0.0.1/tcp/1\"\n\t],\n\t\"Meta\": {\n\t\t\"a\": \"1\",\n\t\t\"b\": "
            "\"2\"\n\t}\n}"},
        PinTextCase{"AmpersandEscapedOnlyInString", [](openapi::Pin& p) { p.SetName("a&b<c>"); },
                    R"(", "Name" : "a&b<c>", "Origins" : [], "Meta" : {} })",
                    "{\n\t\"Cid\": \"@\",\n\t\"Name\": \"a\\u0026b\\u003cc\\u003e\",\n\t"
                    "\"Origins\": [],\n\t\"Meta\": {}\n}"},
        PinTextCase{"QuoteInNameGivesNoText", [](openapi::Pin& p) { p.SetName("say \"hi\""); },
                    R"(", "Name" : "say "hi"", "Origins" : [], "Meta" : {} })", ""},
        PinTextCase{"BackslashThatIsNoEscapeGivesNoText",
                    [](openapi::Pin& p) { p.SetName("C:\\dir"); },
                    R"(", "Name" : "C:\dir", "Origins" : [], "Meta" : {} })", ""}),
    [](const auto& info) { return info.param.label; });

TEST(PinView, UnparsableCidIsUndef) {
  pinObject pin(openapi::Pin("not-a-cid"));
  EXPECT_FALSE(pin.GetCid().Defined());
  // The expected text is formatted from cid::Undef itself, so the test ties the output to how an
  // undefined CID prints and not to a fixed spelling.
  EXPECT_EQ(*pin.MarshalJSON(),
            Sprintf(R"({ "Cid" : "%v", "Name" : "", "Origins" : [], "Meta" : {} })", cid::Undef));
}

TEST(PinView, CidIsShownInItsStandardTextForm) {
  // A version-1 CID sent in base58btc is shown in base32.
  auto parsed = cid::Parse(kCid);
  ASSERT_TRUE(parsed.has_value());
  auto b58 = parsed->Encode(*multiformats::multibase::NewEncoder('z'));
  // Guards the test itself: if both encodings were the same text, the comparison below would prove
  // nothing about re-encoding.
  ASSERT_NE(b58, kCid);
  pinObject pin{openapi::Pin(b58)};
  EXPECT_EQ(pin.GetCid().String(), kCid);
}

// The pin is nested as an object, so its lines sit one tab deeper than the same lines in the pin's
// own String.
TEST(PinStatusView, ThirteenLineForm) {
  pinStatusObject ps(MakeStatus(MakePin("p2p")));
  const std::string want =
      std::string("{\n") +                                                            //
      "\t\"Pin\": {\n" +                                                              //
      "\t\t\"Cid\": \"" + std::string(kCid) + "\",\n" + "\t\t\"Name\": \"p2p\",\n" +  //
      "\t\t\"Origins\": [],\n" +                                                      //
      "\t\t\"Meta\": {}\n" +                                                          //
      "\t},\n" +                                                                      //
      "\t\"RequestID\": \"rid-1\",\n" + "\t\"Status\": \"queued\",\n" +
      "\t\"Created\": \"2026-01-02 03:04:05.5 +0000 UTC\",\n" + "\t\"Delegates\": [],\n" +  //
      "\t\"Info\": {}\n" +                                                                  //
      "}";
  EXPECT_EQ(ps.String(), want);
  EXPECT_EQ(ps.GetRequestId(), "rid-1");
  EXPECT_EQ(ps.GetStatus(), StatusQueued);
  EXPECT_EQ(ps.GetCreated(), Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000));
}

TEST(PinStatusView, MarshalJSONIsTheUncheckedFormat) {
  auto wire = MakeStatus(MakePin("p2p"), "r\"1");
  wire.SetInfo({{"z", "1"}, {"a", "&"}});
  pinStatusObject ps(wire);
  // The pin is embedded as its indented String, so the marshalled status contains that text's
  // newlines and tabs.
  const std::string pin_text = pinObject(MakePin("p2p")).String();
  EXPECT_EQ(
      *ps.MarshalJSON(),
      "{\"Pin\" : " + pin_text +
          R"(, "RequestID" : "r"1", "Status" : "queued", "Created" : "2026-01-02 03:04:05.5 +0000 UTC", "Delegates" : [], "Info" : {"a":"\u0026","z":"1"} })");
  // A quote in the request id spoils the JSON, so there is no indented form.
  EXPECT_EQ(ps.String(), "");
}

// Neither value is an error: "done" is not one of the four known words and shows as the empty
// text, and a default Time prints as the first day of year 1. Both leave the JSON valid, so String
// still gives a text.
TEST(PinStatusView, UnknownStatusAndZeroTimeAreShownAsTheirTexts) {
  auto wire = MakeStatus(MakePin("p2p"));
  wire.SetStatus(openapi::Status("done"));
  wire.SetCreated(Time());
  pinStatusObject ps(wire);
  EXPECT_NE(
      ps.String().find("\t\"Status\": \"\",\n\t\"Created\": \"0001-01-01 00:00:00 +0000 UTC\""),
      std::string::npos)
      << ps.String();
}

// The failure passes outwards: the pin's own String is empty, which leaves nothing after "Pin" in
// the outer text, so that is not valid JSON either.
TEST(PinStatusView, QuoteInPinNameGivesNoText) {
  pinStatusObject ps(MakeStatus(MakePin("a\"b")));
  EXPECT_EQ(ps.String(), "");
}

TEST(PinStatusView, GetPinGivesANewEqualViewEachCall) {
  pinStatusObject ps(MakeStatus(MakePin("p2p")));
  auto a = ps.GetPin();
  auto b = ps.GetPin();
  // Both views are still held here, so different addresses prove two objects. Had the first been
  // released, the second could have reused its address.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->String(), b->String());
  EXPECT_EQ(a->GetName(), "p2p");
}

// Captures the client layer's log in a file for one test.
class DelegatesTest : public ::testing::Test {
 protected:
  // The process id in the file name keeps test processes running at the same time apart. Any old
  // file is removed before logging starts, since leftover lines would upset the counts.
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("varnolt-model-test-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path_);
    log::Config cfg;
    cfg.Format = log::PlaintextOutput;
    cfg.Stderr = false;
    cfg.File = path_.string();
    log::SetupLogging(cfg);
  }
  void TearDown() override {
    // The logging setup outlives the fixture, so the default is restored before the file goes;
    // later tests would otherwise keep logging to this path.
    log::SetupLogging(log::Config{});
    std::filesystem::remove(path_);
  }
  // Reads the whole file afresh on each call, so counts add up over a test. A file that was never
  // created reads as the empty text.
  std::string Log() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counting newlines counts messages as long as each message takes one line in the plain text
  // format.
  static int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::filesystem::path path_;
};

TEST_F(DelegatesTest, InvalidTextsAreLoggedAndLeftOut) {
  auto wire = MakeStatus(MakePin("p2p"));
  // The bad text stands between two good ones, so the checks below also show that the order is
  // kept and that reading goes on after a failure.
  wire.SetDelegates({"/ip4/127.0.0.1/tcp/4001", "not-a-multiaddr", "/ip6/::1/tcp/4002"});
  pinStatusObject ps(wire);
  auto delegates = ps.GetDelegates();
  ASSERT_EQ(delegates.size(), 2u);
  EXPECT_EQ(delegates[0]->String(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(delegates[1]->String(), "/ip6/::1/tcp/4002");
  std::string log = Log();
  EXPECT_EQ(Lines(log), 1) << log;
  // Parsing the same text directly gives the expected reason, so the test need not repeat the
  // parser's wording.
  auto parse_error = multiaddr::NewMultiaddr("not-a-multiaddr");
  ASSERT_FALSE(parse_error.has_value());
  EXPECT_NE(log.find("returned delegate is an invalid multiaddr: " + parse_error.error().Text()),
            std::string::npos)
      << log;

  // Parsed afresh on every call, and logged again.
  auto again = ps.GetDelegates();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0]->Equal(*delegates[0]));
  EXPECT_EQ(Lines(Log()), 2);

  // The text form lists the valid ones.
  EXPECT_NE(ps.String().find("\t\"Delegates\": [\n\t\t\"/ip4/127.0.0.1/tcp/4001\",\n\t\t\"/ip6/"
                             "::1/tcp/4002\"\n\t],\n"),
            std::string::npos)
      << ps.String();
}

TEST_F(DelegatesTest, AllInvalidGivesAnEmptyListAndOneMessageEach) {
  auto wire = MakeStatus(MakePin("p2p"));
  // Three different ways to fail: no leading slash, a tcp value that is not a port, and no text at
  // all.
  wire.SetDelegates({"x", "/tcp/notaport", ""});
  pinStatusObject ps(wire);
  EXPECT_TRUE(ps.GetDelegates().empty());
  EXPECT_EQ(Lines(Log()), 3);
}

// An absent list and a present but empty one must behave alike here, though they are different
// records.
TEST_F(DelegatesTest, NoDelegatesLogNothing) {
  pinStatusObject absent(MakeStatus(MakePin("p2p")));
  auto empty_wire = MakeStatus(MakePin("p2p"));
  empty_wire.SetDelegates({});
  pinStatusObject empty(empty_wire);
  EXPECT_TRUE(absent.GetDelegates().empty());
  EXPECT_TRUE(empty.GetDelegates().empty());
  EXPECT_EQ(Log(), "");
}

// A view's wire form is its record as the service sent it: a CID in
// another base, an empty name and a delegate that does not parse are
// written as they came, and nothing is logged; what does not check is
// what WireFaults names.
TEST_F(DelegatesTest, WireJSONIsTheRecordAsReceived) {
  auto b58 = cid::Parse(kCid)->Encode(*multiformats::multibase::NewEncoder('z'));
  openapi::Pin pin{b58};
  pin.SetName("");
  pin.SetMeta({{"app", "cli"}});
  auto wire = MakeStatus(std::move(pin));
  wire.SetDelegates({"/ip4/127.0.0.1/tcp/4001", "not-a-multiaddr"});
  wire.SetInfo({{"region", "eu"}});
  const std::string want = R"({"created":"2026-01-02T03:04:05.5Z",)"
                           R"("delegates":["/ip4/127.0.0.1/tcp/4001","not-a-multiaddr"],)"
                           R"("info":{"region":"eu"},"pin":{"cid":"CID","meta":{"app":"cli"},)"
                           R"("name":""},"requestid":"rid-1","status":"queued"})";
  const pinStatusObject view(wire);
  // The search is case-sensitive, so it finds the placeholder CID and not the key "cid" that comes
  // before it.
  EXPECT_EQ(WireJSON(view), std::string(want).replace(want.find("CID"), 3, b58));
  EXPECT_EQ(WireFaults(view), R"(delegate "not-a-multiaddr" is not a multiaddress)");
  EXPECT_EQ(Log(), "");
}

// One change to a record that otherwise checks, with the wire text and the faults expected from
// it.
struct FaultCase {
  std::string name;
  std::function<void(openapi::PinStatus&)> change;
  std::string json;  // the wire form, "CID" for kCid
  std::string faults;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class WireFaultsOf : public ::testing::TestWithParam<FaultCase> {};

// Whatever does not check is written as it came and named; a status the
// service did not send is left out, not written empty.
TEST_P(WireFaultsOf, ARecordAsReceived) {
  auto wire = MakeStatus(MakePin("n"));
  wire.SetDelegates({"/ip4/127.0.0.1/tcp/4001"});
  // Applied last, so a case can replace the delegate and the other defaults set above.
  GetParam().change(wire);
  const pinStatusObject view(wire);
  std::string want = GetParam().json;
  if (auto at = want.find("CID"); at != std::string::npos) want.replace(at, 3, kCid);
  EXPECT_EQ(WireJSON(view), want);
  EXPECT_EQ(WireFaults(view), GetParam().faults);
  // What is written reads back as the same record.
  openapi::PinStatus again;
  ASSERT_TRUE(again.UnmarshalJSON(WireJSON(view)).has_value()) << WireJSON(view);
  // This holds for a record without a status too: the key is left out when writing, and reading
  // then leaves a status equal to the empty one the case had set.
  EXPECT_EQ(again, wire);
}

// The wire form writes its keys in alphabetical order, so "created" leads all the expected
// records. The trailing comma lets the next key follow directly.
constexpr const char* kHead = R"({"created":"2026-01-02T03:04:05.5Z",)";

INSTANTIATE_TEST_SUITE_P(
    Records, WireFaultsOf,
    ::testing::Values(
        FaultCase{"AllChecks", [](openapi::PinStatus&) {},
                  std::string(kHead) + R"("delegates":["/ip4/127.0.0.1/tcp/4001"],)" +
                      R"("pin":{"cid":"CID","name":"n"},"requestid":"rid-1","status":"queued"})",
                  ""},
        FaultCase{"CidThatDoesNotParse",
                  [](openapi::PinStatus& w) {
                    // SetPin replaces the whole pin, so the name has to be set again to stay in
                    // the expected text.
                    openapi::Pin p("not-a-cid");
                    p.SetName("n");
                    w.SetPin(p);
                  },
                  std::string(kHead) + R"("delegates":["/ip4/127.0.0.1/tcp/4001"],)" +
                      R"("pin":{"cid":"not-a-cid","name":"n"},"requestid":"rid-1",)" +
                      R"("status":"queued"})",
                  R"(cid "not-a-cid" does not parse)"},
        FaultCase{"NoStatus", [](openapi::PinStatus& w) { w.SetStatus(openapi::Status("")); },
                  std::string(kHead) + R"("delegates":["/ip4/127.0.0.1/tcp/4001"],)" +
                      R"("pin":{"cid":"CID","name":"n"},"requestid":"rid-1"})",
                  "no status"},
        FaultCase{"AllThree",
                  [](openapi::PinStatus& w) {
                    // This pin has no name, so the expected pin object holds only "cid". The valid
                    // delegate between the two bad ones is written but not named as a fault.
                    w.SetPin(openapi::Pin(""));
                    w.SetDelegates({"x", "/ip4/127.0.0.1/tcp/4001", "/tcp/notaport"});
                    w.SetStatus(openapi::Status(""));
                  },
                  std::string(kHead) +
                      R"("delegates":["x","/ip4/127.0.0.1/tcp/4001","/tcp/notaport"],)" +
                      R"("pin":{"cid":""},"requestid":"rid-1"})",
                  R"(cid "" does not parse; delegate "x" is not a multiaddress; )"
                  R"(delegate "/tcp/notaport" is not a multiaddress; no status)"}),
    [](const auto& info) { return info.param.name; });

using Opaque = testing::OpaqueView;

// A view's record is written as it is, canonical or not; a getter the
// client did not make is written as its interface gives it, which for a
// canonical record is the same text.
TEST_F(DelegatesTest, WireJSONOfAViewIsItsRecordAndOfAnyOtherGetterItsInterface) {
  const std::string b58 = cid::Parse(kCid)->Encode(*multiformats::multibase::NewEncoder('z'));
  const std::string v0 = testing::kCidV0;
  // Fills every optional field, and gives the name a quote, "<" and "&", so that escaping on the
  // wire is compared as well.
  auto full = [](std::string cid) {
    openapi::Pin pin{std::move(cid)};
    pin.SetName("n\"<&");
    pin.SetOrigins({"/ip4/127.0.0.1/tcp/4001"});
    pin.SetMeta({{"app", "cli"}});
    auto wire = MakeStatus(std::move(pin));
    wire.SetDelegates({"/ip4/127.0.0.1/tcp/4001", "/dns4/example.org/tcp/4001"});
    wire.SetInfo({{"region", "eu"}});
    return wire;
  };
  std::vector<openapi::PinStatus> records = {
      full(std::string(kCid)), full(v0), full(b58), full("/kavo/" + std::string(kCid)), full(""),
      MakeStatus(MakePin(""))};
  auto no_delegates = full(std::string(kCid));
  no_delegates.SetDelegates({});
  records.push_back(no_delegates);
  auto other_form = full(std::string(kCid));
  // The first of these parses with its last slash dropped, so writing the parsed address instead
  // of the received text would show up as a difference.
  other_form.SetDelegates({"/ip4/127.0.0.1/tcp/4001/", "/IP4/127.0.0.1"});
  records.push_back(other_form);
  for (const auto& wire : records) {
    EXPECT_EQ(WireJSON(pinStatusObject(wire)), *wire.MarshalJSON());
  }
  const openapi::PinStatus canonical = full(std::string(kCid));
  const pinStatusObject view(canonical);
  // Equal to the view's own output only because this record is already canonical; the record below
  // shows where the two paths part.
  EXPECT_EQ(WireJSON(Opaque(view)), *canonical.MarshalJSON());
  EXPECT_EQ(WireFaults(Opaque(view)), "");
  // Rebuilt: the CID's canonical text, the delegates that parse, no empty
  // status.
  auto odd = full(b58);
  odd.SetDelegates({"/ip4/127.0.0.1/tcp/4001", "not-a-multiaddr"});
  odd.SetStatus(openapi::Status(""));
  const pinStatusObject odd_view(odd);
  auto rebuilt = full(std::string(kCid));
  rebuilt.SetDelegates({"/ip4/127.0.0.1/tcp/4001"});
  std::string want = *rebuilt.MarshalJSON();
  // Cuts the 18 characters of the status pair with its leading comma out of the rebuilt record,
  // which MakeStatus gave the status "queued".
  want.replace(want.find(R"(,"status":"queued")"), 18, "");
  EXPECT_EQ(WireJSON(Opaque(odd_view)), want);
  // The bad delegate is not reported: GetDelegates has already dropped it, so the interface no
  // longer shows that it was there.
  EXPECT_EQ(WireFaults(Opaque(odd_view)), "no status");
  // The text "x" is lost behind GetCid, which gives only an undefined CID, so the fault cannot
  // quote it. The nested temporaries live until the whole expression ends.
  EXPECT_EQ(WireFaults(Opaque(pinStatusObject(MakeStatus(openapi::Pin("x"))))), "no cid");
}

TEST(PinStatusView, ViewsAreReadFromManyThreads) {
  auto wire = MakeStatus(MakePin("p2p"));
  wire.SetDelegates({"/ip4/127.0.0.1/tcp/4001"});
  auto ps = std::make_shared<const pinStatusObject>(wire);
  // Computed before the threads start, so the 800 concurrent calls are compared with a result made
  // by one thread alone.
  const std::string want = ps->String();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_EQ(ps->String(), want);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace varnolt
