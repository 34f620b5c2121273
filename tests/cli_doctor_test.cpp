// varnolt doctor against varnolt-sim: a service that keeps to the API
// passes every check, each way of bending it shows in its own check and in
// no other, and the pins the probe made are gone afterwards, also after the
// probe was killed half way (the next run removes them) or stopped by
// Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/process.hpp"
#include "varnolt/base/internal/json_reader.hpp"

namespace varnolt::testing {
namespace {

// Every check a run against a service that answers makes.
const std::set<std::string>& allChecks() {
  // Built on the first call and shared from then on. The conforming run compares its checks with
  // this set for equality, so a check the doctor gains or loses has to change here, and with it
  // the count of 25 in the table test. The check named earlier-runs is not in the set: a first run
  // on a fresh state directory must not report it.
  static const std::set<std::string> names = {"key",
                                              "add",
                                              "status",
                                              "names",
                                              "meta",
                                              "limit",
                                              "filter-cid",
                                              "count",
                                              "order",
                                              "ties",
                                              "precision",
                                              "filter-name-exact",
                                              "filter-name-iexact",
                                              "filter-name-partial",
                                              "filter-name-ipartial",
                                              "filter-status",
                                              "filter-time",
                                              "filter-meta",
                                              "replace",
                                              "delete",
                                              "errors",
                                              "cleanup",
                                              "rate-limit",
                                              "connection",
                                              "latency"};
  return names;
}

struct checkLine {
  std::string result;
  std::string seen;
  // Tells a member that was no string, such as null, from one that was an empty string; does is
  // empty in both cases.
  bool has_does = false;
  std::string does;
};

// The checks of a --json run by name; a line that is no check object fails
// the test.
std::map<std::string, checkLine> checksOf(const std::string& out) {
  std::map<std::string, checkLine> checks;
  for (const auto& line : Lines(out)) {
    json::Document doc;
    auto v = doc.Parse(line);
    EXPECT_TRUE(v && v->type() == json::Type::kObject) << line;
    // An EXPECT records the failure and goes on, and an ASSERT cannot be used in a function that
    // returns a value, so the bad line has to be skipped by hand before v is dereferenced.
    if (!v || v->type() != json::Type::kObject) continue;
    std::string name;
    checkLine c;
    std::set<std::string> members;
    for (const auto& [key, value] : v->AsObject()) {
      members.emplace(key);
      if (key == "name") name = value.String();
      if (key == "result") c.result = value.String();
      if (key == "seen") c.seen = value.String();
      if (key == "varnolt_does" && value.type() == json::Type::kString) {
        c.has_does = true;
        c.does = value.String();
      }
    }
    EXPECT_EQ(members, (std::set<std::string>{"name", "result", "seen", "varnolt_does"})) << line;
    EXPECT_FALSE(checks.contains(name)) << "twice: " << name;
    checks[name] = c;
  }
  return checks;
}

// Every pin request the service holds, in any status.
std::vector<std::string> pinsAt(const Sim& sim) {
  // All four statuses are named because a plain ls shows the pinned requests alone, and a request
  // left behind while queued or failed would go unseen.
  const CliRun ls = Varnolt({"ls", "-q", "--status", "queued,pinning,pinned,failed"},
                            {{"PS_URL", sim.Url()}, {"PS_KEY", sim.Token()}});
  // A listing that failed could leave the list empty, which reads as a service that holds nothing;
  // this expectation keeps such a run from passing.
  EXPECT_EQ(ls.status, 0) << ls.err;
  return Lines(ls.out);
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code overload a directory that does not exist gives an end iterator instead of
  // an exception, so the result is empty both for a missing directory and for an empty one. The
  // names come in no particular order.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// A doctor run's environment: the sim's URL and key, and a state
// directory that outlives the run.
std::vector<EnvEdit> doctorEnv(const Sim& sim, const std::filesystem::path& state) {
  return {{"PS_URL", sim.Url()}, {"PS_KEY", sim.Token()}, {"XDG_STATE_HOME", state.string()}};
}

TEST(CliDoctor, AConformingServicePassesEveryCheckAndKeepsNothing) {
  const Sim sim({"--pin-delay", "20"});
  const TempDir state;
  const CliRun run = Varnolt({"doctor", "--json"}, doctorEnv(sim, state.Path()));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto checks = checksOf(run.out);
  std::set<std::string> names;
  for (const auto& [name, c] : checks) {
    names.insert(name);
    EXPECT_EQ(c.result, "pass") << name << ": " << c.seen;
    EXPECT_FALSE(c.has_does) << name;
  }
  EXPECT_EQ(names, allChecks());
  EXPECT_NE(checks.at("key").seen.find("401"), std::string::npos) << checks.at("key").seen;
  EXPECT_NE(checks.at("connection").seen.find("HTTP/1.1"), std::string::npos);
  // Bounded: never more than 200 requests.
  EXPECT_NE(checks.at("rate-limit").seen.find("no 429 in 200 requests"), std::string::npos)
      << checks.at("rate-limit").seen;
  EXPECT_TRUE(pinsAt(sim).empty());
  EXPECT_TRUE(filesIn(state.Path() / "varnolt").empty());

  // The table says the same, for people.
  const CliRun table = Varnolt({"doctor"}, doctorEnv(sim, state.Path()));
  // This run shares the state directory with the one before it. Had that one left something
  // behind, an extra check would be listed and the count below would no longer be 25.
  EXPECT_EQ(table.status, 0) << table.out << table.err;
  EXPECT_TRUE(table.out.starts_with("CHECK")) << table.out;
  EXPECT_NE(table.out.find("25 pass, 0 warn, 0 fail"), std::string::npos) << table.out;
  EXPECT_TRUE(pinsAt(sim).empty());
}

TEST(CliDoctor, ARefusedKeyExitsWith4AndAddsNothing) {
  const Sim sim({"--pin-delay", "20"});
  const TempDir state;
  auto env = doctorEnv(sim, state.Path());
  // Index 1 is PS_KEY in the list doctorEnv returns, so the order there matters. A prefix on the
  // real token gives a value that cannot equal it.
  env[1].value = "not-the-key-" + sim.Token();
  const CliRun run = Varnolt({"doctor", "--json"}, env);
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  const auto checks = checksOf(run.out);
  // The run has to end at the key check, with no later check listed. It is an ASSERT because
  // at("key") below would throw on an empty map.
  ASSERT_EQ(checks.size(), 1u) << run.out;
  EXPECT_EQ(checks.at("key").result, "fail");
  EXPECT_NE(checks.at("key").seen.find("401"), std::string::npos) << checks.at("key").seen;
  EXPECT_TRUE(pinsAt(sim).empty());
  EXPECT_TRUE(filesIn(state.Path() / "varnolt").empty());
}

struct deviation {
  std::string label;
  std::vector<std::string> sim_args;
  std::set<std::string> not_passing;  // each warns or fails; every other check passes
  // Zero can go with checks that do not pass: the PageCap, WholeSeconds and RateLimited rows
  // expect it, while the other rows expect 1.
  int status;
  std::string check;  // one of not_passing, whose seen text says
  std::string seen;
};

class CliDoctorDeviation : public ::testing::TestWithParam<deviation> {};

TEST_P(CliDoctorDeviation, ShowsInItsCheckAlone) {
  const deviation& d = GetParam();
  std::vector<std::string> args = {"--pin-delay", "20"};
  args.insert(args.end(), d.sim_args.begin(), d.sim_args.end());
  const Sim sim(args);
  const TempDir state;
  const CliRun run = Varnolt({"doctor", "--json"}, doctorEnv(sim, state.Path()));
  EXPECT_EQ(run.status, d.status) << run.out << run.err;
  const auto checks = checksOf(run.out);
  // Walks the expected names and not the reported ones, so that a check missing from the output
  // fails. The ASSERT also guards the at() calls, here and after the loop, which throw on a name
  // that is not there.
  for (const auto& name : allChecks()) {
    ASSERT_TRUE(checks.contains(name)) << name << "\n" << run.out;
    const checkLine& c = checks.at(name);
    if (d.not_passing.contains(name)) {
      EXPECT_NE(c.result, "pass") << name << ": " << c.seen;
      // What varnolt does about it goes with it.
      EXPECT_TRUE(c.has_does) << name;
    } else {
      EXPECT_EQ(c.result, "pass") << name << ": " << c.seen;
    }
  }
  const std::string& said = checks.at(d.check).seen;
  EXPECT_NE(said.find(d.seen), std::string::npos) << said;
  EXPECT_TRUE(pinsAt(sim).empty());
  EXPECT_TRUE(filesIn(state.Path() / "varnolt").empty());
}

// The label becomes part of the test's name, so gtest needs it unique and made of letters, digits
// and underscores. A row lists every check its bend reaches: without stored names the four name
// filters have nothing to match, so DropsNames lists five checks.
INSTANTIATE_TEST_SUITE_P(
    Sim, CliDoctorDeviation,
    ::testing::Values(
        deviation{"CountPage", {"--count-page"}, {"count"}, 1, "count", "the page's length"},
        deviation{"IgnoresStatus",
                  {"--ignore-filter", "status"},
                  {"filter-status"},
                  1,
                  "filter-status",
                  "pins outside it"},
        deviation{"IgnoresName",
                  {"--ignore-filter", "name"},
                  {"filter-name-exact", "filter-name-iexact", "filter-name-partial",
                   "filter-name-ipartial"},
                  1,
                  "filter-name-partial",
                  "pins outside it"},
        deviation{"PageCap", {"--page-cap", "5"}, {"limit"}, 0, "limit", "pages capped at 5"},
        deviation{"OldestFirst", {"--order", "oldest"}, {"order"}, 1, "order", "oldest first"},
        deviation{"WholeSeconds",
                  {"--time-precision", "s"},
                  {"precision", "ties"},
                  0,
                  "precision",
                  "in whole seconds"},
        deviation{"DropsNames",
                  {"--drop-names"},
                  {"names", "filter-name-exact", "filter-name-iexact", "filter-name-partial",
                   "filter-name-ipartial"},
                  1,
                  "names",
                  "without its name"},
        // Burst 30, then 20 a second: the probe's own requests meet the
        // limit, which it waits out.
        deviation{"RateLimited",
                  {"--rate-limit", "20,30", "--rate-limit-headers", "both"},
                  {"rate-limit"},
                  0,
                  "rate-limit",
                  "Retry-After: 1"}),
    [](const auto& info) { return info.param.label; });

// Whole seconds beside a cap on pages: no larger page gets past more pins
// of one second than the cap, and the doctor does not claim one does.
TEST(CliDoctor, CappedPagesOfWholeSecondsAreNotSaidToBeGotPast) {
  const Sim sim({"--pin-delay", "20", "--page-cap", "5", "--time-precision", "s"});
  const TempDir state;
  const CliRun run = Varnolt({"doctor", "--json"}, doctorEnv(sim, state.Path()));
  const auto checks = checksOf(run.out);
  // With at most 5 pins to a page and times cut to whole seconds, six pins of one second already
  // fill more than a page. Both checks must therefore name the cap in what varnolt does, and
  // neither may promise that no pin is skipped.
  for (const char* name : {"precision", "ties"}) {
    ASSERT_TRUE(checks.contains(name)) << name << "\n" << run.out;
    const checkLine& c = checks.at(name);
    EXPECT_NE(c.result, "pass") << name << ": " << c.seen;
    EXPECT_NE(c.does.find("up to the cap of 5"), std::string::npos) << name << ": " << c.does;
    EXPECT_EQ(c.does.find("no pin is skipped"), std::string::npos) << name << ": " << c.does;
  }
  EXPECT_TRUE(pinsAt(sim).empty());
}

TEST(CliDoctor, RateLimitFieldsAreShown) {
  const Sim sim({"--pin-delay", "20", "--rate-limit", "20,30", "--rate-limit-headers", "both"});
  const TempDir state;
  const CliRun run = Varnolt({"doctor", "--json"}, doctorEnv(sim, state.Path()));
  const auto checks = checksOf(run.out);
  ASSERT_TRUE(checks.contains("rate-limit")) << run.out;
  const std::string& seen = checks.at("rate-limit").seen;
  // Each piece is looked for by itself, so their order in the text is free. The 30 in the policy
  // and in X-Ratelimit-Limit is the burst, the second number of the sim's --rate-limit 20,30.
  for (const char* field : {"TOO_MANY_REQUESTS", "Ratelimit-Policy: \"default\";q=30;w=2",
                            "X-Ratelimit-Limit: 30", "the first 429 after"}) {
    EXPECT_NE(seen.find(field), std::string::npos) << field << " in " << seen;
  }
}

// The connection check names the TLS version of an https service (nghttpx
// in front of the sim), and says there is none over plain http.
TEST(CliDoctor, TheConnectionCheckNamesTheTlsVersion) {
  ASSERT_TRUE(Nghttpx::Installed()) << Nghttpx::kMissing;
  const Sim sim({"--pin-delay", "0"});
  // The port is what follows the last colon of the sim's URL: one that ends in ":8080" gives 8080.
  // The first colon would not do, as it belongs to the scheme.
  const Nghttpx proxy(std::stoi(sim.Url().substr(sim.Url().rfind(':') + 1)));
  ASSERT_TRUE(proxy.Up()) << proxy.Errors();
  const TempDir state;
  struct over {
    std::string url;
    std::string says;
  };
  // Both rounds reach the same sim, once through the proxy and once directly, so the way there is
  // what has to account for the different text. The --cacert option is given in both; over plain
  // http there is no certificate for it to check.
  for (const over& o : {over{proxy.Url(), "TLS 1.3"}, over{sim.Url(), "TLS none (plain http)"}}) {
    const CliRun run = Varnolt(
        {"--cacert", proxy.CertFile(), "doctor", "--json"},
        {{"PS_URL", o.url}, {"PS_KEY", sim.Token()}, {"XDG_STATE_HOME", state.Path().string()}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto checks = checksOf(run.out);
    ASSERT_TRUE(checks.contains("connection")) << run.out;
    const checkLine& c = checks.at("connection");
    EXPECT_EQ(c.result, "pass") << c.seen;
    EXPECT_NE(c.seen.find(o.says), std::string::npos) << o.url << ": " << c.seen;
  }
}

struct stop {
  std::string label;
  int signal;
  int status;
};

class CliDoctorStopped : public ::testing::TestWithParam<stop> {};

// Stopped while it waits for its pins to end pinned: after Ctrl-C it
// removes them itself; after SIGKILL its state file lists them, and the
// next run removes them first and says so.
TEST_P(CliDoctorStopped, LeavesNothingBehind) {
  const stop& s = GetParam();
  const Sim sim({"--pin-delay", "1500,500"});
  const TempDir state, out;
  const std::filesystem::path dir = state.Path() / "varnolt";
  std::vector<std::string> argv = {BinDir() + "/varnolt", "doctor", "--json"};
  // Started as a child in the background, since Varnolt() returns when the program has ended and
  // the signal has to arrive while it still runs.
  Child doctor(argv, doctorEnv(sim, state.Path()), out.Path() / "out", out.Path() / "err");
  // Half way: every pin added, none pinned yet.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t listed = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& name : filesIn(dir)) {
      const std::string text = ReadFile(dir / name);
      // Counts the ids in the file by its commas: the key itself counts one and each comma after
      // it one more, so a list of a, b and c gives 1 + 2 = 3, and twelve ids need eleven commas.
      // This holds as long as no other comma follows the list. The reset keeps an earlier look, or
      // another file, from adding to the count.
      listed = 0;
      for (std::size_t at = text.find("requestids"); at != std::string::npos;
           at = text.find(',', at + 1)) {
        ++listed;
      }
    }
    // Twelve is the number of requests the SIGKILL branch below finds at the service. A file read
    // too early merely counts fewer, and the next look comes 10 ms later, until the 20 seconds are
    // over and the ASSERT prints the doctor's errors.
    if (listed >= 12) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(listed, 12u) << doctor.Err();
  doctor.Signal(s.signal);
  EXPECT_EQ(doctor.Wait(), s.status) << doctor.Out() << doctor.Err();

  if (s.signal == SIGKILL) {
    // SIGKILL cannot be caught, so the process had no chance to clean up: the twelve requests and
    // the one state file must still be there. The next run gets the same state directory, which is
    // how it can find them.
    EXPECT_EQ(pinsAt(sim).size(), 12u);
    EXPECT_EQ(filesIn(dir).size(), 1u);
    const CliRun again = Varnolt({"doctor", "--json"}, doctorEnv(sim, state.Path()));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const auto checks = checksOf(again.out);
    ASSERT_TRUE(checks.contains("earlier-runs")) << again.out;
    EXPECT_EQ(checks.at("earlier-runs").result, "pass");
    EXPECT_NE(checks.at("earlier-runs").seen.find("12 requests removed"), std::string::npos)
        << checks.at("earlier-runs").seen;
  } else {
    const auto checks = checksOf(doctor.Out());
    ASSERT_TRUE(checks.contains("cleanup")) << doctor.Out();
    EXPECT_EQ(checks.at("cleanup").result, "pass") << checks.at("cleanup").seen;
  }
  EXPECT_TRUE(pinsAt(sim).empty());
  EXPECT_TRUE(filesIn(dir).empty());
}

// An exit status of 128 plus the signal number is the shell's convention: 137 for SIGKILL, which
// is 9, and 130 for SIGINT, which is 2.
INSTANTIATE_TEST_SUITE_P(Signals, CliDoctorStopped,
                         ::testing::Values(stop{"Killed", SIGKILL, 128 + SIGKILL},
                                           stop{"Interrupted", SIGINT, 130}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace varnolt::testing
