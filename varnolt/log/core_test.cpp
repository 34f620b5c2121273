/*
 * Checks the fan-out core, the console and JSON encoders and the opener of log outputs. The
 * fan-out tests mostly send an entry through Check and then the checked entry's Write, and read
 * what arrived from recording cores. The layout tests match a whole line against a pattern, since
 * the sample entry carries the current time. The opener tests use a temporary directory.
 */
#include "varnolt/log/core.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/log.hpp"
#include "varnolt/log/encoder.hpp"

namespace varnolt::log {
namespace {

// A core that records the messages it is given and fails with `error`.
// Cores derived with With record into the same list, tagged "with:".
class RecordingCore final : public Core {
 public:
  explicit RecordingCore(Level level, std::optional<Error> error = std::nullopt)
      : level_(level), error_(std::move(error)), log_(std::make_shared<Log>()) {}

  CheckedEntry* Check(const Entry& entry, CheckedEntry* checked) const override {
    // Adds this core itself to the checked entry, so the later write comes straight here and not
    // through lockedMultiCore::Write. A refusal must return the pointer it was given, or the cores
    // added earlier would be lost.
    if (Enabled(entry.level)) return CheckedEntry::AddCore(checked, entry, *this);
    return checked;
  }
  bool Enabled(Level level) const override { return level >= level_; }
  Result<void> Sync() const override {
    if (error_) return Fail(*error_);
    return {};
  }
  std::shared_ptr<const Core> With(std::span<const Field>) const override {
    // The constructor makes a new list, which the next line swaps for the parent's, so a test can
    // read through the original what a derived core got. The tag grows with each derivation: two
    // give "with:with:".
    auto derived = std::make_shared<RecordingCore>(level_, error_);
    derived->log_ = log_;
    derived->tag_ = tag_ + "with:";
    return derived;
  }
  Result<void> Write(const Entry& entry, std::span<const Field>) const override {
    std::lock_guard lock(log_->mu);
    log_->messages.push_back(tag_ + std::string(entry.message));
    if (error_) return Fail(*error_);
    return {};
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(log_->mu);
    return log_->messages;
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::string> messages;
  };
  Level level_;
  std::optional<Error> error_;
  std::shared_ptr<Log> log_;
  std::string tag_;
};

Entry MakeEntry(Level level, std::string_view message) {
  Entry e;
  e.level = level;
  e.message = message;
  return e;
}

// Sends one entry through `core` the way a logger does.
void Log(const Core& core, Level level, std::string_view message) {
  Entry e = MakeEntry(level, message);
  // Starting from null, Check gives null back when no core wants the entry, and then there is
  // nothing to write.
  CheckedEntryPtr checked(core.Check(e, nullptr));
  if (checked) checked->Write({});
}

TEST(LockedMultiCore, EmptyEnablesNothingAndWritesNowhere) {
  lockedMultiCore core;
  for (int l = -1; l <= 5; ++l) EXPECT_FALSE(core.Enabled(static_cast<Level>(l))) << l;
  Entry e = MakeEntry(Level::Fatal, "x");
  EXPECT_EQ(core.Check(e, nullptr), nullptr);
  EXPECT_TRUE(core.Write(e, {}).has_value());
  EXPECT_TRUE(core.Sync().has_value());
}

TEST(LockedMultiCore, FansOutToTheCoresThatWantTheEntry) {
  auto core = std::make_shared<lockedMultiCore>();
  auto debug = std::make_shared<RecordingCore>(Level::Debug);
  auto error = std::make_shared<RecordingCore>(Level::Error);
  core->AddCore(debug);
  core->AddCore(error);
  EXPECT_TRUE(core->Enabled(Level::Debug));
  Log(*core, Level::Info, "info");
  Log(*core, Level::Error, "error");
  EXPECT_EQ(debug->messages(), (std::vector<std::string>{"info", "error"}));
  EXPECT_EQ(error->messages(), (std::vector<std::string>{"error"}));
}

TEST(LockedMultiCore, ReplaceCoreReplacesEveryPlaceAndOnlyMatches) {
  auto core = std::make_shared<lockedMultiCore>();
  auto a = std::make_shared<RecordingCore>(Level::Debug);
  auto b = std::make_shared<RecordingCore>(Level::Debug);
  auto c = std::make_shared<RecordingCore>(Level::Debug);
  core->AddCore(a);
  core->AddCore(b);
  core->AddCore(a);

  // Matching goes by address, not content: this new core has the same level as the others but
  // equals none of them. The list stays a, b, a, so one entry gives a two messages.
  core->ReplaceCore(std::make_shared<RecordingCore>(Level::Debug), c);  // not in the list
  Log(*core, Level::Info, "one");
  EXPECT_EQ(a->messages().size(), 2u);
  EXPECT_EQ(b->messages().size(), 1u);
  EXPECT_TRUE(c->messages().empty());

  // The list becomes c, b, c: the next entry reaches c twice and b once, while a keeps its old
  // two.
  core->ReplaceCore(a, c);
  Log(*core, Level::Info, "two");
  EXPECT_EQ(a->messages().size(), 2u);
  EXPECT_EQ(b->messages().size(), 2u);
  EXPECT_EQ(c->messages(), (std::vector<std::string>{"two", "two"}));
}

TEST(LockedMultiCore, WithIsASnapshot) {
  auto core = std::make_shared<lockedMultiCore>();
  auto a = std::make_shared<RecordingCore>(Level::Debug);
  core->AddCore(a);
  const Field fields[] = {String("k", "v")};
  auto derived = core->With(fields);

  auto b = std::make_shared<RecordingCore>(Level::Debug);
  core->ReplaceCore(a, b);
  core->AddCore(std::make_shared<RecordingCore>(Level::Debug));

  // The derived core holds what a's With returned, which writes into a's list with the tag. The
  // replacement and the addition above touch only the original's list.
  Log(*derived, Level::Info, "entry");
  EXPECT_EQ(a->messages(), (std::vector<std::string>{"with:entry"}));
  EXPECT_TRUE(b->messages().empty());
}

TEST(LockedMultiCore, CombinesErrorsInCoreOrder) {
  const Error first("first failed");
  const Error second("second failed");
  Entry e = MakeEntry(Level::Error, "x");

  lockedMultiCore one;
  one.AddCore(std::make_shared<RecordingCore>(Level::Debug));
  one.AddCore(std::make_shared<RecordingCore>(Level::Debug, first));
  auto single = one.Write(e, {});
  ASSERT_FALSE(single.has_value());
  EXPECT_TRUE(single.error().SameAs(first));  // a single error stays itself
  EXPECT_TRUE(one.Sync().error().SameAs(first));

  lockedMultiCore two;
  auto later = std::make_shared<RecordingCore>(Level::Debug);
  two.AddCore(std::make_shared<RecordingCore>(Level::Debug, first));
  two.AddCore(std::make_shared<RecordingCore>(Level::Debug, second));
  two.AddCore(later);
  auto both = two.Write(e, {});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Text(), "first failed; second failed");
  EXPECT_EQ(later->messages().size(), 1u);  // failures do not stop the fan-out
  EXPECT_EQ(two.Sync().error().Text(), "first failed; second failed");
}

// --- encoders ---------------------------------------------------------------

Entry SampleEntry() {
  Entry e;
  e.level = Level::Warn;
  e.time = std::chrono::system_clock::now();
  e.logger_name = "sub.part";
  e.message = "hello\tworld";
  // The line recorded is the one here, in the helper, so tests take the expected number from the
  // entry and not from their own place.
  e.caller = EntryCaller{true, std::source_location::current()};
  return e;
}

TEST(Encoder, ConsoleLayout) {
  EncoderConfig config;
  config.level_style = LevelStyle::Capital;
  auto encoder = NewConsoleEncoder(config);
  const Field context[] = {String("label", "x")};
  encoder->AddFields(context);
  const Field fields[] = {Int64("n", -3), Bool("ok", true), Err(Error("bad \"thing\""))};
  std::string line;
  Entry e = SampleEntry();
  encoder->EncodeEntry(e, fields, line);
  std::string caller = "log/core_test.cpp:" + std::to_string(e.caller.location.line());
  // The console line keeps the message's tab as a raw tab, unlike the JSON one below, which writes
  // it as a backslash and t.
  std::regex want(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tWARN\tsub\.part\t)" + caller +
      R"(\thello\tworld\t\{"label": "x", "n": -3, "ok": true, "error": "bad \\"thing\\""\}\n$)");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
}

