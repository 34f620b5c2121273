/*
 * Checks the path from logging variables to written entries in steps: configFromEnv and
 * LevelFromString on tables of inputs, path cleaning by itself, then whole setups whose output is
 * read back from files and captured streams. The setup lives in one registry for the whole
 * process, so each SetupTest case ends by installing a quiet one. Tests that change the working
 * directory put it back themselves. An output that cannot be opened ends the process, so that case
 * runs in a death test.
 */
#include "varnolt/log/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "tests/support/log.hpp"
#include "varnolt/log/internal/path_other.hpp"
#include "varnolt/log/log.hpp"

namespace varnolt::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  Config want;
  std::string warnings;  // exactly what configFromEnv writes to standard error
};

// Starts from the defaults, so a table row spells out only the fields that its variables change.
Config With(auto edit) {
  Config cfg;
  edit(cfg);
  return cfg;
}

TEST(ConfigFromEnv, ReadsTheLoggingVariables) {
  const EnvCase cases[] = {
      {"nothing set", {}, Config{}, ""},
      {"json", {{"GOLOG_LOG_FMT", "json"}}, With([](Config& c) { c.Format = JSONOutput; }), ""},
      {"JSON in capitals keeps colours", {{"GOLOG_LOG_FMT", "JSON"}}, Config{}, ""},
      {"nocolor from the second variable",
       {{"GOLOG_LOG_FMT", ""}, {"KAVO_LOGGING_FMT", "nocolor"}},
       With([](Config& c) { c.Format = PlaintextOutput; }),
       ""},
      {"only the first format variable counts when both are set",
       {{"GOLOG_LOG_FMT", "json"}, {"KAVO_LOGGING_FMT", "nocolor"}},
       With([](Config& c) { c.Format = JSONOutput; }),
       ""},
      {"default and one name",
       {{"GOLOG_LOG_LEVEL", "info,sub=debug"}},
       With([](Config& c) {
         // "info" has no "=" and becomes the default; "sub=debug" is split and touches only its
         // own name.
         c.Level = Level::Info;
         c.SubsystemLevels["sub"] = Level::Debug;
       }),
       ""},
      {"level words in any case",
       {{"GOLOG_LOG_LEVEL", "INFO,a=Info,b=wArN"}},
       With([](Config& c) {
         c.Level = Level::Info;
         c.SubsystemLevels = {{"a", Level::Info}, {"b", Level::Warn}};
       }),
       ""},
      {"an empty level is info; a trailing comma resets the default",
       {{"GOLOG_LOG_LEVEL", "debug,sub=,"}},
       With([](Config& c) {
         // Split gives "debug", "sub=" and "". The last one has no "=", and its empty word parses
         // as info, so it replaces the debug default set by the first item.
         c.Level = Level::Info;
         c.SubsystemLevels["sub"] = Level::Info;
       }),
       ""},
      {"later items win; only the first = splits",
       {{"GOLOG_LOG_LEVEL", "a=warn,a=error,b=c=debug"}},
       With([](Config& c) { c.SubsystemLevels["a"] = Level::Error; }),
       "error setting log level \"b=c=debug\": unrecognized level: \"c=debug\"\n"},
      {"a blank around the level word is reported and skipped",
       {{"GOLOG_LOG_LEVEL", "warn,sub= debug"}},
       With([](Config& c) { c.Level = Level::Warn; }),
       "error setting log level \"sub= debug\": unrecognized level: \" debug\"\n"},
      {"the second level variable when the first is empty",
       {{"KAVO_LOGGING", "fatal"}},
       With([](Config& c) { c.Level = Level::Fatal; }),
       ""},
      {"only the first level variable counts when both are set",
       {{"GOLOG_LOG_LEVEL", "warn"}, {"KAVO_LOGGING", "fatal"}},
       With([](Config& c) { c.Level = Level::Warn; }),
       ""},
      {"a file alone turns standard error off",
       {{"GOLOG_FILE", "x.log"}},
       With([](Config& c) {
         c.File = "x.log";
         c.Stderr = false;
       }),
       ""},
      {"a file and standard error",
       {{"GOLOG_FILE", "x.log"}, {"GOLOG_OUTPUT", "stderr"}},
       With([](Config& c) { c.File = "x.log"; }),
       ""},
      {"both streams",
       {{"GOLOG_OUTPUT", "stdout+stderr"}},
       With([](Config& c) { c.Stdout = true; }),
       ""},
      {"file without a file",
       {{"GOLOG_OUTPUT", "file"}},
       Config{},
       "please specify a GOLOG_FILE value to write to"},
      {"url without a URL and unknown items",
       {{"GOLOG_OUTPUT", "url+bogus"}},
       Config{},
       "please specify a GOLOG_URL value to write to"},
      {"a URL",
       {{"GOLOG_URL", "file:///tmp/x.log"}, {"GOLOG_OUTPUT", "url"}},
       With([](Config& c) { c.URL = "file:///tmp/x.log"; }),
       ""},
      {"labels",
       {{"GOLOG_LOG_LABELS", "app=demo,bad=a=b,empty=,app=final,novalue"}},
       With([](Config& c) {
         // "bad=a=b" splits into three parts and "novalue" into one, and a label needs exactly
         // two; "empty=" has two, the second of them empty. The later "app" overwrites the
         // earlier.
         c.Labels = {{"app", "final"}, {"empty", ""}};
       }),
       "invalid label k=v: bad=a=binvalid label k=v: novalue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env(c.env);
    ::testing::internal::CaptureStderr();
    Config got = configFromEnv();
    // Compared whole, so a line end added to or lost from a message fails the row.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
    // Field by field, a failure names the field that differs, which one comparison of whole
    // Configs would not.
    EXPECT_EQ(got.Format, c.want.Format);
    EXPECT_EQ(got.Level, c.want.Level);
    EXPECT_EQ(got.SubsystemLevels, c.want.SubsystemLevels);
    EXPECT_EQ(got.Stderr, c.want.Stderr);
    EXPECT_EQ(got.Stdout, c.want.Stdout);
    EXPECT_EQ(got.File, c.want.File);
    EXPECT_EQ(got.URL, c.want.URL);
    EXPECT_EQ(got.Labels, c.want.Labels);
  }
}

TEST(LevelFromString, ParsesEveryCaseAndReportsTheRest) {
  const std::pair<const char*, LogLevel> good[] = {
      {"debug", Level::Debug},   {"DEBUG", Level::Debug}, {"Info", Level::Info},
      {"", Level::Info},         {"warn", Level::Warn},   {"ERROR", Level::Error},
      {"dPaNiC", Level::DPanic}, {"panic", Level::Panic}, {"FATAL", Level::Fatal},
  };
  for (const auto& [text, want] : good) {
    auto got = LevelFromString(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // No longer spelling, no trimming and no numbers are accepted.
  for (const char* text : {"warning", " info", "2"}) {
    auto got = LevelFromString(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), Sprintf("unrecognized level: %q", text));
  }
}

TEST(NormalizePath, JoinsAndCleans) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*normalizePath("/a//b/./c/../d"), "/a/b/d");
  EXPECT_EQ(*normalizePath("/../x"), "/x");
  EXPECT_EQ(*normalizePath("logs/../x.log"), std::string(cwd) + "/x.log");
  // The first ".." stays because the path is relative; the second removes "a" and leaves the first
  // alone.
  EXPECT_EQ(CleanPath("../a/.."), "..");
  EXPECT_EQ(CleanPath(""), ".");
}

