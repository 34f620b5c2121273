// The varnolt program's subcommands, run as a process against varnolt-sim:
// output in both forms, exit statuses, waiting, removal by filter, the bulk
// add under injected faults, retries, and the key kept out of every output.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/process.hpp"

namespace varnolt::testing {
namespace {

using Service = SimService;

// A JSON object with nested members flattened to "pin.cid" and the like;
// scalars as text.
using Flat = std::map<std::string, std::string>;

// Walks the value depth first and adds one entry for each scalar, its key being the path that
// leads to it. {"pin":{"cid":"x","origins":["a"]}} gives pin.cid = x, pin.origins.0 = a and
// pin.origins.length = 1. An empty object leaves no entry at all, while an empty array still
// leaves its length of 0.
void Flatten(json::Value e, const std::string& prefix, Flat& out) {
  switch (e.type()) {
    case json::Type::kObject:
      for (const auto [key, value] : e.AsObject()) {
        // At the top level the prefix is empty and the key stands alone; joining it blindly would
        // make every path start with a dot.
        Flatten(value, prefix.empty() ? std::string(key) : prefix + "." + std::string(key), out);
      }
      break;
    case json::Type::kArray: {
      std::size_t i = 0;
      // The counter steps up after each use, so elements are numbered from 0 and i holds their
      // count once the loop is done, which is what the length entry needs.
      for (const json::Value v : e.AsArray()) Flatten(v, prefix + "." + std::to_string(i++), out);
      out[prefix + ".length"] = std::to_string(i);
      break;
    }
    case json::Type::kString:
      out[prefix] = std::string(e.String());
      break;
    default:
      // Numbers, booleans and null keep their JSON spelling, so tests compare with "1", "true" or
      // "null". A null and the string "null" look the same in a Flat.
      out[prefix] = JsonText(e).value();
  }
}

// Every line of `text` as a JSON object; a line that is not one, or not
// UTF-8, fails.
std::vector<Flat> JsonLines(const std::string& text) {
  std::vector<Flat> out;
  json::Document doc;
  for (const auto& line : Lines(text)) {
    auto v = doc.Parse(line);
    EXPECT_TRUE(v) << "not JSON: " << line;
    // The expectation above does not leave the function, so a line that failed to parse is skipped
    // before v is used. It adds no entry, and callers that check the number of objects notice that
    // too.
    if (!v) continue;
    EXPECT_FALSE(doc.Replaced()) << "not UTF-8: " << line;
    EXPECT_EQ(v->type(), json::Type::kObject) << line;
    Flat f;
    // The value is flattened into strings of f's own before the next round parses another line
    // into the same document.
    Flatten(*v, "", f);
    out.push_back(std::move(f));
  }
  return out;
}

// The one JSON object of a run that should print one.
Flat OneObject(const CliRun& r) {
  // Never indexes an empty list: a run that printed nothing gives an empty Flat, whose operator[]
  // answers "" for any member. The caller's own comparisons then fail in plain sight instead of
  // crashing. With more than one object the first is returned, after the failure has been
  // recorded.
  auto objs = JsonLines(r.out);
  EXPECT_EQ(objs.size(), 1u) << r.out << r.err;
  return objs.empty() ? Flat{} : objs[0];
}

// --- no service needed -------------------------------------------------------

TEST(CliInspect, CidShowsItsFieldsInBothForms) {
  CliRun table = Varnolt({"cid", kCidV1, kCidV0});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find(std::string("canonical  ") + kCidV1), std::string::npos);
  EXPECT_NE(table.out.find("codec      protobuf (0x70)"), std::string::npos);
  EXPECT_NE(table.out.find("multihash  sha2-256 (0x12), 32-byte digest"), std::string::npos);
  EXPECT_NE(table.out.find("cidv0      QmXaEwGPvcbMDrEdTiFD9DKS8kWEsUQG9axHiZpwAo562Z\n"),
            std::string::npos)
      << table.out;

  CliRun json = Varnolt({"--json", "cid", kCidV1, kRawCid, kCidV0});
  ASSERT_EQ(json.status, 0) << json.err;
  // The objects come in the order of the arguments, so index 0 is the version 1 CID, 1 the raw one
  // and 2 the version 0 one.
  auto objs = JsonLines(json.out);
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(objs[0]["version"], "1");
  EXPECT_EQ(objs[0]["codec"], "protobuf");
  EXPECT_EQ(objs[0]["multihash"], "sha2-256");
  EXPECT_EQ(objs[0]["digest_length"], "32");
  EXPECT_EQ(objs[0]["cid"], kCidV1);
  // A dag-pb sha2-256 CIDv1 has a version-0 text (its multihash in
  // base58btc), and back.
  const std::string v0 = objs[0]["cid_v0"];
  EXPECT_EQ(v0, "QmXaEwGPvcbMDrEdTiFD9DKS8kWEsUQG9axHiZpwAo562Z");
  CliRun back = Varnolt({"--json", "cid", v0});
  Flat back_object = OneObject(back);
  EXPECT_EQ(back_object["version"], "0");
  EXPECT_EQ(back_object["cid"], v0);
  // Raw content has none.
  EXPECT_EQ(objs[1]["codec"], "raw");
  // The member is there with the JSON value null, which Flatten turns into this text; a member
  // that was missing would read as "" and fail.
  EXPECT_EQ(objs[1]["cid_v0"], "null");
  EXPECT_EQ(objs[2]["version"], "0");
  EXPECT_EQ(objs[2]["cid_v0"], kCidV0);
}

TEST(CliInspect, InvalidInputIsReportedAndFailsTheRun) {
  CliRun table = Varnolt({"cid", kCidV1, "bafyNOPE", ""});
  // One valid CID among bad ones does not save the run: the status is 1 as soon as any input is
  // refused, although the valid one is still printed.
  EXPECT_EQ(table.status, 1);
  EXPECT_NE(table.out.find(kCidV1), std::string::npos) << "valid ones are still shown";
  EXPECT_NE(table.err.find("cid \"bafyNOPE\": "), std::string::npos) << table.err;

  // With --json the records go to standard output, the errors to
  // standard error, each an object.
  CliRun json = Varnolt({"--json", "maddr", "/ip4/1.2.3.4/tcp/80", "/ip4/300.1.1.1", "/nope"});
  // Of the three inputs the first is valid. In the second, 300 is more than the 255 an IPv4 part
  // can hold, and the third names no known protocol, so one record and two errors are expected,
  // the errors in the order of the input.
  EXPECT_EQ(json.status, 1);
  auto objs = JsonLines(json.out);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0]["multiaddr"], "/ip4/1.2.3.4/tcp/80");
  auto errs = JsonLines(json.err);
  ASSERT_EQ(errs.size(), 2u) << json.err;
  EXPECT_FALSE(errs[0]["error"].empty());
  EXPECT_EQ(errs[0]["input"], "/ip4/300.1.1.1");
  EXPECT_EQ(errs[1]["input"], "/nope");
}

