// The varnolt program against services set up as providers run them: times
// kept to the second and pages capped below what a listing asks for, so
// that more pins share one creation time than a page holds. No request can
// list those pins past the page's end; what matters is that a command
// never claims it saw them all, and never pins twice what it missed. And a
// service (or a gateway before it) whose listing answers hold no results,
// and a removal by filter of a remote service stopped by Ctrl-C; with
// --json, what the service answered about a request gone.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace varnolt::testing {
namespace {

constexpr int kCap = 7;
constexpr int kPins = 20;

// Second-precision times and pages of kCap: kPins added at once share a
// creation time, most likely all of them.
struct CappedService : SimService {
  CappedService()
      : SimService(
            {"--pin-delay", "0", "--time-precision", "s", "--page-cap", std::to_string(kCap)}) {}
};

std::string WriteCids(const TempDir& dir) {
  const std::string path = (dir.Path() / "cids.txt").string();
  std::ofstream out(path);
  for (const auto& cid : ManyCids(kPins)) out << cid << "\n";
  return path;
}

// An export of the pins of WriteCids, as the lines of a backup.
std::string WriteBackup(const TempDir& dir) {
  const std::string path = (dir.Path() / "backup.jsonl").string();
  std::ofstream out(path);
  int n = 0;
  for (const auto& cid : ManyCids(kPins)) {
    out << R"({"requestid":"r)" << n << R"(","status":"pinned","created":"2024-05-01T10:00:00Z",)"
        << R"("pin":{"cid":")" << cid << R"("},"delegates":[]})"
        << "\n";
    ++n;
  }
  return path;
}

bool Mentions(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

TEST(CliCappedPages, AListingThatMissesTiedPinsSaysSoAndClaimsNoWholeList) {
  CappedService svc;
  TempDir dir;
  CliRun add = svc({"add", "--from", WriteCids(dir)});
  ASSERT_EQ(add.status, 0) << add.err;

  CliRun ls = svc({"-q", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  const std::size_t shown = Lines(ls.out).size();
  if (shown < static_cast<std::size_t>(kPins)) {
    EXPECT_TRUE(Mentions(ls.err, "more may share that time"))
        << "listed " << shown << " of " << kPins << " without a word:\n"
        << ls.err;
  }
  EXPECT_FALSE(Mentions(ls.err, "every pin was listed"))
      << "listed " << shown << " of " << kPins << ":\n"
      << ls.err;
}

// The listing of what the target holds stops short of pins it cannot
// reach, and the import says so before it adds what it did not see.
TEST(CliCappedPages, AnImportSaysWhereItsListingMayHaveMissedPins) {
  CappedService to;
  TempDir dir;
  ASSERT_EQ(to({"add", "--from", WriteCids(dir)}).status, 0);
  CliRun r = to({"import", WriteBackup(dir)});
  EXPECT_EQ(r.status, 0) << r.err;
  if (!Mentions(r.err, "added 0,")) {
    EXPECT_TRUE(Mentions(r.err, "import: listing what the service holds: warning: "))
        << "added what its listing could not see without a word:\n"
        << r.err;
  }
}

// What the listing of the target missed is looked up by CID before it is
// added, so that nothing is pinned twice.
TEST(CliCappedPages, ASecondImportPinsNothingTwice) {
  CappedService to;
  TempDir dir;
  const std::string backup = WriteBackup(dir);
  CliRun first = to({"import", backup});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(Mentions(first.err, "added " + std::to_string(kPins) + ",")) << first.err;
  CliRun second = to({"import", backup});
  EXPECT_TRUE(Mentions(second.err, "added 0,") || second.status != 0)
      << "a second import pinned again what it could not list:\n"
      << second.err;
}

std::string KeyFile(const TempDir& dir, const SimService& svc) {
  const std::string path = (dir.Path() / "to-key").string();
  std::ofstream(path) << svc.Token() << "\n";
  return path;
}

// The listings of chosen CIDs in a --debug trace.
std::size_t CidListings(const std::string& trace) {
  std::size_t n = 0;
  for (const std::string& line : Lines(trace)) {
    if (Mentions(line, "GET ") && Mentions(line, "/pins?") && Mentions(line, "cid=")) ++n;
  }
  return n;
}

// A copy into such a service, for real and dry, finds what its listing of
// the target missed; a copy whose listing was whole asks nothing more.
TEST(CliCappedPages, ACopyPinsNothingTwice) {
  SimService from({"--pin-delay", "0"});
  CappedService to;
  TempDir dir;
  ASSERT_EQ(from({"add", "--from", WriteCids(dir)}).status, 0);
  ASSERT_EQ(to({"add", "--from", WriteCids(dir)}).status, 0);
  const std::vector<std::string> copy = {"copy", "--to-url", to.Url(), "--to-key-file",
                                         KeyFile(dir, to)};
  for (const bool dry : {true, false}) {
    std::vector<std::string> args = copy;
    if (dry) args.push_back("--dry-run");
    CliRun r = from(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Mentions(r.err, std::string(dry ? "would add 0," : "added 0,") + " already there " +
                                    std::to_string(kPins)))
        << (dry ? "dry: " : "") << r.err;
    EXPECT_TRUE(Lines(r.out).empty()) << r.out;
  }
  // Into a service that keeps its rules, with its pins there already.
  SimService plain({"--pin-delay", "0"});
  ASSERT_EQ(plain({"add", "--from", WriteCids(dir)}).status, 0);
  CliRun whole =
      from({"--debug", "copy", "--to-url", plain.Url(), "--to-key-file", KeyFile(dir, plain)});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(Mentions(whole.err, "added 0, already there " + std::to_string(kPins))) << whole.err;
  EXPECT_EQ(CidListings(whole.err), 0u) << whole.err;
}

// add --from --skip-existing asks ten CIDs at a time, more than the
// service's page of one time holds: what a batch's listing did not show is
// asked again, and nothing is added twice.
TEST(CliCappedPages, AnAddThatSkipsWhatIsThereAddsNothingTwice) {
  CappedService svc;
  TempDir dir;
  const std::string cids = WriteCids(dir);
  ASSERT_EQ(svc({"add", "--from", cids}).status, 0);
  CliRun again = svc({"-q", "add", "--from", cids, "--skip-existing"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Mentions(again.err, "skipped " + std::to_string(kPins) + " already there"))
      << again.err;
}

// Against a service that keeps its rules, whatever the import adds goes
// without a listing of its CIDs; against one that caps pages of one time,
// the pins it did not list are asked for ten CIDs at a time, and only they.
TEST(CliCappedPages, OnlyAListingThatMayMissPinsIsFollowedByListingsOfCids) {
  TempDir dir;
  const std::string backup = WriteBackup(dir);
  {
    SimService plain({"--pin-delay", "0"});
    ASSERT_EQ(plain({"add", "--from", WriteCids(dir)}).status, 0);
    CliRun r = plain({"--debug", "import", backup});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Mentions(r.err, "added 0, already there " + std::to_string(kPins))) << r.err;
    EXPECT_EQ(CidListings(r.err), 0u) << r.err;
  }
  {
    SimService empty({"--pin-delay", "0"});
    CliRun r = empty({"--debug", "import", backup});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Mentions(r.err, "added " + std::to_string(kPins) + ", already there 0")) << r.err;
    EXPECT_EQ(CidListings(r.err), 0u) << r.err;
  }
  CappedService to;
  ASSERT_EQ(to({"add", "--from", WriteCids(dir)}).status, 0);
  CliRun r = to({"--debug", "import", backup});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Mentions(r.err, "added 0, already there " + std::to_string(kPins))) << r.err;
  // The pins beyond the first page of their time, ten at a time, and a
  // batch that meets the cap again by halves: fewer requests than pins
  // missed.
  const std::size_t asked = CidListings(r.err);
  EXPECT_GT(asked, 0u) << r.err;
  EXPECT_LE(asked, static_cast<std::size_t>(kPins - kCap)) << r.err;
}

// Ctrl-C half way through a removal by filter: every removal told is
// real, and the summary counts them and the deletes it cut short.
TEST(CliRemoveInterrupted, TellsWhatItRemovedAndExits130) {
  // Slow answers, so that the run is still going when it is stopped.
  SimService svc({"--pin-delay", "0", "--latency", "100", "--page-cap", "2"});
  TempDir dir;
  ASSERT_EQ(svc({"add", "--from", WriteCids(dir), "--concurrency", "20"}).status, 0);
  Child child({BinDir() + "/varnolt", "rm", "--status", "pinned", "--force"}, svc.Env(),
              dir.Path() / "out", dir.Path() / "err");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  child.Signal(SIGINT);
  ASSERT_EQ(child.Wait(std::chrono::seconds(20)), 130) << child.Err();
  const std::size_t told = Lines(child.Out()).size();
  EXPECT_NE(child.Err().find("rm interrupted: removed " + std::to_string(told)), std::string::npos)
      << child.Out() << child.Err();
  CliRun left = svc({"-q", "ls"});
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_LE(Lines(left.out).size() + told, static_cast<std::size_t>(kPins)) << child.Out();
  EXPECT_GT(Lines(left.out).size(), 0u) << "stopped before the end: " << child.Err();
}

// The wait's own words for a request gone keep the service's answer
// beside them: its status, reason and details are not null.
TEST(CliJsonErrors, AWaitForARequestGoneKeepsTheServicesAnswer) {
  SimService svc({"--pin-delay", "0"});
  for (const char* cmd : {"status", "wait"}) {
    CliRun r = svc({"--json", cmd, "no-such-request"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Mentions(r.err, R"("http_status":404,"reason":"NOT_FOUND")"))
        << cmd << ": " << r.err;
  }
}

}  // namespace
}  // namespace varnolt::testing