TEST(Encoder, ColouredLevels) {
  // Debug, Info and Warn each have their own colour code; the four levels from Error up share 31.
  // Every string ends with the reset code so that the colour does not run on.
  const std::pair<Level, std::string> cases[] = {
      {Level::Debug, "\x1b[35mDEBUG\x1b[0m"},   {Level::Info, "\x1b[34mINFO\x1b[0m"},
      {Level::Warn, "\x1b[33mWARN\x1b[0m"},     {Level::Error, "\x1b[31mERROR\x1b[0m"},
      {Level::DPanic, "\x1b[31mDPANIC\x1b[0m"}, {Level::Panic, "\x1b[31mPANIC\x1b[0m"},
      {Level::Fatal, "\x1b[31mFATAL\x1b[0m"},
  };
  for (const auto& [level, want] : cases) {
    std::string out;
    AppendLevel(out, level, LevelStyle::CapitalColor);
    EXPECT_EQ(out, want);
  }
}

TEST(Encoder, JSONLayout) {
  auto encoder = NewJSONEncoder(EncoderConfig{});
  const Field context[] = {String("label", "x")};
  encoder->AddFields(context);
  // The clone takes over the context gathered so far, so its line has label and then u, and what
  // it adds later stays out of the original.
  auto derived = encoder->Clone();
  const Field more[] = {Uint64("u", 7)};
  derived->AddFields(more);
  const Field fields[] = {Float64("f", 1.5), Duration("d", std::chrono::milliseconds(1500)),
                          String("s", std::string("a\n\x01<\xff", 5))};
  Entry e = SampleEntry();
  e.stack = "trace";
  std::string line;
  derived->EncodeEntry(e, fields, line);
  std::string caller = "log/core_test.cpp:" + std::to_string(e.caller.location.line());
  std::regex want(
      R"re(^\{"level":"warn","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})",)re"
      R"("logger":"sub\.part","caller":")" +
      caller +
      R"(","msg":"hello\\tworld","label":"x","u":7,"f":1\.5,"d":1\.5,)"
      R"("s":"a\\n\\u0001<\\ufffd","stacktrace":"trace"\}\n$)");
  EXPECT_TRUE(std::regex_match(line, want)) << line;

  // The original keeps only its own context.
  line.clear();
  encoder->EncodeEntry(e, {}, line);
  EXPECT_NE(line.find("\"label\":\"x\",\"stacktrace\""), std::string::npos) << line;
}

