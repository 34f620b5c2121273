// The varnolt program's demonstration, run against varnolt-sim, and the
// scripts/demo that wraps it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "varnolt/base/format.hpp"

namespace varnolt::testing {
namespace {

// These tests run the varnolt program and the scripts/demo wrapper as separate processes, set up
// through PS_URL and PS_KEY, and check exit status and printed text. The service behind them is a
// simulator, a scripted server or nothing at all. A run that reaches its end gives status 0, and
// the runs that stop early give 2. The constants are shared by the text sent to the program and
// the text expected back.
constexpr std::string_view kCid = kCidV1;
// Given to the simulator with --delegate and expected back in the printed status.
constexpr std::string_view kDelegate = "/ip4/127.0.0.1/tcp/4001";

// The indented text of the one pin status of a run, as its "PinStatus: "
// line shows it.
std::string PinStatusText(std::string_view requestid, std::string_view status,
                          std::string_view created) {
  // The layout is indented with tabs and has no newline at its end, since the callers add the "
  // \n" that closes the printed line.
  return std::string("{\n") + "\t\"Pin\": {\n" + "\t\t\"Cid\": \"" + std::string(kCid) + "\",\n" +
         "\t\t\"Name\": \"p2p\",\n" + "\t\t\"Origins\": [],\n" + "\t\t\"Meta\": {}\n" + "\t},\n" +
         "\t\"RequestID\": \"" + std::string(requestid) + "\",\n" + "\t\"Status\": \"" +
         std::string(status) + "\",\n" + "\t\"Created\": \"" + std::string(created) + "\",\n" +
         "\t\"Delegates\": [\n" + "\t\t\"" + std::string(kDelegate) + "\"\n" + "\t],\n" +
         "\t\"Info\": {}\n" + "}";
}

// With 400 ms steps, queries at about 0, 500 and 1000 ms fall into queued (before 400), pinning
// (400 to 800) and pinned (after 800).
TEST(Demo, RunsTheWholeSequenceAgainstTheService) {
  // Each step of the pin's life lasts 400 ms, so the queries half a second
  // apart see each status once, with wide margins on either side.
  Sim sim({"--pin-delay", "400", "--delegate", std::string(kDelegate)});
  CliRun run = Varnolt({}, {{"PS_URL", sim.Url()}, {"PS_KEY", sim.Token()}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  // The run's request id and creation time, taken from its first mention.
  auto field = [&](std::string_view key) {
    // Searches for the key with its opening quote, such as "RequestID": ", and takes everything up
    // to the next quote. A missing key gives an empty string, which the checks below then report
    // together with the output.
    const std::string open = "\"" + std::string(key) + "\": \"";
    auto at = run.out.find(open);
    if (at == std::string::npos) return std::string();
    at += open.size();
    return run.out.substr(at, run.out.find('"', at) - at);
  };
  const std::string requestid = field("RequestID");
  const std::string created = field("Created");
  // The id and the time differ from run to run, so they are checked by their form here and then
  // built into the expected text.
  EXPECT_EQ(requestid.size(), 32u) << run.out;
  EXPECT_TRUE(created.ends_with(" +0000 UTC")) << run.out;
  EXPECT_TRUE(created.starts_with("20")) << run.out;

  // The same id and creation time appear in the queued and the pinned text, so neither may change
  // during the pin's life. The listing right after the add is expected to show no pin, while the
  // one after polling shows it.
  const std::string want =
      std::string("List all pins\n") +                                                           //
      "Adding p2p home page\n" +                                                                 //
      "PinStatus: " + PinStatusText(requestid, "queued", created) + " \n" + "List all pins\n" +  //
      "Check on pin status\n" +                                                                  //
      "queued\n" +                                                                               //
      "pinning\n" +                                                                              //
      "pinned\n" +                                                                               //
      "List all pins\n" +                                                                        //
      "Pin: " + PinStatusText(requestid, "pinned", created) + " \n" + "Delete pin\n" +           //
      "Successfully deleted pin\n" +                                                             //
      "List all pins\n";
  EXPECT_EQ(run.out, want);
}

struct StopCase {
  std::string label;
  // A variable without a value is removed from the program's environment, which is not the same as
  // setting it to an empty string.
  std::vector<EnvEdit> env;
  std::string message;
};

class DemoStops : public ::testing::TestWithParam<StopCase> {};

// The message goes to standard error alone. Standard output must be empty, so the program has to
// stop before its first heading.
TEST_P(DemoStops, WithItsMessageAndStatus2) {
  CliRun run = Varnolt({}, GetParam().env);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, GetParam().message + "\n");
}

// With both variables missing, the URL's message is the one expected, so the URL has to be checked
// before the key.
INSTANTIATE_TEST_SUITE_P(
    Environment, DemoStops,
    ::testing::Values(StopCase{"NeitherVariable",
                               {{"PS_URL", std::nullopt}, {"PS_KEY", std::nullopt}},
                               "No Pinning Service URL found"},
                      StopCase{"NoUrlButKey",
                               {{"PS_URL", std::nullopt}, {"PS_KEY", "k"}},
                               "No Pinning Service URL found"},
                      StopCase{"UrlButNoKey",
                               {{"PS_URL", "http://127.0.0.1:1"}, {"PS_KEY", std::nullopt}},
                               "No Pinning Service API Key found"}),
    [](const auto& info) { return info.param.label; });

// An empty PS_URL counts as given, unlike a missing one, so the run goes on and each request
// fails. The seven lines are four headings with an error after each of the first three. The add
// returned no pin, so there is nothing to poll.
TEST(Demo, EmptyUrlFailsEveryRequestAndStopsBeforePolling) {
  CliRun run = Varnolt({}, {{"PS_URL", ""}, {"PS_KEY", "k"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "Skipping pin status check because the pin is null\n");
  auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_EQ(lines[0], "List all pins");
  EXPECT_EQ(lines[2], "Adding p2p home page");
  EXPECT_EQ(lines[4], "List all pins");
  EXPECT_EQ(lines[6], "Check on pin status");
  for (int i : {1, 3, 5}) {
    EXPECT_TRUE(lines[i].starts_with("empty response from remote pinning service: ")) << lines[i];
  }
}

TEST(Demo, RejectedAddIsFollowedByAListingAndTheStop) {
  Sim sim;
  // The prefix guarantees a token that differs from the simulator's, whatever random value that
  // one has.
  CliRun run = Varnolt({}, {{"PS_URL", sim.Url()}, {"PS_KEY", "wrong-" + sim.Token()}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "Skipping pin status check because the pin is null\n");
  auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_EQ(lines[0], "List all pins");
  EXPECT_EQ(lines[2], "Adding p2p home page");
  EXPECT_EQ(lines[4], "List all pins");
  EXPECT_EQ(lines[6], "Check on pin status");
  for (int i : {1, 3, 5}) {
    EXPECT_TRUE(lines[i].starts_with("reason: \"UNAUTHORIZED\", details: ")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(": 401 Unauthorized")) << lines[i];
  }
}

TEST(Demo, KeepsPollingThroughFailedQueriesAndShowsUnprintablePinsEmpty) {
  std::atomic<int> queries{0};
  // The %s is filled in for each answer, so the add and the later query differ only in the status.
  const std::string status_body =
      R"({"requestid":"r1","status":"%s","created":"2026-01-02T03:04:05.5Z","pin":{"cid":")" +
      std::string(kCid) + R"(","name":"p2p"},"delegates":[]})";
  HttpServer server([&](const Seen& req, httplib::Response& res) {
    if (req.method == "GET" && req.path == "/pins") {
      // One pin whose name holds a double quote: it has no text form.
      res.set_content(R"({"count":1,"results":[{"requestid":"q","status":"pinned",)"
                      R"("created":"2026-01-02T03:04:05Z","pin":{"cid":"x","name":"a\"b"}}]})",
                      "application/json");
    } else if (req.method == "POST") {
      res.status = 202;
      res.set_content(Sprintf(status_body, "queued"), "application/json");
    } else if (req.method == "GET") {
      // The first status query gets an error that is not JSON, and the second reports the pin as
      // pinned. Polling has to survive the first to reach the second.
      if (queries++ == 0) {
        res.status = 500;
        res.set_content("<html>busy</html>", "text/html");
      } else {
        res.set_content(Sprintf(status_body, "pinned"), "application/json");
      }
    } else {
      // The delete ends up here, so the run must also go on after a refused delete and still
      // finish with status 0.
      res.status = 404;
      res.set_content(R"({"error":{"reason":"NOT_FOUND","details":"gone"}})", "application/json");
    }
  });
  auto start = std::chrono::steady_clock::now();
  CliRun run = Varnolt({}, {{"PS_URL", server.URL()}, {"PS_KEY", "k"}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto lines = Lines(run.out);
  // The failed query leaves its error where a status would stand. A pin without a text form prints
  // as nothing between "Pin: " and the closing space, hence the two spaces.
  const std::vector<std::string> tail = {
      "Check on pin status",
      "remote pinning service returned http error 500: undefined response type",
      "pinned",
      "List all pins",
      "Pin:  ",
      "Delete pin",
      R"(reason: "NOT_FOUND", details: "gone": 404 Not Found)",
      "List all pins",
      "Pin:  "};
  // Needed before the subtraction below, which would otherwise reach back past the first line.
  ASSERT_GE(lines.size(), tail.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail) << run.out;
  EXPECT_EQ(lines[0], "List all pins");
  EXPECT_EQ(lines[1], "Pin:  ");
  // Both queries used the add's request id, each followed by the pause.
  EXPECT_EQ(queries.load(), 2);
  // Two queries with a pause of half a second after each take at least 2 x 500 = 1000 ms.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  for (const auto& r : server.Requests()) {
    // Leaves out the listings, so the remaining GETs are the status queries.
    if (r.method == "GET" && r.path != "/pins") {
      EXPECT_EQ(r.path, "/pins/r1");
    }
  }
}

