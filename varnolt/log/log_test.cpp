/*
 * Runs log calls end to end: a setup call installs a configuration, a logger is fetched by name,
 * and the JSON lines that reach the file are compared as text. The fixture starts its tests at
 * error level; a test that needs more output installs again on the same file, so lines pile up
 * within a test. Code that looks into the registry holds its mutex while reading the maps. The
 * fatal case runs in a child process and is matched on standard error instead.
 */
#include "varnolt/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/log.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/log/setup.hpp"

namespace varnolt::log {
namespace {

using ::testing::HasSubstr;

// Every test writes JSON lines to a file of its own.
class LoggerTest : public ::testing::Test {
 protected:
  // May be called again in the middle of a test: file_ stays the same, so Lines() returns the
  // earlier entries as well as the new ones.
  void Install(LogLevel level, std::map<std::string, LogLevel> names = {}) {
    Config cfg;
    cfg.Stderr = false;
    cfg.File = file_;
    cfg.Format = JSONOutput;
    cfg.Level = level;
    cfg.SubsystemLevels = std::move(names);
    SetupLogging(cfg);
  }
  void SetUp() override { Install(LevelError); }
  void TearDown() override {
    // Moves logging off the file while dir_ still exists, as members are destroyed only after
    // TearDown has run.
    Config quiet;
    quiet.Stderr = false;
    SetupLogging(quiet);
  }
  std::vector<std::string> Lines() const { return testing::Lines(testing::ReadFile(file_)); }

  testing::TempDir dir_;
  std::string file_ = dir_.File("log.jsonl");
};

TEST_F(LoggerTest, GetLoggerMakesOneLoggerAndOneCellPerName) {
  const LooseLogger& first = getLogger("reg-same");
  const LooseLogger& second = getLogger("reg-same");
  EXPECT_EQ(&first, &second);
  {
    std::unique_lock lock(registry().loggerMutex);
    EXPECT_EQ(registry().levels.count("reg-same"), 1u);
    EXPECT_EQ(registry().loggers.count("reg-same"), 1u);
  }

  // A cell the setup made before the logger existed keeps its level.
  Install(LevelError, {{"reg-early", Level::Info}});
  // The cell for this name came from the Install above with Info; fetching the logger must not
  // reset it to the general level, Error, which reg-same has.
  getLogger("reg-early");
  std::unique_lock lock(registry().loggerMutex);
  EXPECT_EQ(registry().levels.at("reg-early")->Load(), Level::Info);
  EXPECT_EQ(registry().levels.at("reg-same")->Load(), Level::Error);
}

TEST_F(LoggerTest, EmptyNameIsReportedEachTime) {
  EventLogger a = Logger("");
  EventLogger b = Logger("");
  EXPECT_EQ(a.System(), "undefined");
  EXPECT_EQ(b.System(), "undefined");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, HasSubstr(R"("level":"error")"));
    EXPECT_THAT(l, HasSubstr(R"("logger":"setup-logger")"));
    EXPECT_THAT(l, HasSubstr(R"("msg":"Missing name parameter")"));
  }
}

TEST_F(LoggerTest, LevelStoredLaterAppliesToTheNextEntry) {
  EventLogger log = Logger("reg-level");
  // Dropped, since the general level is Error here; the single line expected below is the one
  // logged after the Store.
  log.Info("before");
  std::shared_ptr<LevelCell> cell;
  {
    std::unique_lock lock(registry().loggerMutex);
    cell = registry().levels.at("reg-level");
  }
  // The logger was made before this change and is not fetched again, so it must follow the shared
  // cell and not a level copied earlier.
  cell->Store(Level::Info);
  log.Info("after");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"after")"));
}

struct FormCase {
  const char* name;
  std::function<void(const EventLogger&)> log;
  std::vector<std::string> want;  // one list of parts per line, joined by '|'
};