// The zone is set to UTC first because the text depends on the local zone: here it ends in Z,
// elsewhere in an offset such as +0100.
TEST(Encoder, TimeIsISO8601WithMilliseconds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::string out;
  // 2026-01-02T03:04:05.678Z; a later second must not reuse the cached one.
  auto t = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3) +
           std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(678);
  AppendISO8601(out, t);
  EXPECT_EQ(out, "2026-01-02T03:04:05.678Z");
  out.clear();
  // 5.678 s plus 1.4 s is 7.078 s: the milliseconds carry into the second and keep their leading
  // zero.
  AppendISO8601(out, t + std::chrono::seconds(1) + std::chrono::milliseconds(400));
  EXPECT_EQ(out, "2026-01-02T03:04:07.078Z");
}

// --- output opener ------------------------------------------------------------

TEST(Open, RejectsWhatIsNotAFileOutput) {
  testing::TempDir dir;
  const std::string file = dir.File("x.log");
  // Each path is paired with a part of its expected error. The upper-case HTTP is reported as
  // http, and the last path fails because its directory is not created.
  const std::pair<std::string, std::string> cases[] = {
      {"http://example/x",
       "couldn't open sink \"http://example/x\": no sink found for scheme \"http\""},
      {"file://user@localhost" + file, "user and password not allowed with file URLs"},
      {"file://localhost:8080" + file, "ports not allowed with file URLs"},
      {"file://" + file + "?a=b", "query parameters not allowed with file URLs"},
      {"file://" + file + "#top", "fragments not allowed with file URLs"},
      {"file://elsewhere" + file, "file URLs must leave host empty or use localhost"},
      {"file://" + file + "%zz", "parse \"file://" + file + "%zz\": invalid URL escape \"%zz\""},
      {"HTTP://example/x", "no sink found for scheme \"http\""},
      {dir.File("missing/x.log"), "no such file or directory"},
  };
  for (const auto& [path, want] : cases) {
    const std::string paths[] = {path};
    auto out = Open(paths);
    ASSERT_FALSE(out.has_value()) << path;
    EXPECT_NE(out.error().Text().find(want), std::string::npos) << out.error().Text();
    EXPECT_TRUE(out.error().Text().starts_with("couldn't open sink \"" + path + "\": "));
  }
}

TEST(Open, JoinsFailuresAndOpensFilesForAppending) {
  testing::TempDir dir;
  const std::string paths[] = {"ftp://a", dir.File("ok.log"), "gopher://b"};
  // One bad path fails the whole call, whatever becomes of ok.log between them; both failures are
  // reported in the order of the paths.
  auto failed = Open(paths);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "couldn't open sink \"ftp://a\": no sink found for scheme \"ftp\"; "
            "couldn't open sink \"gopher://b\": no sink found for scheme \"gopher\"");

  const std::string file = dir.File("append.log");
  { std::ofstream(file) << "before\n"; }
  // Fixes which permission bits new files lose, so the 0644 checked at the end does not hang on
  // the caller's umask. The old mask is put back before an assertion can leave the test.
  mode_t old = ::umask(022);
  const std::string good[] = {file, "file://localhost" + file,
                              "file://" + dir.File("new%20one.log")};
  auto out = Open(good);
  ::umask(old);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_TRUE((*out)->Write("entry\n").has_value());
  // One Write goes to all three outputs, and two of them name this file, so it gets the entry
  // twice. Both openings append, so neither the first line nor the other's entry is overwritten.
  EXPECT_EQ(testing::ReadFile(file), "before\nentry\nentry\n");
  EXPECT_EQ(testing::ReadFile(dir.File("new one.log")), "entry\n");
  EXPECT_EQ(std::filesystem::status(dir.File("new one.log")).permissions(),
            std::filesystem::perms(0644));
}

}  // namespace
}  // namespace varnolt::log