TEST(CliInspect, MaddrFromTextAndFromHexAgree) {
  const std::string text = std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kCidV0;
  CliRun json = Varnolt({"--json", "maddr", text});
  ASSERT_EQ(json.status, 0) << json.err;
  Flat o = OneObject(json);
  EXPECT_EQ(o["multiaddr"], text);
  EXPECT_TRUE(o["bytes"].starts_with("047f000001060fa1")) << o["bytes"];
  EXPECT_EQ(o["components.length"], "3");
  EXPECT_EQ(o["components.0.protocol"], "ip4");
  EXPECT_EQ(o["components.0.value"], "127.0.0.1");
  EXPECT_EQ(o["components.1.code"], "6");
  EXPECT_EQ(o["components.2.value"], kCidV0);

  // Feeds the bytes of the first run back in, so the two directions are checked against each other
  // and the whole text, peer id included, has to return unchanged.
  CliRun hex = Varnolt({"--json", "maddr", "--hex", o["bytes"]});
  ASSERT_EQ(hex.status, 0) << hex.err;
  EXPECT_EQ(OneObject(hex)["multiaddr"], text);

  CliRun table = Varnolt({"maddr", "/ip6/::1/udp/5/quic"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("multiaddr   /ip6/::1/udp/5/quic"), std::string::npos);
  EXPECT_NE(table.out.find("            udp        5\n"), std::string::npos) << table.out;

  // The first two digits are good and the next two are not, so a decoder that stopped quietly at
  // the first bad digit would be caught here.
  CliRun bad = Varnolt({"maddr", "--hex", "04zz"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("not hexadecimal"), std::string::npos) << bad.err;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<EnvEdit> env;
  int status;
  // A piece of text that standard error must contain, not the whole message, so the wording around
  // it may change.
  const char* err;
};

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, ExitStatusAndMessage) {
  const UsageCase& c = GetParam();
  CliRun r = Varnolt(c.args, c.env);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

// Status 2 is for input or settings the program refuses, 1 for a run that was tried and failed, as
// Unreachable is. Many rows set neither a URL nor a key and still expect the complaint about their
// argument, so arguments have to be checked before the service settings. LongName is one past the
// limit, 256 against 255. The names follow gtest's rule of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(
        UsageCase{"NoUrl", {"ls"}, {{"PS_KEY", "k"}}, 2, "no pinning service URL"},
        UsageCase{"NoKey", {"ls"}, {{"PS_URL", "http://127.0.0.1:1"}}, 2, "no API key"},
        UsageCase{"KeyIsNoFlag", {"ls", "--key", "k"}, {}, 2, "--key"},
        UsageCase{"UnknownSubcommand", {"pin"}, {}, 2, "pin"},
        UsageCase{
            "BadStatus", {"ls", "--status", "done"}, {{"PS_URL", "x"}, {"PS_KEY", "k"}}, 2, "done"},
        UsageCase{"BadTime", {"ls", "--before", "yesterday"}, {}, 2, "--before \"yesterday\""},
        UsageCase{"BadMatch", {"ls", "--match", "fuzzy"}, {}, 2, "fuzzy"},
        UsageCase{"BadCid", {"add", "bafyNOPE"}, {}, 2, "not a CID: \"bafyNOPE\""},
        UsageCase{"BadMeta", {"add", kCidV1, "--meta", "novalue"}, {}, 2, "key=value"},
        UsageCase{"LongName",
                  {"add", kCidV1, "--name", std::string(256, 'n')},
                  {},
                  2,
                  "name cannot be longer than 255"},
        UsageCase{"AddNeedsACid", {"add"}, {}, 2, "give one CID or --from"},
        UsageCase{"RmNeedsIdsOrFilters", {"rm"}, {}, 2, "give request ids or filters"},
        UsageCase{
            "NegativeStallTimeout", {"ls", "--stall-timeout", "-1"}, {}, 2, "--stall-timeout"},
        UsageCase{
            "ZeroConnectTimeout", {"ls", "--connect-timeout", "0"}, {}, 2, "--connect-timeout"},
        UsageCase{"BadBodySize", {"ls", "--max-body-size", "lots"}, {}, 2, "--max-body-size"},
        UsageCase{"MissingKeyFile",
                  {"ls", "--key-file", "/nonexistent/key"},
                  {{"PS_URL", "http://127.0.0.1:1"}},
                  2,
                  "cannot read the key file"},
        UsageCase{"Unreachable",
                  {"status", "abc", "--retries", "0"},
                  {{"PS_URL", "http://127.0.0.1:1"}, {"PS_KEY", "k"}},
                  1,
                  "cannot connect to the service"},
        // Inputs are checked before anything is sent.
        UsageCase{"EmptyKeyVariable",
                  {"ls"},
                  {{"PS_URL", "http://127.0.0.1:1"}, {"PS_KEY", ""}},
                  2,
                  "PS_KEY is set but empty"},
        UsageCase{"NotACid", {"add", "notacid"}, {}, 2, "not a CID: \"notacid\""},
        UsageCase{"StatusMisspelt",
                  {"ls", "--status", "pinned,pined"},
                  {},
                  2,
                  "\"pined\" is not a status: did you mean pinned? (give queued, pinning, "
                  "pinned or failed)"},
        UsageCase{"StatusOfRm", {"rm", "--status", "done"}, {}, 2, "give queued, pinning"},
        UsageCase{"URLWithAQuery",
                  {"ls", "--url", "https://pins.example/api?x=1"},
                  {{"PS_KEY", "k"}},
                  2,
                  "has a query"},
        UsageCase{"URLWithAFragment",
                  {"ls"},
                  {{"PS_URL", "https://pins.example/api#top"}, {"PS_KEY", "k"}},
                  2,
                  "has a fragment"},
        UsageCase{"URLWithoutAHost",
                  {"ls", "--url", "https:///api"},
                  {{"PS_KEY", "k"}},
                  2,
                  "has no host"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliUsageHelp, DocumentsTheExitStatuses) {
  CliRun r = Varnolt({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Exit status:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3  wait: the time ran out"), std::string::npos);
}

// --- against the service -----------------------------------------------------

TEST(CliService, AddStatusListAndStatInBothForms) {
  Service svc({"--pin-delay", "50", "--fail-cid", kRawCid});
  CliRun add = svc({"--json", "add", kCidV1, "--name", "home", "--meta", "app=cli", "--origin",
                    "/ip4/10.0.0.1/tcp/4001", "--wait", "--timeout", "30"});
  // With --wait the object printed is that of the finished pin, so its status can be compared with
  // pinned at once, without polling.
  ASSERT_EQ(add.status, 0) << add.err;
  Flat pin = OneObject(add);
  EXPECT_EQ(pin["status"], "pinned");
  EXPECT_EQ(pin["pin.cid"], kCidV1);
  EXPECT_EQ(pin["pin.name"], "home");
  EXPECT_EQ(pin["pin.meta.app"], "cli");
  EXPECT_EQ(pin["pin.origins.0"], "/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(pin["delegates.length"], "1");
  const std::string id = pin["requestid"];
  // Stops here when there is no id, since the status runs below would otherwise be asked about an
  // empty one and fail for the wrong reason.
  ASSERT_FALSE(id.empty());

  CliRun status = svc({"--json", "status", id});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(OneObject(status)["requestid"], id);

  CliRun table = svc({"status", id});
  ASSERT_EQ(table.status, 0) << table.err;
  auto lines = Lines(table.out);
  // One header line and one row. The id has to open the row and the name has to close it, so a
  // column added at either end breaks the next checks.
  ASSERT_EQ(lines.size(), 2u) << table.out;
  EXPECT_TRUE(lines[0].starts_with("REQUESTID")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(id)) << lines[1];
  EXPECT_NE(lines[1].find("pinned"), std::string::npos);
  EXPECT_NE(lines[1].find(kCidV1), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("home"));

  // A second pin that fails: ls shows the pinned ones unless asked.
  CliRun failed = svc({"add", kRawCid, "--wait"});
  // The sim fails this CID by its --fail-cid option, so the wait ends with status 1. The request
  // itself stays at the service, which is why the listing of all statuses below finds two while
  // the plain one finds one.
  ASSERT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(JsonLines(svc({"--json", "ls"}).out).size(), 1u);
  CliRun all = svc({"--json", "ls", "--status", "queued,pinning,pinned,failed"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(JsonLines(all.out).size(), 2u);

  CliRun stat = svc({"--json", "stat"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  Flat counts = OneObject(stat);
  // One pinned and one failed make the total of 2. So few pins fit in a single listing, which is
  // what lets one_moment be true.
  EXPECT_EQ(counts["total"], "2");
  EXPECT_EQ(counts["pinned"], "1");
  EXPECT_EQ(counts["failed"], "1");
  EXPECT_EQ(counts["queued"], "0");
  EXPECT_EQ(counts["one_moment"], "true") << "counted from one listing";
  CliRun stat_table = svc({"stat"});
  EXPECT_NE(stat_table.out.find("total    2"), std::string::npos) << stat_table.out;
  EXPECT_TRUE(stat_table.err.empty()) << stat_table.err;

  // Unknown ids fail one by one; the others are still shown.
  CliRun mixed = svc({"--json", "status", id, "no-such-id"});
  // One good id and one unknown id: the good one is printed on standard output, the other reported
  // on standard error, and the run as a whole still fails.
  EXPECT_EQ(mixed.status, 1);
  auto objs = JsonLines(mixed.out);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0]["requestid"], id);
  auto errs = JsonLines(mixed.err);
  ASSERT_EQ(errs.size(), 1u) << mixed.err;
  EXPECT_EQ(errs[0]["input"], "no-such-id");
  EXPECT_NE(errs[0]["error"].find("NOT_FOUND"), std::string::npos) << errs[0]["error"];
}

// From a page of pins on, each count is its own request's, and stat says
// that they are of separate moments.
TEST(CliService, StatSaysWhenItsCountsAreOfSeparateMoments) {
  // 1000 is also the largest page size varnolt asks for, so this is the smallest store at which
  // the counts stop coming from one listing. The note about it goes to standard error, where the
  // small store above must leave nothing.
  Service svc({"--preload", "1000"});
  CliRun json = svc({"--json", "stat"});
  ASSERT_EQ(json.status, 0) << json.err;
  Flat counts = OneObject(json);
  EXPECT_EQ(counts["total"], "1000");
  EXPECT_EQ(counts["pinned"], "1000");
  EXPECT_EQ(counts["one_moment"], "false");
  CliRun table = svc({"stat"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.err.find("need not add up to the total"), std::string::npos) << table.err;
}

TEST(CliService, ListingFiltersAndPaging) {
  // With no delay the pins are pinned as soon as they are added. The listings below name no status
  // and so show pinned ones alone; a delay would make their counts depend on timing.
  Service svc({"--pin-delay", "0"});
  // 25 pins, named n0..n24, with meta parity=even or odd.
  const auto cids = ManyCids(25);
  for (int i = 0; i < 25; ++i) {
    CliRun a = svc({"add", cids[i], "--name", "n" + std::to_string(i), "--meta",
                    std::string("parity=") + (i % 2 ? "odd" : "even")});
    ASSERT_EQ(a.status, 0) << cids[i] << a.err;
  }

  // 25 pins in pages of 7 make three full pages and one of 4, so the listing has to cross several
  // page borders. The set of ids below then shows whether a pin at a border came twice.
  CliRun paged = svc({"--json", "ls", "--page-size", "7"});
  ASSERT_EQ(paged.status, 0) << paged.err;
  auto all = JsonLines(paged.out);
  EXPECT_EQ(all.size(), 25u);
  std::set<std::string> ids;
  for (auto& o : all) ids.insert(o["requestid"]);
  EXPECT_EQ(ids.size(), 25u) << "no pin twice";

  // --limit is the most shown, over pages of any size; --max its old name.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--limit", "4"}, {"--max", "4"}, {"--limit", "9", "--page-size", "2"}}) {
    // The second entry of each row is the limit, which the size check relies on, so --limit or
    // --max has to come first. A limit of 9 over pages of 2 falls inside the fifth page, which
    // must be cut short.
    std::vector<std::string> ls = {"--json", "ls"};
    ls.insert(ls.end(), args.begin(), args.end());
    CliRun limited = svc(ls);
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(JsonLines(limited.out).size(), std::stoul(args[1])) << args[0];
  }

  // Without --match a name is compared whole, so n1 does not bring n10 to n19 along. The ipartial
  // run that follows finds those as well, and finds them from a capital N.
  CliRun exact = svc({"--json", "ls", "--name", "n1"});
  EXPECT_EQ(JsonLines(exact.out).size(), 1u);
  CliRun partial = svc({"--json", "ls", "--name", "N1", "--match", "ipartial"});
  EXPECT_EQ(JsonLines(partial.out).size(), 11u) << "n1, n10..n19";

  CliRun meta = svc({"--json", "ls", "--meta", "parity=odd"});
  // The odd numbers from 1 to 23 are 12 of the 25; the other 13 are even.
  EXPECT_EQ(JsonLines(meta.out).size(), 12u);

  CliRun by_cid = svc({"--json", "ls", "--cid", cids[3] + "," + cids[4]});
  auto two = JsonLines(by_cid.out);
  ASSERT_EQ(two.size(), 2u);

  // Times: nothing before 2000, everything after it.
  EXPECT_EQ(JsonLines(svc({"--json", "ls", "--before", "2000-01-01T00:00:00Z"}).out).size(), 0u);
  EXPECT_EQ(JsonLines(svc({"--json", "ls", "--after", "2000-01-01T00:00:00Z"}).out).size(), 25u);

  CliRun table = svc({"ls", "--name", "n2"});
  auto lines = Lines(table.out);
  ASSERT_EQ(lines.size(), 2u) << table.out;
  EXPECT_TRUE(lines[0].starts_with("REQUESTID"));
  EXPECT_TRUE(lines[1].ends_with("  n2")) << lines[1];
}

// The lines of a --debug trace that start an exchange.
std::vector<std::string> Exchanges(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : Lines(err)) {
    // A line can start with one of the three methods at most, so no exchange is listed twice.
    // Response lines and other debug output match none of them and are left out.
    for (const char* method : {"GET ", "POST ", "DELETE "}) {
      if (line.starts_with(std::string("varnolt: debug: ") + method)) out.push_back(line);
    }
  }
  return out;
}

// Listings of the command line told no page size.
struct PageSizeCase {
  std::string label;
  std::vector<std::string> args;
};

class CliPageSize : public ::testing::TestWithParam<PageSizeCase> {};

TEST_P(CliPageSize, IsTheLargestTheServiceAllows) {
  Service svc({"--pin-delay", "0"});
  TempDir dir;
  {
    // The block closes the stream, and with it writes out what is buffered, before varnolt opens
    // the file. Without it the last lines could be missing.
    std::ofstream f(dir.Path() / "cids");
    for (const auto& c : ManyCids(25)) f << c << "\n";
  }
  ASSERT_EQ(svc({"add", "--from", (dir.Path() / "cids").string()}).status, 0);
  std::vector<std::string> args = {"--debug"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  CliRun r = svc(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // 25 pins: one page, and the one more that tells the listing that a
  // short page was the last.
  const auto sent = Exchanges(r.err);
  EXPECT_LE(sent.size(), 2u) << r.err;
  for (const auto& line : sent) EXPECT_NE(line.find("limit=1000"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Listings, CliPageSize,
    ::testing::Values(PageSizeCase{"Ls", {"ls"}}, PageSizeCase{"Export", {"export"}},
                      PageSizeCase{"RemovalDryRun", {"rm", "--status", "pinned", "--dry-run"}}),
    [](const auto& info) { return info.param.label; });

TEST(CliService, WaitEndsOnPinnedFailedOrTimeOut) {
  Service svc({"--pin-delay", "100", "--fail-cid", kRawCid});
  CliRun good = svc({"--json", "add", kCidV1});
  CliRun bad = svc({"--json", "add", kRawCid});
  const std::string good_id = OneObject(good)["requestid"];
  const std::string bad_id = OneObject(bad)["requestid"];

  CliRun pinned = svc({"--json", "wait", good_id, "--timeout", "30"});
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(OneObject(pinned)["status"], "pinned");

  // The first id is already pinned from the run before and the second ends failed. One failure is
  // enough for status 1, yet both requests are printed. They are compared as a set, because the
  // order in which they end is not what is tested.
  CliRun failed = svc({"--json", "wait", good_id, bad_id, "--timeout", "30"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  auto objs = JsonLines(failed.out);
  ASSERT_EQ(objs.size(), 2u);
  std::set<std::string> statuses = {objs[0]["status"], objs[1]["status"]};
  EXPECT_EQ(statuses, (std::set<std::string>{"pinned", "failed"}));

  CliRun add_wait = svc({"add", kRawCid, "--wait"});
  EXPECT_EQ(add_wait.status, 1);
  EXPECT_NE(add_wait.err.find("the pin failed"), std::string::npos) << add_wait.err;
}

TEST(CliService, WaitTimesOut) {
  Service svc({"--pin-delay", "60000"});
  CliRun add = svc({"--json", "add", kCidV1});
  const std::string id = OneObject(add)["requestid"];
  // The delay is far beyond this timeout, so the request cannot end in time. The timeout takes
  // fractions of a second. Even when time runs out the last known state goes to standard output,
  // while the reason goes to standard error.
  CliRun r = svc({"--json", "wait", id, "--timeout", "0.5"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(OneObject(r)["status"], "queued");
  EXPECT_NE(r.err.find("still queued after 0.5s"), std::string::npos) << r.err;
}

TEST(CliService, WaitForManyPinsAsksWithListings) {
  Service svc({"--pin-delay", "300"});
  TempDir dir;
  {
    std::ofstream f(dir.Path() / "cids");
    for (const auto& c : ManyCids(30)) f << c << "\n";
  }
  CliRun add = svc({"-q", "add", "--from", (dir.Path() / "cids").string()});
  // With -q the add prints one id to a line and nothing else, so the lines can go straight into
  // the arguments of wait.
  ASSERT_EQ(add.status, 0) << add.err;
  const auto ids = Lines(add.out);
  ASSERT_EQ(ids.size(), 30u) << add.out;
  // The debug trace goes to standard error and the records to standard output, so one run can show
  // both that each pin was reported and how many requests it took.
  std::vector<std::string> args = {"--debug", "--json", "wait", "--timeout", "30"};
  args.insert(args.end(), ids.begin(), ids.end());
  CliRun r = svc(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> pinned;
  for (auto& o : JsonLines(r.out)) {
    EXPECT_EQ(o["status"], "pinned") << o["requestid"];
    pinned.insert(o["requestid"]);
  }
  EXPECT_EQ(pinned, std::set<std::string>(ids.begin(), ids.end()));
  // A request an id would take 30 in the first look alone.
  EXPECT_LT(Exchanges(r.err).size(), 10u) << r.err;
}

TEST(CliService, WaitForARequestRemovedMeanwhileSaysItIsGone) {
  Service svc({"--pin-delay", "60000"});
  const std::string id = OneObject(svc({"--json", "add", kCidV1}))["requestid"];
  const std::string other = OneObject(svc({"--json", "add", kCidV0}))["requestid"];
  TempDir dir;
  // Run in the background, since the request has to be removed while the wait goes on. The --debug
  // trace is needed too: the loop below reads from it when the first response has come in.
  std::vector<std::string> argv = {BinDir() + "/varnolt", "--debug", "wait", id, other,
                                   "--timeout",           "4"};
  Child wait(argv, svc.Env(), dir.Path() / "out", dir.Path() / "err");
  // Removed once the wait has had its first answer.
  for (int i = 0; i < 1000 && wait.Err().find("< HTTP/") == std::string::npos; ++i) {
    // Up to 1000 looks of 5 ms, about 5 seconds. Removing the request before the wait had seen it
    // would bring the other message, the one for an id that was never there.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(svc({"rm", id}).status, 0);
  // One request is gone and the other runs into the timeout. The status is 1 and not the 3 of a
  // plain timeout, and the wait for the second must go on to its full 4 seconds although the first
  // is lost.
  EXPECT_EQ(wait.Wait(), 1) << wait.Err();
  EXPECT_NE(wait.Err().find("varnolt: wait " + id +
                            ": the pin request is gone from the service (removed, or replaced by "
                            "another, while waited for): "),
            std::string::npos)
      << wait.Err();
  EXPECT_NE(wait.Err().find("wait " + other + ": still queued after 4s"), std::string::npos)
      << wait.Err();

  // One the service never knew.
  CliRun typo = svc({"wait", "no-such-id", "--timeout", "30"});
  EXPECT_EQ(typo.status, 1) << typo.err;
  EXPECT_NE(typo.err.find("wait no-such-id: the pin request is gone from the service (or was "
                          "never there: removed or replaced before the wait, or a mistyped id): "),
            std::string::npos)
      << typo.err;
}

TEST(CliService, RemoveByIdAndByFilter) {
  Service svc({"--pin-delay", "0"});
  const std::string a = OneObject(svc({"--json", "add", kCidV1, "--name", "dup"}))["requestid"];
  const std::string b = OneObject(svc({"--json", "add", kCidV0, "--name", "dup"}))["requestid"];
  const std::string c = OneObject(svc({"--json", "add", kRawCid, "--name", "one"}))["requestid"];

  // Two pins carry this name, and a filter that matches more than one is refused without --force.
  // The total of 3 afterwards shows that the refusal came before the first delete, not half way
  // through.
  CliRun refused = svc({"rm", "--name", "dup"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("2 pins match; give --force"), std::string::npos) << refused.err;
  EXPECT_EQ(OneObject(svc({"--json", "stat"}))["total"], "3") << "nothing removed";

  // A single match needs no --force. The text output names the id that went, which shows that the
  // filter took the right pin.
  CliRun single = svc({"rm", "--name", "one"});
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(single.out, "removed " + c + "\n");

  CliRun forced = svc({"--json", "rm", "--name", "dup", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  auto removed = JsonLines(forced.out);
  ASSERT_EQ(removed.size(), 2u);
  std::set<std::string> ids = {removed[0]["requestid"], removed[1]["requestid"]};
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  EXPECT_EQ(OneObject(svc({"--json", "stat"}))["total"], "0");

  // A filter that matches nothing is no failure and gives status 0 with a note, whereas an id the
  // service does not know, as in the next run, gives 1.
  CliRun none = svc({"rm", "--name", "dup"});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.err.find("no pin matches"), std::string::npos);

  CliRun by_id = svc({"rm", "no-such-id"});
  EXPECT_EQ(by_id.status, 1);
  EXPECT_NE(by_id.err.find("rm no-such-id: "), std::string::npos) << by_id.err;
}

TEST(CliService, ReplaceGivesANewRequest) {
  Service svc({"--pin-delay", "0"});
  const std::string old_id = OneObject(svc({"--json", "add", kCidV1, "--name", "a"}))["requestid"];
  CliRun r = svc({"--json", "replace", old_id, kCidV0, "--name", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  Flat n = OneObject(r);
  // A replacement is a new request with an id of its own, so whoever stored the old id has to take
  // the new one from this output.
  EXPECT_NE(n["requestid"], old_id);
  EXPECT_EQ(n["pin.cid"], kCidV0);
  EXPECT_EQ(n["pin.name"], "b");
  EXPECT_EQ(svc({"status", old_id}).status, 1) << "the old request is gone";
  EXPECT_EQ(svc({"status", n["requestid"]}).status, 0);

  CliRun missing = svc({"replace", "no-such-id", kCidV0});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("NOT_FOUND"), std::string::npos) << missing.err;
}

TEST(CliBulk, EveryLineEndsAddedOrReported) {
  // The seed fixes the sim's random faults. With 1000 valid lines at a rate of 0.05 some 50 adds
  // can be expected to fail, so both outcomes are there to be told apart.
  Service svc({"--pin-delay", "0", "--fail-rate", "0.05", "--seed", "11"});
  TempDir dir;
  const auto cids = ManyCids(1000);
  // The first line, the last and two in between. They are added to the 1000 CIDs, which gives the
  // 1004 lines the file has and the summary counts.
  const std::set<std::size_t> invalid_lines = {1, 300, 777, 1004};
  // The line number, counted from 1 as the program reports it, with the CID written there. Errors
  // come back by line and successes by CID, and this map ties the two together.
  std::map<std::size_t, std::string> line_cid;
  {
    std::ofstream f(dir.Path() / "cids");
    std::size_t next = 0;
    for (std::size_t line = 1; line <= 1004; ++line) {
      if (invalid_lines.contains(line)) {
        f << "not-a-cid-" << line << "\n";
        continue;
      }
      line_cid[line] = cids[next];
      f << cids[next];
      if (next % 3 == 0) f << " name-" << next;
      f << "\n";
      ++next;
    }
  }
  CliRun r =
      svc({"--json", "add", "--from", (dir.Path() / "cids").string(), "--concurrency", "16"});
  EXPECT_EQ(r.status, 1) << "invalid lines and faults fail the run";
  std::set<std::string> added;
  std::set<std::size_t> reported;
  for (auto& o : JsonLines(r.out)) {
    if (o.contains("error")) {
      const std::size_t line = std::stoul(o["line"]);
      // insert() tells in second whether the line was new, so a line reported twice fails here
      // even though the set would hide it.
      EXPECT_TRUE(reported.insert(line).second) << "line " << line << " reported twice";
    } else {
      EXPECT_EQ(o["status"].empty(), false);
      EXPECT_TRUE(added.insert(o["pin.cid"]).second) << o["pin.cid"] << " added twice";
    }
  }
  for (std::size_t line : invalid_lines) EXPECT_TRUE(reported.contains(line)) << line;
  // Every valid line is either added or reported, never both, never neither.
  std::size_t faults = 0;
  for (const auto& [line, cid] : line_cid) {
    // On two booleans "not equal" is an exclusive or: it fails when the CID was both added and
    // reported, and also when it was neither.
    EXPECT_NE(added.contains(cid), reported.contains(line)) << "line " << line;
    faults += reported.contains(line) ? 1 : 0;
  }
  EXPECT_GT(faults, 0u) << "the fault rate should have hit some adds";
  // The total of 1004 includes the invalid lines, but they are counted apart from the failed ones:
  // added, failed and invalid together make up the file.
  EXPECT_NE(r.err.find("added " + std::to_string(added.size()) + " of 1004; " +
                       std::to_string(faults) + " failed, 4 invalid lines"),
            std::string::npos)
      << r.err;

  // The service holds exactly the added ones; the count retries past the
  // faults.
  CliRun stat = svc({"--json", "stat", "--retries", "10"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  // An equal total means that an add which met a fault left no pin behind. The invalid lines never
  // became pins either.
  EXPECT_EQ(OneObject(stat)["total"], std::to_string(added.size()));
}

// Removal by a filter sends its deletes many at a time: every match goes,
// each once, and nothing else.
TEST(CliBulk, RemoveByFilterTakesEveryMatchAndNothingElse) {
  Service svc({"--pin-delay", "0"});
  TempDir dir;
  const auto cids = ManyCids(340);
  {
    std::ofstream f(dir.Path() / "cids");
    for (std::size_t i = 0; i < cids.size(); ++i)
      f << cids[i] << (i < 300 ? " old" : " keep") << "\n";
  }
  ASSERT_EQ(svc({"--json", "add", "--from", (dir.Path() / "cids").string()}).status, 0);
  // Reads the ids under a name as a set, so that states before and after the removal can be
  // compared whole. The limit of 1000 is above the 340 pins of this test, so nothing is cut off.
  auto ids = [&](const std::string& name) {
    CliRun ls = svc({"--json", "ls", "--name", name, "--limit", "1000"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    std::set<std::string> out;
    for (auto& o : JsonLines(ls.out)) out.insert(o["requestid"]);
    return out;
  };
  const std::set<std::string> old = ids("old");
  const std::set<std::string> keep = ids("keep");
  ASSERT_EQ(old.size(), 300u);
  ASSERT_EQ(keep.size(), 40u);

  CliRun r = svc({"--json", "rm", "--name", "old", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> removed;
  for (auto& o : JsonLines(r.out)) {
    EXPECT_EQ(o["removed"], "true") << o["requestid"];
    EXPECT_TRUE(removed.insert(o["requestid"]).second) << o["requestid"] << " told twice";
  }
  EXPECT_EQ(removed, old);
  EXPECT_TRUE(ids("old").empty());
  // Compared by id and not only by number, so a deleted pin of the other name could not be made up
  // for by anything else.
  EXPECT_EQ(ids("keep"), keep) << "the others remain";
  EXPECT_EQ(JsonLines(svc({"--json", "stat"}).out).at(0)["total"], "40");
}

TEST(CliBulk, StandardInputAndTableOutput) {
  Service svc({"--pin-delay", "0"});
  TempDir dir;
  {
    std::ofstream f(dir.Path() / "cids");
    // The blank line in the middle must count neither as a pin nor as an invalid line, which is
    // what "2 of 2" and "0 invalid lines" below stand for.
    f << kCidV1 << " first pin\n\n" << kCidV0 << "\n";
  }
  // The file goes in as standard input through a shell.
  auto env = svc.Env();
  // After -c and its script the shell takes the next arguments as $0 and $1, here the program and
  // the file; quoted, they survive spaces in a path. exec puts varnolt in the shell's place, so
  // Wait() gets its exit status directly.
  Child child({"/bin/sh", "-c", "exec \"$0\" add --from - < \"$1\"", BinDir() + "/varnolt",
               (dir.Path() / "cids").string()},
              env, dir.Path() / "out", dir.Path() / "err");
  CliRun r{child.Wait(std::chrono::seconds(60)), child.Out(), child.Err()};
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("REQUESTID"));
  EXPECT_NE(r.out.find("first pin"), std::string::npos) << "the name is the rest of the line";
  EXPECT_NE(r.err.find("added 2 of 2; 0 failed, 0 invalid lines"), std::string::npos) << r.err;
}

TEST(CliRetries, IdempotentRequestsOutlastFaults) {
  Service svc({"--pin-delay", "0", "--fail-rate", "0.3", "--seed", "5"});
  std::string id;
  // Nearly a third of the adds meet a fault, so the test tries again itself, up to 20 times, until
  // one id is there to ask about.
  for (int i = 0; i < 20 && id.empty(); ++i) {
    CliRun add = svc({"--json", "add", kCidV1});
    if (add.status == 0) id = OneObject(add)["requestid"];
  }
  ASSERT_FALSE(id.empty()) << "adds are not retried, but some get through";

  int without = 0;
  // Each comparison adds 1 for a run that failed. This is the counter-check: had no query failed
  // without retries, the successes with --retries 10 below would prove nothing.
  for (int i = 0; i < 20; ++i) without += svc({"status", id, "--retries", "0"}).status != 0;
  EXPECT_GT(without, 0) << "with no retries some queries meet a fault";
  for (int i = 0; i < 20; ++i) {
    CliRun r = svc({"--json", "status", id, "--retries", "10"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The smallest page size makes a listing out of the most requests, each of which has to get past
  // the faults.
  CliRun ls = svc({"--json", "ls", "--retries", "10", "--page-size", "1"});
  EXPECT_EQ(ls.status, 0) << ls.err;
}

// --- output that cannot be written ----------------------------------------------

struct UnwritableCase {
  const char* name;
  Unwritable out;
  // The system's own text for the error behind the failed write, which the message has to end
  // with.
  const char* reason;
};

class CliUnwritableOutput : public ::testing::TestWithParam<UnwritableCase> {};

// Every command whose output is lost says so and fails, and claims nothing
// after it.
TEST_P(CliUnwritableOutput, FailsWithTheReason) {
  const UnwritableCase& c = GetParam();
  Service svc({"--pin-delay", "0"});
  const std::string id = OneObject(svc({"--json", "add", kCidV1}))["requestid"];
  ASSERT_FALSE(id.empty());
  TempDir home;
  // Points the program's home and configuration at the temporary directory, so the service stored
  // below neither reads nor changes the settings of whoever runs the tests.
  const std::vector<EnvEdit> stored = {{"HOME", home.Path().string()},
                                       {"XDG_CONFIG_HOME", (home.Path() / "config").string()}};
  std::ofstream(home.File("key")) << svc.Token() << "\n";
  // Stores one service so that "service ls" has a line to print. With nothing to write, a broken
  // output might never be noticed.
  ASSERT_EQ(Varnolt({"service", "add", "local", svc.Url(), "--key-file", home.File("key")}, stored)
                .status,
            0);

  // Commands that need the service stand next to ones that do not, such as cid, --help and
  // --version, since the rule is about the output and not about where it comes from. Adding the
  // CID again and again is harmless to the checks, which look at the status and the messages
  // alone.
  const std::vector<std::vector<std::string>> commands = {
      {"ls"},          {"--json", "ls"}, {"status", id}, {"--json", "status", id},
      {"add", kCidV0}, {"stat"},         {"export"},     {"cid", kCidV1},
      {"--help"},      {"ls", "--help"}, {"--version"}};
  // As text, or as the error object with --json.
  const std::string why = std::string("cannot write standard output: ") + c.reason;
  auto says = [&](const std::vector<std::string>& args, const std::string& err) {
    // The form of the error is chosen by the first argument, so rows that want JSON must put
    // --json there.
    const bool json = args[0] == "--json";
    return err.find(json ? "{\"input\":null,\"error\":\"" + why + "\"" : "varnolt: " + why) !=
           std::string::npos;
  };
  for (const auto& args : commands) {
    CliRun r = VarnoltInto(c.out, args, svc.Env());
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
    EXPECT_TRUE(says(args, r.err)) << args[0] << ": " << r.err;
    // A summary such as a count of pins must not follow the error, or the lost output would read
    // as delivered.
    EXPECT_EQ(r.err.find(" pins"), std::string::npos) << args[0] << ": " << r.err;
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"service", "ls"}, {"--json", "service", "ls"}}) {
    CliRun r = VarnoltInto(c.out, args, stored);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(says(args, r.err)) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUnwritableOutput,
    ::testing::Values(UnwritableCase{"FullDisk", Unwritable::kFullDisk, "No space left on device"},
                      UnwritableCase{"ClosedPipe", Unwritable::kClosedPipe, "Broken pipe"}),
    [](const auto& info) { return std::string(info.param.name); });

// An export into a file on a full disk says why, and claims no count.
TEST(CliUnwritableFile, ExportSaysWhyItCannotWrite) {
  Service svc({"--pin-delay", "0"});
  ASSERT_EQ(svc({"add", kCidV1}).status, 0);
  // On Linux /dev/full opens like any file and refuses every write for lack of space, so the
  // failure comes while writing and not when the file is opened.
  CliRun r = svc({"export", "-o", "/dev/full"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("export: cannot write \"/dev/full\": No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(" pins"), std::string::npos) << r.err;
}

// A file that cannot be made fails the export as a write would, with why.
TEST(CliUnwritableFile, ExportIntoAMissingDirectorySaysWhy) {
  Service svc({"--pin-delay", "0"});
  TempDir dir;
  // The compressed form is tried too, and must give the same message with the path in it. Here the
  // directory is missing, so no file can be created at all.
  for (const char* name : {"pins.jsonl", "pins.jsonl.gz"}) {
    const std::string path = (dir.Path() / "missing" / name).string();
    CliRun r = svc({"export", "-o", path});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("export: cannot write \"" + path + "\": No such file or directory"),
              std::string::npos)
        << r.err;
  }
}

// A listing that fails leaves no summary that reads as a whole export.
TEST(CliExportSummary, AListingThatFailsLeavesNoWholeCount) {
  Service svc({"--pin-delay", "0"});
  ASSERT_EQ(svc({"add", kCidV1}).status, 0);
  std::vector<EnvEdit> env = {{"PS_URL", svc.Url()}, {"PS_KEY", "not-the-key"}};
  CliRun r = Varnolt({"export"}, env);
  // The refused key gives status 4, not the 1 of a failed write. The summary names the 0 pins
  // written and says that the listing failed, so it cannot pass for the export of an empty
  // service.
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("export: 0 pins, then the listing failed"), std::string::npos) << r.err;
}

TEST(CliSecrets, TheKeyNeverAppears) {
  Service svc({"--pin-delay", "0"});
  TempDir dir;
  const std::filesystem::path key_file = dir.Path() / "key";
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before a run reads it. The key is followed by a line break, which must not become part of the
  // key sent.
  std::ofstream(key_file) << svc.Token() << "\n";

  const std::string id = OneObject(svc({"--json", "add", kCidV1}))["requestid"];
  // The key from the file, with every log on and debug dumps asked for.
  std::vector<EnvEdit> env = {
      {"PS_URL", svc.Url()}, {"GOLOG_LOG_LEVEL", "debug"}, {"KAVO_LOGGING", "debug"}};
  // The runs cover successes, an unknown id, a wrong path and a service that cannot be reached,
  // since an error message is as likely a place for the key to turn up as a log. The first two
  // must stay in front, as they are checked by index below.
  std::vector<CliRun> runs = {
      Varnolt({"ls", "--key-file", key_file.string()}, env),
      Varnolt({"--json", "status", id, "--key-file", key_file.string()}, env),
      Varnolt({"wait", id, "--key-file", key_file.string()}, env),
      Varnolt({"stat", "--key-file", key_file.string()}, env),
      svc({"status", "no-such-id"}),
      svc({"add", kCidV0, "--url", svc.Url() + "/wrong"}),
      Varnolt({"ls"}, {{"PS_URL", "http://127.0.0.1:1"}, {"PS_KEY", svc.Token()}}),
  };
  for (const auto& r : runs) {
    EXPECT_EQ(r.out.find(svc.Token()), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(svc.Token()), std::string::npos) << r.err;
  }
  // Without these two the search could pass for an empty reason: a run that stopped before it used
  // the key has nothing to leak.
  EXPECT_EQ(runs[0].status, 0) << runs[0].err;
  EXPECT_EQ(runs[1].status, 0) << runs[1].err;

  // A wrong key is refused, and still not shown.
  CliRun wrong = Varnolt({"ls"}, {{"PS_URL", svc.Url()}, {"PS_KEY", "wrong-key-123"}});
  EXPECT_EQ(wrong.status, 4);
  EXPECT_NE(wrong.err.find("UNAUTHORIZED"), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.err.find("wrong-key-123"), std::string::npos);
}

}  // namespace
}  // namespace varnolt::testing
