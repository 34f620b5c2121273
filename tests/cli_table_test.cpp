// The command line's writing of service text: the escaping of what a
// terminal would act on, the pin table's rows over hostile fields and as
// the view gives them, and the masking of the service URL's password.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/pin_row.hpp"
#include "tests/support/cids.hpp"
#include "tests/support/views.hpp"
#include "tests/support/files.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/internal/model.hpp"
#include "varnolt/model.hpp"
#include "varnolt/multiformats/multibase.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::cli {
namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

class CliPrintable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CliPrintable, EscapesWhatATerminalWouldActOn) {
  EXPECT_EQ(Printable(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliPrintable,
    ::testing::Values(EscapeCase{"Plain", "bafy-name 1.0 \"quoted\" back\\slash",
                                 "bafy-name 1.0 \"quoted\" back\\slash"},
                      EscapeCase{"Empty", "", ""},
                      EscapeCase{"WindowTitle", "a\x1b]0;title\ab", "a\\x1b]0;title\\ab"},
                      EscapeCase{"ClearScreen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
                      EscapeCase{"LineBreaks", "row\r\nforged\ttab", "row\\r\\nforged\\ttab"},
                      EscapeCase{"NulAndDel", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      EscapeCase{"C1ControlSequenceIntroducer",
                                 "x\xc2\x9b"
                                 "31m",
                                 "x\\u009b31m"},
                      EscapeCase{"C1NextLine", "\xc2\x85", "\\u0085"},
                      EscapeCase{"NotUtf8", "a\xff\xc2", "a\\xff\\xc2"},
                      EscapeCase{"Overlong", "\xc0\x9b", "\\xc0\\x9b"},
                      EscapeCase{"BidiOverride", "abc\xe2\x80\xaetxt", "abc\\u202etxt"},
                      EscapeCase{"LineSeparator", "a\xe2\x80\xa8z", "a\\u2028z"},
                      EscapeCase{"PrintableBeyondAscii", "Grüße 日本 \xf0\x9f\x98\x80",
                                 "Grüße 日本 \xf0\x9f\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

PinStatusView Pin(std::string id, std::string name, std::string status = "pinned") {
  openapi::PinStatus w;
  w.SetRequestid(std::move(id));
  w.SetStatus(openapi::Status(std::move(status)));
  w.SetCreated(*Time::ParseRFC3339("2024-05-01T10:00:00Z"));
  openapi::Pin p(testing::kCidV1);
  p.SetName(std::move(name));
  w.SetPin(std::move(p));
  return std::make_shared<const pinStatusObject>(std::move(w));
}

TEST(CliPinLine, HostileFieldsStayInTheirRow) {
  const std::string line = PinLine(*Pin("id\x1b[2J", "n\nFORGED\x1b]0;t\a", "pinned\r"));
  EXPECT_EQ(line.find_first_of(std::string("\0\n\r\x1b\a", 5)), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("id\\x1b[2J ")) << line;
  EXPECT_TRUE(line.ends_with("  n\\nFORGED\\x1b]0;t\\a")) << line;
  // The columns line up by the escaped widths.
  EXPECT_EQ(PinLine(*Pin("id\x1b[2J", "n")).find("2024-05-01"),
            PinLine(*Pin("plain", "x")).find("2024-05-01"));
}

constexpr std::string_view kCid = "bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy";

openapi::PinStatus MakeStatus(openapi::Pin pin) {
  openapi::PinStatus ps;
  ps.SetRequestid("rid-1");
  ps.SetStatus(openapi::Status("queued"));
  ps.SetCreated(Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000));
  ps.SetPin(std::move(pin));
  return ps;
}

using Opaque = testing::OpaqueView;

// A view's row texts, read from its record, are those its interface gives:
// the canonical CID text (empty when there is none), the time in UTC to
// the second. One scratch serves every row.
TEST(PinRowOf, AViewsRowIsTheRowOfItsInterface) {
  const std::string b58 = cid::Parse(kCid)->Encode(*multiformats::multibase::NewEncoder('z'));
  std::string upper(kCid);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<openapi::PinStatus> records;
  for (const std::string& cid : {std::string(kCid), b58, upper, std::string("not-a-cid")}) {
    openapi::Pin pin{cid};
    pin.SetName("n\t1");
    auto wire = MakeStatus(std::move(pin));
    wire.SetCreated(Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000).In(3600));
    records.push_back(std::move(wire));
  }
  records.push_back(MakeStatus(openapi::Pin{std::string(kCid)}));
  std::array<std::string, 5> scratch, other;
  for (const auto& wire : records) {
    const pinStatusObject view(wire);
    const PinRowTexts got = PinRowOf(view, scratch);
    const PinRowTexts want = PinRowOf(Opaque(view), other);
    const auto pin = view.GetPin();
    EXPECT_EQ(got.requestid, view.GetRequestId());
    EXPECT_EQ(got.status, view.GetStatus().Text());
    EXPECT_EQ(got.created, view.GetCreated().UTC().FormatRFC3339());
    EXPECT_EQ(got.cid, pin->GetCid().Defined() ? pin->GetCid().String() : "");
    EXPECT_EQ(got.name, pin->GetName());
    for (auto [a, b] : {std::pair{got.requestid, want.requestid},
                        {got.status, want.status},
                        {got.created, want.created},
                        {got.cid, want.cid},
                        {got.name, want.name}}) {
      EXPECT_EQ(a, b);
    }
  }
  EXPECT_EQ(PinRowOf(pinStatusObject(records[2]), scratch).cid, kCid);
  EXPECT_EQ(PinRowOf(pinStatusObject(records[0]), scratch).created, "2026-01-02T03:04:05Z");
}

TEST(CliMasked, HidesTheServiceUrlsPasswordOnceConnected) {
  varnolt::testing::TempDir dir;
  std::ofstream(dir.Path() / "key") << "k\n";
  Global g;
  g.url = "https://user:p%40ss@pins.example/api";
  g.key_file = (dir.Path() / "key").string();
  ASSERT_TRUE(Connect(g).has_value());
  EXPECT_EQ(Masked("GET \"https://user:p%40ss@pins.example/api/pins\": refused"),
            "GET \"https://user:xxxxx@pins.example/api/pins\": refused");
  EXPECT_EQ(Masked("user:p@ss@pins.example"), "user:xxxxx@pins.example") << "unescaped too";
  EXPECT_EQ(Masked("no url here: p%40ss"), "no url here: p%40ss");
}

// Connect refuses these, but only once it knows the password to mask in
// the refusal.
TEST(CliMasked, HidesThePasswordWhateverTheUrlsShape) {
  varnolt::testing::TempDir dir;
  std::ofstream(dir.Path() / "key") << "k\n";
  for (const std::string url :
       {"user:s3cr%2Ft-long@pins.example", "http:/user:s3cr%2Ft-long@pins.example",
        "http//user:s3cr%2Ft-long@pins.example", "http:user:s3cr%2Ft-long@pins.example",
        "ftp://user:s3cr%2Ft-long@pins.example/api", "//user:s3cr%2Ft-long@pins.example",
        "http://user:s3cr%2Ft-long@", "http://:s3cr%2Ft-long@pins.example",
        "user:/s3cr%2Ft-long/x@pins.example"}) {
    Global g;
    g.url = url;
    g.key_file = (dir.Path() / "key").string();
    (void)Connect(g);
    for (const std::string& text : std::vector<std::string>{
             url, "refused \"" + url + "\"", "given as https://" + url, "s3cr/t-long"}) {
      const std::string masked = Masked(text);
      EXPECT_EQ(masked.find("s3cr"), std::string::npos) << url << ": " << masked;
    }
  }
  // An "@" in the path of a URL with a port is no password's end.
  Global g;
  g.url = "https://pins.example:8443/@team/api";
  g.key_file = (dir.Path() / "key").string();
  ASSERT_TRUE(Connect(g).has_value());
  EXPECT_EQ(Masked("GET \"https://pins.example:8443/@team/api/pins\""),
            "GET \"https://pins.example:8443/@team/api/pins\"");
}

// The one masking of a URL the messages about a URL use (Connect's and the
// config file's alike): the password as Masked finds it, whatever the
// shape; a URL without one unchanged.
TEST(CliMasked, MaskedURLHidesThePasswordWhateverTheShape) {
  for (const auto& [url, masked] : std::vector<std::pair<std::string, std::string>>{
           {"https://user:pw@pins.example/api", "https://user:xxxxx@pins.example/api"},
           {"user:pw@host", "user:xxxxx@host"},
           {"http:/user:pw@host", "http:/user:xxxxx@host"},
           {"http//user:pw@host", "http//user:xxxxx@host"},
           {"http://user:p/w@host/x", "http://user:xxxxx@host/x"},
           {"user:/pw/x@host", "user:xxxxx@host"},
           {"https://pins.example:8443/@team/api", "https://pins.example:8443/@team/api"},
           {"https://pins.example/a:b@c", "https://pins.example/a:b@c"}}) {
    EXPECT_EQ(MaskedURL(url), masked) << url;
  }
}

}  // namespace
}  // namespace varnolt::cli
