// Many threads log while the setup keeps replacing the primary core and
// changing levels: every entry must arrive whole and exactly once per
// output, here two outputs that share one file.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/log.hpp"
#include "varnolt/log/log.hpp"
#include "varnolt/log/setup.hpp"

namespace varnolt::log {
namespace {

// Eight workers log numbered entries while another thread repeats SetupLogging; the file is then
// read back and each worker and sequence pair is counted.
TEST(LoggingConcurrency, NoLostOrTornEntriesWhileTheSetupChanges) {
  constexpr int kWorkers = 8;
  constexpr int kEntries = 1000;
  testing::TempDir dir;
  const std::string file = dir.File("shared.jsonl");

  auto config = [&](int round) {
    Config cfg;
    cfg.Stderr = false;
    cfg.File = file;
    // File and URL name the same path, so each entry is written twice, which is why the final
    // count must be 2.
    cfg.URL = "file://" + file;
    cfg.Format = JSONOutput;
    // All of these levels, and Warn below, let errors through, so no Errorw entry may be filtered
    // out; debug lines come and go with the round.
    const LogLevel levels[] = {Level::Debug, Level::Info, Level::Error};
    cfg.Level = levels[round % 3];
    if (round % 2) cfg.SubsystemLevels["conc-1"] = Level::Warn;
    cfg.Labels["round"] = std::to_string(round);
    return cfg;
  };
  // The first setup comes before any worker starts, so that even the earliest entries reach both
  // outputs.
  SetupLogging(config(0));

  std::atomic<int> running{kWorkers};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w, &running] {
      for (int i = 0; i < kEntries; ++i) {
        // Fresh handles now and then: getLogger runs beside the setup too.
        EventLogger log = Logger(i % 100 == 0 ? "conc-new-" + std::to_string(w)
                                              : "conc-" + std::to_string(w % 2));
        // The text length varies from 64 to 263, so entries of different sizes meet in the file.
        log.Errorw("entry", "worker", w, "seq", i, "text", std::string(64 + i % 200, 'x'));
        log.Debugf("debug %d/%d", w, i);
      }
      running.fetch_sub(1);
    });
  }
  std::thread setup([&] {
    for (int round = 1; running.load() > 0 && round < 5000; ++round) SetupLogging(config(round));
  });
  for (auto& t : workers) t.join();
  // Both joins must precede the read, so that no thread is still logging or replacing outputs.
  setup.join();

  std::vector<std::vector<int>> seen(kWorkers, std::vector<int>(kEntries, 0));
  const std::regex entry(
      R"re(^\{"level":"error","ts":"[^"]+","logger":"conc-[a-z0-9-]+","caller":"log/log_concurrency_test\.cpp:\d+","msg":"entry","round":"\d+","worker":(\d+),"seq":(\d+),"text":"x+"\}$)re");
  const std::regex debug(
      R"re(^\{"level":"debug","ts":"[^"]+","logger":"conc-[a-z0-9-]+","caller":"[^"]+","msg":"debug \d+/\d+","round":"\d+"\}$)re");
  int torn = 0;
  for (const auto& line : testing::Lines(testing::ReadFile(file))) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      // Debug lines are only checked for shape, since how many appear depends on timing.
      ++seen[std::stoi(m[1])][std::stoi(m[2])];
    } else if (!std::regex_match(line, debug)) {
      if (++torn <= 5) ADD_FAILURE() << "torn or unexpected line: " << line;
    }
  }
  EXPECT_EQ(torn, 0);
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_EQ(seen[w][i], 2) << "worker " << w << " entry " << i;
    }
  }
}

}  // namespace
}  // namespace varnolt::log