// Installs a setup whose outputs are the files of a temporary directory.
class SetupTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the core that writes into that directory is replaced first.
  void TearDown() override {
    // Leave a quiet default behind for the next test in this process.
    Config quiet;
    // With no stream, file or URL left, Open gets an empty list and returns an output that drops
    // everything.
    quiet.Stderr = false;
    SetupLogging(quiet);
  }
  testing::TempDir dir_;
};

TEST_F(SetupTest, DefaultsWriteErrorsColouredToStandardError) {
  testing::ScopedEnv env;
  // The setup may come before the capture, because the stream writes straight to the descriptor
  // that the capture redirects.
  SetupLogging(configFromEnv());
  auto log = Logger("setup-default");
  ::testing::internal::CaptureStderr();
  log.Debug("dropped debug");
  log.Warn("dropped warn");
  // The line below computes this call's line as __LINE__ - 1, so nothing may be put between the
  // two.
  log.Error("kept", 1, 2);
  const int line = __LINE__ - 1;
  std::string got = ::testing::internal::GetCapturedStderr();
  // The level stands between the escapes for red and reset. No blank follows the text "kept", but
  // one separates the two numbers, hence "kept1 2".
  std::regex want(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t\x1b\[31mERROR\x1b\[0m\t)"
                  R"(setup-default\tlog/setup_test\.cpp:)" +
                  std::to_string(line) + R"(\tkept1 2\n$)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

struct OutputCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool to_file, to_stderr, to_stdout;
};

TEST_F(SetupTest, WritesEveryEntryToEverySelectedOutput) {
  const std::string file = dir_.File("out.log");
  const OutputCase cases[] = {
      {"file alone", {{"GOLOG_FILE", file}}, true, false, false},
      {"file and stderr", {{"GOLOG_FILE", file}, {"GOLOG_OUTPUT", "stderr"}}, true, true, false},
      {"both streams", {{"GOLOG_OUTPUT", "stdout+stderr"}}, false, true, true},
      {"file URL and the same file",
       {{"GOLOG_FILE", file}, {"GOLOG_URL", "file://" + file}},
       true,
       false,
       false},
      {"file hint without a file", {{"GOLOG_OUTPUT", "file"}}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files are opened for appending, so entries left by an earlier row would be counted again.
    std::filesystem::remove(file);
    testing::ScopedEnv env(c.env);
    ::testing::internal::CaptureStderr();
    // The capture around this call keeps the hint of the "file" row out of the test's output; the
    // hint's text is checked in the table above.
    Config cfg = configFromEnv();
    (void)::testing::internal::GetCapturedStderr();
    // Colours would put escapes around ERROR, and the search text below would no longer match.
    cfg.Format = PlaintextOutput;
    SetupLogging(cfg);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    Logger("outputs").Errorw("entry", "k", "v");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string suffix = "\tERROR\toutputs\tlog/setup_test.cpp";
    auto count = [&](const std::string& text) {
      int n = 0;
      for (const auto& l : testing::Lines(text)) {
        // The line number stands between the two checked pieces and is left open, so edits above
        // do not break the match.
        if (l.find(suffix) != std::string::npos && l.ends_with("\tentry\t{\"k\": \"v\"}")) ++n;
      }
      return n;
    };
    // The file's path and its URL are two outputs, and each gets the entry, so the same file
    // receives it twice.
    const int copies = c.env.count("GOLOG_URL") ? 2 : 1;
    EXPECT_EQ(count(testing::ReadFile(file)), c.to_file ? copies : 0);
    EXPECT_EQ(count(err), c.to_stderr ? 1 : 0) << err;
    EXPECT_EQ(count(out), c.to_stdout ? 1 : 0) << out;
  }
}

TEST_F(SetupTest, RelativeFileIsResolvedAtSetupAndAppendedTo) {
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  { std::ofstream("rel.log") << "old line\n"; }
  Config cfg;
  cfg.Stderr = false;
  cfg.File = "rel.log";
  cfg.Format = JSONOutput;
  SetupLogging(cfg);
  std::filesystem::current_path(cwd);  // later changes do not move the output
  Logger("relative").Error("new line");
  auto lines = testing::Lines(testing::ReadFile(dir_.File("rel.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"new line")"));
}

TEST_F(SetupTest, UnresolvableFileIsLeftOut) {
  const std::string cwd = std::filesystem::current_path();
  const std::string gone = dir_.File("gone");
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  // With its working directory removed the process gets an error from getcwd, and normalizePath
  // passes it on.
  std::filesystem::remove(gone);
  Config cfg;
  cfg.Stderr = false;
  // An absolute path would never ask for the working directory and so would not fail.
  cfg.File = "rel.log";
  ::testing::internal::CaptureStderr();
  SetupLogging(cfg);
  // No output is left, so this entry must add nothing to the captured text compared below.
  Logger("unresolvable").Error("discarded");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(err, "failed to resolve log path '\"rel.log\"', logging to []\n");

  // The same failure with another output selected: the message lists it, and the setup still goes
  // through.
  cfg.Stdout = true;
  std::filesystem::current_path(dir_.Path());
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  SetupLogging(cfg);
  std::string out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(err, "failed to resolve log path '\"rel.log\"', logging to [stdout]\n");
}

TEST_F(SetupTest, LabelsReachEveryLoggerAlsoEarlierOnes) {
  // Taken before the setup, this logger shows that the new core reaches loggers already handed
  // out.
  auto early = Logger("labels-early");
  const std::string file = dir_.File("labels.log");
  Config cfg;
  cfg.Stderr = false;
  cfg.File = file;
  cfg.Format = JSONOutput;
  cfg.Labels = {{"app", "demo"}, {"zone", ""}};
  SetupLogging(cfg);
  early.Error("from early");
  Logger("labels-late").Errorw("from late", "n", 2);
  auto lines = testing::Lines(testing::ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, HasSubstr(R"("app":"demo")"));
    EXPECT_THAT(l, HasSubstr(R"("zone":"")"));
  }
  EXPECT_THAT(lines[0], HasSubstr(R"("logger":"labels-early")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"from late")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("n":2)"));
}

TEST_F(SetupTest, LevelsFollowEachSetup) {
  const std::string file = dir_.File("levels.log");
  Config cfg;
  cfg.Stderr = false;
  cfg.File = file;
  cfg.Format = JSONOutput;
  cfg.Level = Level::Warn;
  cfg.SubsystemLevels = {{"levels-named", Level::Debug}};  // no logger yet
  SetupLogging(cfg);
  auto named = Logger("levels-named");
  auto other = Logger("levels-other");
  named.Debug("named debug");
  other.Info("other info");
  other.Warn("other warn");

  cfg.SubsystemLevels.clear();  // the next setup resets every name to the default
  // The same file is opened for appending, so text from the first setup is still there when it is
  // read below.
  SetupLogging(cfg);
  // The logger is not fetched again, so its level must have changed in place from debug to warn.
  named.Debug("named debug again");
  named.Warn("named warn");

  std::string text = testing::ReadFile(file);
  // The closing quote matters: without it "named debug again" would match too.
  EXPECT_THAT(text, HasSubstr("\"named debug\""));
  EXPECT_THAT(text, Not(HasSubstr("other info")));
  EXPECT_THAT(text, HasSubstr("other warn"));
  EXPECT_THAT(text, Not(HasSubstr("named debug again")));
  EXPECT_THAT(text, HasSubstr("named warn"));
}

TEST(SetupDeathTest, UnopenableOutputStopsTheProgram) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variables are set in the child only, and no sink serves https, so Open fails and Stop ends
  // the child with status 2.
  EXPECT_EXIT(
      {
        testing::ScopedEnv env(
            std::map<std::string, std::string>{{"GOLOG_URL", "https://example/log"}});
        SetupLogging(configFromEnv());
      },
      ::testing::ExitedWithCode(2),
      "^unable to open logging output: couldn't open sink \"https://example/log\": "
      "no sink found for scheme \"https\"\n$");
}

}  // namespace
}  // namespace varnolt::log
