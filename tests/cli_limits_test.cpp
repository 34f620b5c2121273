// The bulk commands and single requests against services that say no: a
// rate limit (429 with Retry-After), a refused key, a service gone silent;
// add --from sending lines as a pipe brings them, and a stopped add --from
// finished by a re-run with --skip-existing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/json_reader.hpp"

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

// The listings of --skip-existing keep to the limit's pace with the adds.
TEST(CliRateLimit, ARunThatAsksFirstGoesThroughALimit) {
  SimService svc({"--pin-delay", "0", "--rate-limit", "80,10"});
  TempDir dir;
  const auto cids = ManyCids(120);
  const auto file = [&](std::string_view name, std::size_t n) {
    std::ofstream f(dir.Path() / name);
    for (std::size_t i = 0; i < n; ++i) f << cids[i] << "\n";
    return (dir.Path() / name).string();
  };
  const std::string half = file("half", 60), all = file("all", 120);
  ASSERT_EQ(svc({"add", "--from", half, "--concurrency", "16"}).status, 0);
  CliRun r = svc({"add", "--from", all, "--skip-existing", "--concurrency", "16"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("added 60 of 120; 0 failed, 0 invalid lines, skipped 60 already there"),
            std::string::npos)
      << r.err;
  ExpectEachOnce(svc, cids);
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
  EXPECT_NE(r.err.find("; re-run with --skip-existing to add only what is not there\n"),
            std::string::npos)
      << r.err;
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

class CliBulkStream : public ::testing::TestWithParam<std::string> {};

// Lines from a pipe are sent and reported while the pipe is still open;
// with --skip-existing too, whose batch of 10 goes when no more lines come.
TEST_P(CliBulkStream, APipeIsSentAsItsLinesCome) {
  SimService svc({"--pin-delay", "0"});
  TempDir dir;
  const auto fifo = dir.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto cids = ManyCids(3);
  Child child({"/bin/sh", "-c", "exec \"$0\" -q add --from - $2 < \"$1\"", BinDir() + "/varnolt",
               fifo.string(), GetParam()},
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

INSTANTIATE_TEST_SUITE_P(Flags, CliBulkStream, ::testing::Values("", "--skip-existing"),
                         [](const auto& info) {
                           return info.param.empty() ? std::string("Plain")
                                                     : std::string("SkipExisting");
                         });

// --- a stopped run, and the re-run that finishes it ---------------------------------

// A varnolt-sim behind a loopback server that hands requests on and keeps
// what reached the sim. Until Open, the adds after the first `adds` are
// answered `status` (a refused key, a used-up quota) without reaching the
// sim, or, with `status` 0, reach it and get their answer only after the
// client has given up on it, as over a network that loses answers.
class Gate {
 public:
  Gate(int adds, int status, std::string body)
      : adds_(adds),
        status_(status),
        body_(std::move(body)),
        sim_({"--pin-delay", "0"}),
        server_([this](const Seen& req, httplib::Response& res) { pass(req, res); }) {}

  std::vector<EnvEdit> Env() const { return {{"PS_URL", server_.URL()}, {"PS_KEY", sim_.Token()}}; }
  const SimService& Sim() const { return sim_; }
  // Once the adds that reached the gate have reached the sim (a stopped
  // run may leave while the last are on their way), every request passes.
  void Open() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(passed_.wait_for(lock, seconds(20), [&] { return passing_ == 0; }));
    open_ = true;
  }
  struct Reached {
    std::string method, cid_filter, status_filter, body;
  };
  std::vector<Reached> Requests() const {
    std::lock_guard guard(mu_);
    return reached_;
  }

 private:
  void pass(const Seen& req, httplib::Response& res) {
    bool late = false;
    {
      std::lock_guard guard(mu_);
      const bool held_back = !open_ && req.method == "POST" && posts_ >= adds_;
      if (held_back && status_ != 0) {
        res.status = status_;
        res.set_content(body_, "application/json");
        return;
      }
      late = held_back;
      if (req.method == "POST") ++posts_;
      reached_.push_back({req.method, req.Param("cid"), req.Param("status"), req.body});
      ++passing_;
    }
    httplib::Client sim(sim_.Url());
    const httplib::Headers headers = {{"Authorization", req.Header("Authorization")}};
    auto answer = req.method == "POST"
                      ? sim.Post(req.target.c_str(), headers, req.body, "application/json")
                      : sim.Get(req.target.c_str(), headers);
    {
      std::lock_guard guard(mu_);
      --passing_;
    }
    passed_.notify_all();
    if (late) std::this_thread::sleep_for(seconds(1));
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    res.set_content(answer->body, "application/json");
  }

  const int adds_, status_;
  const std::string body_;
  SimService sim_;
  mutable std::mutex mu_;
  std::condition_variable passed_;
  bool open_ = false;
  int posts_ = 0;
  int passing_ = 0;  // requests on their way to the sim
  std::vector<Reached> reached_;
  HttpServer server_;
};

// The CID of an add's body.
std::string CidOfBody(const std::string& body) {
  json::Document doc;
  auto v = doc.Parse(body);
  if (!v || v->type() != json::Type::kObject) return {};
  for (const auto [k, c] : v->AsObject()) {
    if (k == "cid" && c.type() == json::Type::kString) return std::string(c.String());
  }
  return {};
}

struct StopCase {
  std::string name;
  int status;  // of the answers that stop the run; 0: answers that come too late
  std::string body;
  std::vector<std::string> flags;
  int exit;
  std::string why;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class CliBulkResume : public ::testing::TestWithParam<StopCase> {};

// A run stopped after 12 adds says how to finish it; the re-run with
// --skip-existing asks the sim for the file's CIDs 10 at a time, in the
// file's order, and sends only what the sim does not hold: over both runs
// every CID reaches the sim once, those whose answers were lost too.
TEST_P(CliBulkResume, ARerunWithSkipExistingSendsEachCidOnce) {
  const StopCase& c = GetParam();
  constexpr std::size_t kLines = 45;
  const auto cids = ManyCids(kLines);
  TempDir dir;
  const std::string file = (dir.Path() / "cids").string();
  {
    std::ofstream f(file);
    for (const auto& cid : cids) f << cid << "\n";
  }
  Gate gate(12, c.status, c.body);
  std::vector<std::string> first_args = {"add", "--from", file, "--concurrency", "4"};
  first_args.insert(first_args.end(), c.flags.begin(), c.flags.end());
  CliRun first = Varnolt(first_args, gate.Env(), seconds(30));
  EXPECT_EQ(first.status, c.exit) << first.err;
  // Every line is counted, the unsent among them.
  EXPECT_NE(first.err.find(Sprintf(" of %d; ", kLines)), std::string::npos) << first.err;
  EXPECT_NE(first.err.find(" not sent"), std::string::npos) << first.err;
  const std::string stop_line = "stopped: " + c.why;
  const std::size_t at = first.err.find(stop_line);
  ASSERT_NE(at, std::string::npos) << first.err;
  const std::string said = first.err.substr(at, first.err.find('\n', at) - at);
  EXPECT_TRUE(said.ends_with("; re-run with --skip-existing to add only what is not there"))
      << said;
  gate.Open();
  const std::size_t reached_first = gate.Requests().size();
  std::size_t held = 0;
  for (const auto& r : gate.Requests()) held += r.method == "POST";
  ASSERT_GE(held, 12u);
  ASSERT_LT(held, kLines);

  CliRun again = Varnolt({"add", "--from", file, "--skip-existing"}, gate.Env(), seconds(30));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find(Sprintf("added %d of %d; 0 failed, 0 invalid lines, skipped %d already "
                                   "there",
                                   kLines - held, kLines, held)),
            std::string::npos)
      << again.err;

  std::map<std::string, int> posted;
  std::vector<std::string> batches;  // the CID filters of the re-run, each once
  const auto reached = gate.Requests();
  for (std::size_t i = 0; i < reached.size(); ++i) {
    const auto& r = reached[i];
    if (r.method == "POST") ++posted[CidOfBody(r.body)];
    if (i < reached_first || r.method != "GET") continue;
    EXPECT_EQ(r.status_filter, "queued,pinning,pinned");
    if (batches.empty() || batches.back() != r.cid_filter) batches.push_back(r.cid_filter);
  }
  for (const auto& cid : cids) EXPECT_EQ(posted[cid], 1) << cid;
  EXPECT_EQ(posted.size(), kLines);
  std::vector<std::string> want;
  for (std::size_t i = 0; i < kLines; i += 10) {
    std::string filter;
    for (std::size_t j = i; j < std::min(kLines, i + 10); ++j)
      filter += (j > i ? "," : "") + cids[j];
    want.push_back(filter);
  }
  EXPECT_EQ(batches, want);
  ExpectEachOnce(gate.Sim(), cids);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, CliBulkResume,
    ::testing::Values(
        StopCase{"RefusedKey",
                 401,
                 R"({"error":{"reason":"UNAUTHORIZED","details":"no such key"}})",
                 {},
                 4,
                 "the service refused the key; nothing more was sent"},
        StopCase{"RefusedKeyWhileAskingFirst",
                 401,
                 R"({"error":{"reason":"UNAUTHORIZED","details":"no such key"}})",
                 {"--skip-existing"},
                 4,
                 "the service refused the key; nothing more was sent"},
        StopCase{"UsedUpQuota",
                 402,
                 R"({"error":{"reason":"INSUFFICIENT_FUNDS","details":"no more pins"}})",
                 {},
                 1,
                 "the service takes no more pins on this account; nothing more was sent"},
        StopCase{"AnswersLost",
                 0,
                 "",
                 {"--stall-timeout", "0.3"},
                 1,
                 "the service answered none of the last 12 requests; nothing more was sent"}),
    [](const auto& info) { return info.param.name; });

// The flags that ask first go with --from only, and --add-differing with
// --skip-existing.
TEST(CliBulkResume, TheFlagsThatAskFirstNeedWhatTheyGoWith) {
  SimService svc;
  CliRun lone = svc({"add", std::string(kCidV1), "--skip-existing"});
  EXPECT_EQ(lone.status, 2);
  EXPECT_NE(lone.err.find("--skip-existing goes with --from FILE"), std::string::npos) << lone.err;
  TempDir dir;
  const std::string file = (dir.Path() / "cids").string();
  std::ofstream(file) << kCidV1 << "\n";
  CliRun differing = svc({"add", "--from", file, "--add-differing"});
  EXPECT_EQ(differing.status, 2);
  EXPECT_NE(differing.err.find("--add-differing goes with --skip-existing"), std::string::npos)
      << differing.err;
}

}  // namespace
}  // namespace varnolt::testing