TEST_F(LoggerTest, OperationFormsBuildMessagesAndFields) {
  Install(LevelDebug);
  // The cases with a dangling key and a non-text key expect two lines: the report of the mistake
  // comes first, then the entry with the pairs that were usable. Infow("m", "k", 1, "dangling")
  // gives a dpanic line, then m with k set to 1.
  const FormCase cases[] = {
      {"plain joins operands, blanks only between non-texts",
       [](const EventLogger& l) { l.Info("a", 1, 2, "b", 3.5, true); },
       {R"("level":"info"|"msg":"a1 2b3.5 true")"}},
      {"no operands", [](const EventLogger& l) { l.Debug(); }, {R"("level":"debug"|"msg":"")"}},
      {"f with a wrapped error",
       [](const EventLogger& l) {
         l.Errorf("returned delegate is an invalid multiaddr: %w", Error("bad address"));
       },
       {R"("msg":"returned delegate is an invalid multiaddr: bad address")"}},
      {"f without arguments keeps the text",
       [](const EventLogger& l) { l.Warnf("100%"); },
       {R"("level":"warn"|"msg":"100%")"}},
      {"f with %q and %d",
       [](const EventLogger& l) { l.Infof("%q has %d", "x\ty", 2); },
       {R"("msg":"\"x\\ty\" has 2")"}},
      {"w fields",
       [](const EventLogger& l) {
         l.Infow("m", "n", 1, "s", "t", "ok", false, "err", Error("e"), String("typed", "f"));
       },
       {R"("msg":"m","n":1,"s":"t","ok":false,"err":"e","typed":"f")"}},
      {"w with a dangling key",
       [](const EventLogger& l) { l.Infow("m", "k", 1, "dangling"); },
       {R"("level":"dpanic"|"msg":"Ignored key without a value.","ignored":"dangling")",
        R"("msg":"m","k":1})"}},
      {"w with a key that is not a text",
       [](const EventLogger& l) { l.Infow("m", 5, "x"); },
       {R"("level":"error"|"msg":"Ignored key-value pairs with non-string keys.","invalid":"[5=x]")",
        R"("msg":"m"})"}},
      {"With and Named",
       [](const EventLogger& l) { l.With("req", 7).Named("child").Info("w"); },
       {R"("logger":"forms.child"|"msg":"w","req":7})"}},
      {"Warning is warn",
       [](const EventLogger& l) { l.Warning("old", 1); },
       {R"("level":"warn"|"msg":"old1")"}},
      {"Warningf is warnf",
       [](const EventLogger& l) { l.Warningf("n=%d", 4); },
       {R"("level":"warn"|"msg":"n=4")"}},
      {"Desugar takes typed fields",
       [](const EventLogger& l) { l.Desugar().Info("strict", {Int64("n", -1)}); },
       {R"("logger":"forms"|"msg":"strict","n":-1})"}},
  };
  EventLogger log = Logger("forms");
  // Counts the lines earlier cases left in the file. The first case adds one line, so the second
  // finds its own at index 1.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.log(log);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), seen + c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      std::string_view parts = c.want[i];
      while (!parts.empty()) {
        // Cuts off one part per round. Without a further bar, find gives npos, substr(0, npos)
        // takes all that is left, and parts becomes empty, which ends the loop.
        auto bar = parts.find('|');
        EXPECT_THAT(lines[seen + i], HasSubstr(std::string(parts.substr(0, bar))));
        parts = bar == std::string_view::npos ? "" : parts.substr(bar + 1);
      }
    }
    seen = lines.size();
  }
}

TEST_F(LoggerTest, CallerIsTheCallSite) {
  EventLogger log = Logger("caller");
  // Each __LINE__ - 1 below stands for the line right above it, so nothing may be put between a
  // logging call and the constant that follows it.
  log.Error("plain");
  const int plain = __LINE__ - 1;
  log.Errorf("f %d", 1);
  const int formatted = __LINE__ - 1;
  log.Warning("w");  // below error: dropped, but must compile with the call site
  // Lets the second Warning through. The two error lines written before must survive this new
  // setup, which makes three in total.
  Install(LevelDebug);
  log.Warning("w");
  const int warning = __LINE__ - 1;
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("\"caller\":\"log/log_test.cpp:" + std::to_string(plain) + "\""));
  EXPECT_THAT(lines[1],
              HasSubstr("\"caller\":\"log/log_test.cpp:" + std::to_string(formatted) + "\""));
  EXPECT_THAT(lines[2],
              HasSubstr("\"caller\":\"log/log_test.cpp:" + std::to_string(warning) + "\""));
}

TEST_F(LoggerTest, PanicUnwindsAfterWritingEvenWhenNotEnabled) {
  EventLogger log = Logger("panics");
  EXPECT_THROW(log.Panicf("bad %s", "state"), varnolt::Panic);
  {
    std::unique_lock lock(registry().loggerMutex);
    // Fatal is above Panic, so the next entry is not written, yet the call must still throw with
    // its message.
    registry().levels.at("panics")->Store(Level::Fatal);
  }
  try {
    log.Panic("quiet");
    FAIL() << "Panic returned";
  } catch (const varnolt::Panic& p) {
    EXPECT_STREQ(p.what(), "quiet");
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"panic")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"bad state")"));
}

TEST(LoggerDeathTest, FatalEndsTheProcessAfterWriting) {
  // The threadsafe style runs the test binary anew for the child, so the child does not inherit
  // logging state from tests run earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.Format = PlaintextOutput;
        SetupLogging(cfg);
        Logger("fatal").Fatalw("giving up", "code", 3);
      },
      ::testing::ExitedWithCode(1),
      "\tFATAL\tfatal\tlog/log_test.cpp:[0-9]+\tgiving up\t\\{\"code\": 3\\}");
}

TEST(ErrNoSuchLogger, HasItsText) {
  EXPECT_EQ(ErrNoSuchLogger().Text(), "Error: No such logger");
  // Two separate calls must yield errors that match each other.
  EXPECT_TRUE(ErrNoSuchLogger().Is(ErrNoSuchLogger()));
}

}  // namespace
}  // namespace varnolt::log
