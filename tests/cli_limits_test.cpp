// The bulk commands and single requests against services that say no: a
// rate limit (429 with Retry-After), a refused key, a service gone silent;
// and add --from sending lines as a pipe brings them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/base/json_reader.hpp"

namespace varnolt::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How often the service holds each CID, in any status, as a listing with
// retries through its limit finds them.
std::map<std::string, int> Held(const SimService& svc) {
  CliRun r = svc({"--json", "ls", "--status", "queued,pinning,pinned,failed", "--limit", "1000",
                  "--retries", "10"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> out;
  json::Document doc;
  for (const auto& line : Lines(r.out)) {
    auto v = doc.Parse(line);
    if (!v || v->type() != json::Type::kObject) continue;
    for (const auto [key, value] : v->AsObject()) {
      if (key != "pin" || value.type() != json::Type::kObject) continue;
      for (const auto [k, c] : value.AsObject()) {
        if (k == "cid" && c.type() == json::Type::kString) ++out[std::string(c.String())];
      }
    }
  }
  return out;
}

void ExpectEachOnce(const SimService& svc, const std::vector<std::string>& cids) {
  const auto held = Held(svc);
  EXPECT_EQ(held.size(), cids.size());
  for (const auto& cid : cids) EXPECT_EQ(held.contains(cid) ? held.at(cid) : 0, 1) << cid;
}

// The refusals the summary says were sent again.
int Refusals(const std::string& err) {
  const std::size_t at = err.find(" refused by the service's rate limit");
  if (at == std::string::npos) return 0;
  const std::size_t open = err.rfind('(', at);
  return std::stoi(err.substr(open + 1, at - open - 1));
}

// --- rate limits -------------------------------------------------------------------

// Far more requests than the limit lets through at once (80 a second, 10
// at once): every pin goes in once, the refusals sent again, none of them a
// failure.
TEST(CliRateLimit, BulkAddImportAndCopyPinEachOnceThroughALimit) {
  const std::vector<std::string> limited = {"--pin-delay", "0", "--rate-limit", "80,10"};
  TempDir dir;
  const auto cids = ManyCids(120);
  {
    std::ofstream f(dir.Path() / "cids");
    for (const auto& c : cids) f << c << "\n";
  }
  SimService added(limited);
  CliRun add = added({"add", "--from", (dir.Path() / "cids").string(), "--concurrency", "16"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.err.find("added 120 of 120; 0 failed"), std::string::npos) << add.err;
  EXPECT_GT(Refusals(add.err), 0) << "the limit should have refused some: " << add.err;
  ExpectEachOnce(added, cids);

  // An export's lines into a limited service.
  const auto more = ManyCids(80, 1000);
  {
    std::ofstream f(dir.Path() / "export");
    for (const auto& c : more)
      f << R"({"pin":{"cid":")" << c << R"("},"status":"pinned"})"
        << "\n";
  }
  SimService imported(limited);
  CliRun imp = imported({"import", (dir.Path() / "export").string(), "--concurrency", "16"});
  EXPECT_EQ(imp.status, 0) << imp.err;
  ExpectEachOnce(imported, more);

  // A copy from a service without a limit into one with.
  SimService source({"--pin-delay", "0"});
  ASSERT_EQ(source({"add", "--from", (dir.Path() / "cids").string()}).status, 0);
  SimService copied(limited);
  const auto key = dir.Path() / "key";
  std::ofstream(key) << copied.Token() << "\n";
  CliRun cp = source({"copy", "--to-url", copied.Url(), "--to-key-file", key.string(), "--status",
                      "queued,pinning,pinned", "--concurrency", "16"});
  EXPECT_EQ(cp.status, 0) << cp.err;
  EXPECT_NE(cp.err.find("added 120, already there 0, failed 0"), std::string::npos) << cp.err;
  ExpectEachOnce(copied, cids);
}

// A single add refused by the limit is sent again and pins once; one that
// the service asks to wait longer for than the client waits says so.
TEST(CliRateLimit, ASingleRequestWaitsOrSaysHowLongTheServiceAskedFor) {
  std::atomic<int> posts{0};
  HostileServer svc([&](const HostileRequest& r) {
    if (r.method == "POST" && ++posts == 1) {
      return Reply::Answer(429, {{"Retry-After", "0"}}, "");
    }
    if (r.method == "POST") {
      return Reply::Json(202, R"({"requestid":"r1","status":"queued","created":)"
                              R"("2024-05-01T10:00:00Z","pin":{"cid":")" +
                                  std::string(kCidV1) + R"("},"delegates":[]})");
    }
    return Reply::Answer(429, {{"Retry-After", "120"}}, "");
  });
  const std::vector<EnvEdit> env = {{"PS_URL", svc.URL()}, {"PS_KEY", "test-key"}};
  CliRun add = Varnolt({"add", kCidV1}, env);
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(posts.load(), 2);

  CliRun status = Varnolt({"status", "r1"}, env);
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.err.find("the service's rate limit refused the request and asked to wait 120 s"),
            std::string::npos)
      << status.err;
}