// Built from the path the compiler was given. If that path is relative, the result is too, and it
// depends on the directory the tests run in.
std::filesystem::path SourceDir() {
  // tests/demo_test.cpp -> the repository's root.
  return std::filesystem::path(__FILE__).parent_path().parent_path();
}

// Neither variable is set, so the script has to provide the service itself. The directory is
// declared before the child, so the child is gone before its output files are removed.
TEST(DemoScript, StartsAServiceRunsTheDemonstrationAndStopsTheService) {
  TempDir dir;
  Child child({"/bin/bash", (SourceDir() / "scripts/demo").string()},
              {{"VARNOLT_BIN", BinDir()}, {"PS_URL", std::nullopt}, {"PS_KEY", std::nullopt}},
              dir.Path() / "out", dir.Path() / "err");
  int status = child.Wait(std::chrono::seconds(60));
  std::string out = child.Out();
  ASSERT_EQ(status, 0) << out << child.Err();
  auto lines = Lines(out);
  // Ensures that the lines read by index below exist.
  ASSERT_GE(lines.size(), 10u) << out;
  EXPECT_EQ(lines.front(), "List all pins");
  EXPECT_EQ(lines[1], "Adding p2p home page");
  // The newlines on both sides match a line of its own, not the word inside a printed pin status.
  EXPECT_NE(out.find("\npinned\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nSuccessfully deleted pin\nList all pins\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Successfully deleted pin\nList all pins\n")) << out;
}

TEST(DemoScript, UsesTheServiceInTheEnvironmentWhenGiven) {
  Sim sim({"--pin-delay", "0", "--delegate", std::string(kDelegate)});
  TempDir dir;
  Child child({"/bin/bash", (SourceDir() / "scripts/demo").string()},
              {{"VARNOLT_BIN", BinDir()}, {"PS_URL", sim.Url()}, {"PS_KEY", sim.Token()}},
              dir.Path() / "out", dir.Path() / "err");
  // Waiting comes first, so the output is read once the script has ended.
  ASSERT_EQ(child.Wait(std::chrono::seconds(60)), 0) << child.Out() << child.Err();
  std::string out = child.Out();
  // With no delay the first query already sees the pin pinned.
  EXPECT_NE(out.find("Check on pin status\npinned\nList all pins\nPin: "), std::string::npos)
      << out;
}

}  // namespace
}  // namespace varnolt::testing