// --- what will not pass --------------------------------------------------------------

TEST(CliBulkStop, AWrongKeyStopsAfterTheFirstAnswerWithOneMessage) {
  SimService svc({"--pin-delay", "0"});
  TempDir dir;
  {
    std::ofstream f(dir.Path() / "cids");
    for (const auto& c : ManyCids(2000)) f << c << "\n";
  }
  CliRun r = Varnolt({"add", "--from", (dir.Path() / "cids").string()},
                     {{"PS_URL", svc.Url()}, {"PS_KEY", "not-the-key-at-all"}});
  EXPECT_EQ(r.status, 4) << r.err;
  // The reason once, and the summary.
  EXPECT_EQ(Lines(r.err).size(), 2u) << r.err;
  EXPECT_NE(r.err.find("stopped: the service refused the key; nothing more was sent"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("401"), std::string::npos) << r.err;
  // Those in flight when it came failed too; the rest was never sent.
  const std::size_t at = r.err.find("added 0 of 2000; ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const int failed = std::stoi(r.err.substr(at + 17));
  EXPECT_LE(failed, 32) << r.err;
  EXPECT_NE(r.err.find(Sprintf(", %d not sent", 2000 - failed)), std::string::npos) << r.err;
}

TEST(CliBulkStop, ASilentServiceEndsTheRunAfterARunOfTimeOuts) {
  HostileServer svc([](const HostileRequest&) { return Reply::Stall(); }, seconds(20));
  TempDir dir;
  {
    std::ofstream f(dir.Path() / "cids");
    for (const auto& c : ManyCids(60)) f << c << "\n";
  }
  CliRun r = Varnolt({"add", "--from", (dir.Path() / "cids").string(), "--concurrency", "4",
                      "--stall-timeout", "0.3"},
                     {{"PS_URL", svc.URL()}, {"PS_KEY", "test-key"}}, seconds(30));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("stopped: the service answered none of the last 12 requests; nothing "
                       "more was sent"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" not sent"), std::string::npos) << r.err;
  // A fourth round may have gone out; the rest did not.
  EXPECT_LE(svc.Requests().size(), 16u);
}

// --- what a bulk add shows and when ------------------------------------------------------

TEST(CliBulkDebug, TracesEveryExchangeWithTheKeyMasked) {
  SimService svc({"--pin-delay", "0"});
  TempDir dir;
  {
    std::ofstream f(dir.Path() / "cids");
    for (const auto& c : ManyCids(3)) f << c << "\n";
  }
  CliRun r = svc({"--debug", "add", "--from", (dir.Path() / "cids").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t posts = 0;
  for (std::size_t at = r.err.find("debug: POST " + svc.Url() + "/pins\n"); at != std::string::npos;
       at = r.err.find("debug: POST " + svc.Url() + "/pins\n", at + 1)) {
    ++posts;
  }
  EXPECT_EQ(posts, 3u) << r.err;
  EXPECT_NE(r.err.find("> Authorization: Bearer xxxxx"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("< HTTP/1.1 202"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(svc.Token()), std::string::npos);
}

// Lines from a pipe are sent and reported while the pipe is still open.
TEST(CliBulkStream, APipeIsSentAsItsLinesCome) {
  SimService svc({"--pin-delay", "0"});
  TempDir dir;
  const auto fifo = dir.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto cids = ManyCids(3);
  Child child({"/bin/sh", "-c", "exec \"$0\" -q add --from - < \"$1\"", BinDir() + "/varnolt",
               fifo.string()},
              svc.Env(), dir.Path() / "out", dir.Path() / "err");
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string first = cids[0] + "\n" + cids[1] + "\n";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // Both rows come while the pipe stays open.
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  while (Lines(child.Out()).size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(Lines(child.Out()).size(), 2u) << child.Out() << child.Err();
  const std::string last = cids[2] + "\n";
  ASSERT_EQ(::write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
  ::close(fd);
  EXPECT_EQ(child.Wait(seconds(30)), 0) << child.Err();
  EXPECT_EQ(Lines(child.Out()).size(), 3u) << child.Out();
  EXPECT_NE(child.Err().find("added 3 of 3"), std::string::npos) << child.Err();
}

}  // namespace
}  // namespace varnolt::testing
