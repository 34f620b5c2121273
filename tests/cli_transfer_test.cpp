// export, import and copy as processes against varnolt-sim and scripted
// services: what a copy keeps, that a second run adds nothing (also into a
// service that drops names or meta), bad lines reported by number and cut
// short, lines read as bytes, records exported as the service sent them,
// and a run cut short then run again leaving each pin exactly once; with
// --json, what each report is about. add --from --skip-existing, which
// compares pins as they do.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/process.hpp"
#include "varnolt/base/internal/json.hpp"

namespace varnolt::testing {
namespace {

constexpr const char* kOrigin = "/ip4/10.0.0.1/tcp/4001";

// The services of these tests answer at once.
struct Service : SimService {
  explicit Service(std::vector<std::string> args = {"--pin-delay", "0"})
      : SimService(std::move(args)) {}
};

// The members of a JSON object by key, the first of each; none for a
// value that is not an object.
using Fields = std::map<std::string_view, json::Value>;
Fields FieldsOf(json::Value v) {
  Fields out;
  if (v.type() != json::Type::kObject) return out;
  for (const auto [key, value] : v.AsObject()) out.emplace(key, value);
  return out;
}

// Every pin the service holds, in any status, as "cid|name|meta|origins"
// with its count.
std::map<std::string, int> Held(const Service& svc) {
  CliRun r = svc({"--json", "ls", "--status", "queued,pinning,pinned,failed"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> out;
  json::Document doc;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto v = doc.Parse(line);
    EXPECT_FALSE(doc.Replaced()) << "not UTF-8: " << line;
    const Fields top = v ? FieldsOf(*v) : Fields{};
    const Fields pin = top.contains("pin") ? FieldsOf(top.at("pin")) : Fields{};
    EXPECT_TRUE(pin.contains("cid")) << "not a pin status: " << line;
    const auto text = [&](std::string_view k) {
      auto it = pin.find(k);
      return it != pin.end() && it->second.type() == json::Type::kString
                 ? std::string(it->second.String())
                 : std::string();
    };
    const auto json_text = [&](std::string_view k) {
      auto it = pin.find(k);
      return it != pin.end() ? JsonText(it->second).value() : std::string();
    };
    ++out[text("cid") + "|" + text("name") + "|" + json_text("meta") + "|" + json_text("origins")];
  }
  return out;
}

// The error objects among the lines of standard error (the summary is
// text, a warning an object without "error"), as their "input" ("null"
// for none) and "error".
std::vector<std::pair<std::string, std::string>> ErrorObjects(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> out;
  json::Document doc;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with('{')) continue;
    auto v = doc.Parse(line);
    EXPECT_TRUE(v) << "not JSON: " << line;
    const Fields f = v ? FieldsOf(*v) : Fields{};
    if (!f.contains("error")) continue;
    const auto text = [&](std::string_view k) {
      auto it = f.find(k);
      if (it == f.end()) return std::string("(missing)");
      return it->second.type() == json::Type::kString ? std::string(it->second.String())
                                                      : JsonText(it->second).value();
    };
    out.emplace_back(text("input"), text("error"));
  }
  return out;
}

// A text as the messages show it: its first 80 bytes and its size when
// longer.
std::string Cut(const std::string& text) {
  if (text.size() <= 80) return text;
  return text.substr(0, 80) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string KeyFile(const TempDir& dir, const Service& svc) {
  const std::string path = (dir.Path() / "to-key").string();
  std::ofstream(path) << svc.Token() << "\n";
  return path;
}

TEST(CliCopy, KeepsNamesMetaAndOriginsAndASecondRunAddsNothing) {
  Service from({"--pin-delay", "0", "--fail-cid", kRawCid});
  Service to;
  ASSERT_EQ(from({"add", kCidV1, "--name", "first", "--meta", "k=v", "--origin", kOrigin}).status,
            0);
  ASSERT_EQ(from({"add", kCidV0, "--name", "second"}).status, 0);
  ASSERT_EQ(from({"add", kCidV0, "--name", "second again"}).status, 0);
  ASSERT_EQ(from({"add", kRawCid, "--name", "ends failed"}).status, 0);
  TempDir dir;
  // The target as a stored service of the config file, by name.
  std::vector<EnvEdit> env = from.Env();
  env.push_back({"XDG_CONFIG_HOME", (dir.Path() / "config").string()});
  CliRun stored =
      Varnolt({"service", "add", "backup", to.Url(), "--key-file", KeyFile(dir, to)}, env);
  ASSERT_EQ(stored.status, 0) << stored.err;
  const std::vector<std::string> copy = {"copy", "--to", "backup"};

  CliRun dry = Varnolt({"copy", "--to", "backup", "--dry-run"}, env);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("would add 3, already there 0"), std::string::npos) << dry.err;
  EXPECT_TRUE(Held(to).empty()) << "a dry run adds nothing";

  CliRun first = Varnolt(copy, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("added 3, already there 0, failed 0"), std::string::npos) << first.err;
  std::map<std::string, int> want = Held(from);
  want.erase(std::string(kRawCid) + "|ends failed||");  // failed pins stay behind by default
  EXPECT_EQ(Held(to), want);

  // The same service by URL and key file.
  CliRun second = from({"copy", "--to-url", to.Url(), "--to-key-file", KeyFile(dir, to)});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("added 0, already there 3, failed 0"), std::string::npos) << second.err;
  EXPECT_EQ(Held(to), want);
}

TEST(CliImport, ExportRoundTripsAndBadLinesAreReportedByNumber) {
  Service from;
  Service to;
  ASSERT_EQ(from({"add", kCidV1, "--name", "first", "--meta", "k=v", "--origin", kOrigin}).status,
            0);
  ASSERT_EQ(from({"add", kCidV0}).status, 0);
  TempDir dir;
  const std::string gz = (dir.Path() / "pins.jsonl.gz").string();
  CliRun exp = from({"export", "-o", gz});
  ASSERT_EQ(exp.status, 0) << exp.err;
  CliRun imp = to({"import", gz});
  ASSERT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(Held(to), Held(from));

  // One good line between bad ones, and one the service already holds.
  CliRun plain = from({"export"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string good = plain.out.substr(0, plain.out.find('\n'));
  const std::string file = (dir.Path() / "mixed.jsonl").string();
  std::ofstream(file) << good << "\n"
                      << "not json\n"
                      << "\n"
                      << R"({"pin":{"cid":"not-a-cid"}})"
                      << "\n"
                      << R"({"pin":{"cid":")" << kRawCid << R"(","name":"new"}})"
                      << "\n"
                      << R"({"pin":{"cid":")" << kRawCid << R"(","origins":["/no/such"]}})"
                      << "\n";
  CliRun mixed = to({"import", file});
  EXPECT_EQ(mixed.status, 1) << mixed.err;
  EXPECT_NE(mixed.err.find("line 2: "), std::string::npos) << mixed.err;
  EXPECT_NE(mixed.err.find("line 4: "), std::string::npos) << mixed.err;
  EXPECT_NE(mixed.err.find("line 6: "), std::string::npos) << mixed.err;
  EXPECT_EQ(mixed.err.find("line 1: "), std::string::npos) << mixed.err;
  EXPECT_NE(mixed.err.find("added 1, already there 1, failed 3"), std::string::npos) << mixed.err;
}

// An import stopped half way, by Ctrl-C or by SIGKILL, and run again.
class CliImportCut : public ::testing::TestWithParam<int> {};

TEST_P(CliImportCut, RunAgainEndsWithEachPinExactlyOnce) {
  const int sig = GetParam();
  // Slow answers, so that the run is still going when it is stopped.
  Service svc({"--pin-delay", "0", "--latency", "2"});
  TempDir dir;
  const std::string file = (dir.Path() / "pins.jsonl").string();
  constexpr int kPins = 3000;
  {
    std::ofstream out(file);
    for (int i = 0; i < kPins; ++i) {
      out << R"({"pin":{"cid":")" << NthCid(i) << R"(","name":"n)" << i << R"("}})"
          << "\n";
    }
  }
  std::vector<std::string> argv = {BinDir() + "/varnolt", "import", file, "--concurrency", "8"};
  Child child(argv, svc.Env(), dir.Path() / "out", dir.Path() / "err");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.Signal(sig);
  const int status = child.Wait(std::chrono::seconds(20));
  if (sig == SIGINT) {
    EXPECT_EQ(status, 130) << child.Err();
    EXPECT_NE(child.Err().find("import interrupted: added "), std::string::npos) << child.Err();
  }
  CliRun again =
      Varnolt({"import", file, "--concurrency", "32"}, svc.Env(), std::chrono::seconds(60));
  ASSERT_EQ(again.status, 0) << again.err;
  std::map<std::string, int> held = Held(svc);
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kPins));
  for (const auto& [pin, count] : held) EXPECT_EQ(count, 1) << pin;
  EXPECT_EQ(again.err.find("already there 0,"), std::string::npos)
      << "the first run was to be stopped half way: " << again.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, CliImportCut, ::testing::Values(SIGINT, SIGKILL),
                         [](const auto& info) { return info.param == SIGINT ? "CtrlC" : "Kill"; });

// A file of `text` as it is, gzip-compressed for a name ending in .gz.
void WriteFile(const std::string& path, const std::string& text) {
  if (path.ends_with(".gz")) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
  } else {
    std::ofstream(path, std::ios::binary) << text;
  }
}

std::string PinLine(const std::string& cid, const std::string& name) {
  return R"({"pin":{"cid":")" + cid + R"(","name":")" + name + R"("}})";
}

// A NUL byte in a line makes that line bad, by its number, and hides
// nothing after it; the last line may end without a line break, a line may
// end in CR LF.
class CliImportBytes : public ::testing::TestWithParam<std::string> {};

TEST_P(CliImportBytes, ANulMakesItsLineBadAndHidesNothing) {
  Service svc;
  TempDir dir;
  const std::string file = (dir.Path() / GetParam()).string();
  const std::string nul = PinLine(kCidV0, std::string("a\0b", 3));
  WriteFile(file, PinLine(kCidV1, "first") + "\n" + nul + "\n" + PinLine(kRawCid, "crlf") + "\r\n" +
                      PinLine(kCidV0, "last"));
  CliRun r = svc({"import", file});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string said = "line 2: a NUL byte at byte " + std::to_string(nul.find('\0') + 1);
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("added 3, already there 0, failed 1"), std::string::npos) << r.err;
  EXPECT_EQ(Held(svc), (std::map<std::string, int>{{std::string(kCidV1) + "|first||", 1},
                                                   {std::string(kRawCid) + "|crlf||", 1},
                                                   {std::string(kCidV0) + "|last||", 1}}));
}

INSTANTIATE_TEST_SUITE_P(Files, CliImportBytes, ::testing::Values("pins.jsonl", "pins.jsonl.gz"),
                         [](const auto& info) {
                           return info.param.ends_with(".gz") ? "Gzip" : "Plain";
                         });

// A gzip file cut short is a failed import, not a shorter one.
TEST(CliImport, ACutGzipFileFails) {
  Service svc;
  TempDir dir;
  const std::string gz = (dir.Path() / "pins.jsonl.gz").string();
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += PinLine(NthCid(i), "n" + std::to_string(i)) + "\n";
  WriteFile(gz, lines);
  const std::string bytes = ReadFile(gz);
  std::ofstream(gz, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  CliRun r = svc({"import", gz});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("import: reading \"" + gz + "\": "), std::string::npos) << r.err;
}

struct LineCase {
  std::string name;
  std::string line;
  int status;
  std::vector<std::string> said;  // in the messages
  std::string held;               // what the service then holds, "" for nothing
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CliImportLine : public ::testing::TestWithParam<LineCase> {};

// What an import says of one line: a long value is cut in the message, not
// echoed whole; a name that is not UTF-8 is pinned with U+FFFD in place of
// the bad bytes, and said so.
TEST_P(CliImportLine, SaysWhatBecameOfIt) {
  const LineCase& c = GetParam();
  Service svc;
  TempDir dir;
  const std::string file = (dir.Path() / "pins.jsonl").string();
  WriteFile(file, c.line + "\n");
  CliRun r = svc({"import", file});
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const auto& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 600u) << line.substr(0, 600);
  }
  std::map<std::string, int> want;
  if (!c.held.empty()) want[c.held] = 1;
  EXPECT_EQ(Held(svc), want);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliImportLine,
    ::testing::Values(
        LineCase{"LongCid",
                 PinLine(std::string(10'000'000, 'x'), "n"),
                 1,
                 {"line 1: cid \"" + std::string(80, 'x') + "...\" (10000000 bytes): "},
                 ""},
        LineCase{"LongOrigin",
                 R"({"pin":{"cid":")" + std::string(kCidV1) + R"(","origins":["/ip4/)" +
                     std::string(10'000, '1') + R"("]}})",
                 1,
                 {"line 1: origin \"/ip4/111", "...\" (10005 bytes)", "failed 1"},
                 ""},
        LineCase{"NameWithALoneSurrogate",
                 PinLine(kCidV1, "x\\ud800"),
                 0,
                 {"line 1: not UTF-8 (or an escaped lone surrogate); pinned with U+FFFD",
                  "added 1, already there 0, failed 0"},
                 std::string(kCidV1) + "|x\xef\xbf\xbd||"},
        LineCase{"NameNotUTF8",
                 PinLine(kCidV1, "caf\xe9"),
                 0,
                 {"line 1: not UTF-8 (or an escaped lone surrogate); pinned with U+FFFD",
                  "added 1, already there 0, failed 0"},
                 std::string(kCidV1) + "|caf\xef\xbf\xbd||"}),
    [](const auto& info) { return info.param.name; });

// With --json each report of an import's line is an error object whose
// "input" is what the line gave: its text, cut as the messages cut it, for
// a line that does not check; its CID for a pin there under another name.
TEST(CliImport, JsonReportsCarryTheLineOrItsCid) {
  Service svc;
  ASSERT_EQ(svc({"add", kCidV1, "--name", "a"}).status, 0);
  TempDir dir;
  const std::string file = (dir.Path() / "pins.jsonl").string();
  const std::string bad = R"({"pin":{"cid":"not-a-cid"}})";
  const std::string long_line = PinLine(std::string(200, 'x'), "n");
  WriteFile(file, bad + "\n" + long_line + "\n" + PinLine(kCidV1, "b") + "\n");
  CliRun r = svc({"--json", "import", file});
  EXPECT_EQ(r.status, 1) << r.err;
  const auto errors = ErrorObjects(r.err);
  ASSERT_EQ(errors.size(), 3u) << r.err;
  EXPECT_EQ(errors[0].first, bad);
  EXPECT_TRUE(errors[0].second.starts_with("line 1: cid \"not-a-cid\"")) << errors[0].second;
  EXPECT_EQ(errors[1].first, Cut(long_line));
  EXPECT_TRUE(errors[1].second.starts_with("line 2: ")) << errors[1].second;
  EXPECT_EQ(errors[2].first, kCidV1);
  EXPECT_EQ(errors[2].second,
            "line 3: " + std::string(kCidV1) + ": there, but under another name; not added again");
}

// A destination that keeps the CID of each pin and drops its name, its
// meta or both, as some services do.
class Forgetful {
 public:
  Forgetful(bool keep_names, bool keep_meta)
      : server_([this, keep_names, keep_meta](const Seen& req, httplib::Response& res) {
          std::lock_guard guard(mu_);
          if (req.method == "POST" && req.path == "/pins") {
            json::Document doc;
            auto body = doc.Parse(req.body);
            ASSERT_TRUE(body.has_value());
            std::string pin_text;
            json::Writer pin(pin_text);
            pin.BeginObject();
            for (const auto [key, value] : body->AsObject()) {
              if (key == "cid" || (key == "name" && keep_names) || (key == "meta" && keep_meta)) {
                pin.Key(key).Raw(JsonText(value).value());
              }
            }
            pin.EndObject();
            std::string status;
            json::Writer w(status);
            w.BeginObject().Key("requestid").String("r" + std::to_string(held_.size()));
            w.Key("status").String("queued").Key("created").String("2026-01-02T03:04:05Z");
            w.Key("pin").Raw(pin_text).Key("delegates").BeginArray().String("/ip4/127.0.0.1/tcp/1");
            w.EndArray().EndObject();
            held_.push_back(status);
            ++adds_;
            res.status = 202;
            res.set_content(status, "application/json");
          } else if (req.method == "GET" && req.path == "/pins") {
            std::string page = "{\"count\":" + std::to_string(held_.size()) + ",\"results\":[";
            for (std::size_t i = 0; i < held_.size(); ++i) page += (i ? "," : "") + held_[i];
            res.set_content(page + "]}", "application/json");
          } else {
            res.status = 404;
          }
        }) {}
  std::string Url() const { return server_.URL(); }
  int Adds() const {
    std::lock_guard guard(mu_);
    return adds_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> held_;
  int adds_ = 0;
  HttpServer server_;
};

struct ForgetCase {
  std::string name;
  bool copy;  // else import
  bool keep_names, keep_meta;
  std::string why;
};
void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }

class CliIntoForgetful : public ::testing::TestWithParam<ForgetCase> {};

// A second run into a service that drops what it is given adds nothing:
// the pins are there by CID, and said to differ; --add-differing adds them
// again.
TEST_P(CliIntoForgetful, ASecondRunAddsNothing) {
  const ForgetCase& c = GetParam();
  constexpr int kPins = 50;
  Service from;
  Forgetful to(c.keep_names, c.keep_meta);
  TempDir dir;
  const std::string file = (dir.Path() / "pins.jsonl").string();
  {
    std::string lines, cids;
    for (int i = 0; i < kPins; ++i) {
      lines += R"({"pin":{"cid":")" + NthCid(i) + R"(","meta":{"k":"v"},"name":"n)" +
               std::to_string(i) + "\"}}\n";
      cids += NthCid(i) + " n" + std::to_string(i) + "\n";
    }
    WriteFile(file, lines);
    WriteFile((dir.Path() / "cids").string(), cids);
  }
  ASSERT_EQ(from({"add", "--from", (dir.Path() / "cids").string(), "--meta", "k=v"}).status, 0);
  const std::string key = (dir.Path() / "key").string();
  WriteFile(key, "any-key\n");
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args =
        c.copy ? std::vector<std::string>{"copy", "--to-url", to.Url(), "--to-key-file", key}
               : std::vector<std::string>{"--url", to.Url(), "--key-file", key, "import", file};
    args.insert(args.end(), extra.begin(), extra.end());
    return c.copy ? from(args) : Varnolt(args);
  };
  CliRun first = run({});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("added 50, already there 0, failed 0"), std::string::npos) << first.err;
  CliRun second = run({});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("added 0, already there 0, failed 0, differing 50"), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(": there, but " + c.why), std::string::npos) << second.err;
  EXPECT_EQ(to.Adds(), kPins);
  if (c.copy) {
    CliRun dry = run({"--dry-run"});
    EXPECT_NE(dry.err.find("would add 0, already there 0, failed 0, differing 50"),
              std::string::npos)
        << dry.err;
  }
  CliRun again = run({"--add-differing"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("added 50, already there 0, failed 0"), std::string::npos) << again.err;
  EXPECT_EQ(to.Adds(), 2 * kPins);
}

INSTANTIATE_TEST_SUITE_P(Services, CliIntoForgetful,
                         ::testing::Values(ForgetCase{"CopyDropsNamesAndMeta", true, false, false,
                                                      "the service keeps no name"},
                                           ForgetCase{"ImportDropsNames", false, false, true,
                                                      "the service keeps no name"},
                                           ForgetCase{"CopyDropsMeta", true, true, false,
                                                      "the service keeps no meta"}),
                         [](const auto& info) { return info.param.name; });

// A backup holds what the service sent: a CID that does not parse, a
// delegate that is no multiaddress and a missing status are written as
// they came (ls --json too), each such line said on standard error with
// its number and request id; an import of the file takes every pin whose
// CID parses.
TEST(CliExport, WritesRecordsAsReceived) {
  const std::string delegate = "/ip4/127.0.0.1/tcp/4001";
  auto record = [&](std::string id, std::string cid, std::string delegates, std::string status) {
    return R"({"created":"2026-01-02T03:04:05Z","delegates":[)" + delegates +
           R"(],"pin":{"cid":")" + cid + R"(","name":")" + id + R"("},"requestid":")" + id + "\"" +
           (status.empty() ? "" : R"(,"status":")" + status + "\"") + "}";
  };
  std::string upper = kRawCid;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::vector<std::string> records = {
      record("r1", kCidV1, "\"" + delegate + "\"", "pinned"),
      record("r2", "not-a-cid", "\"" + delegate + "\"", "pinned"),
      record("r3", upper, "\"" + delegate + "\",\"not-a-multiaddr\"", "queued"),
      record("r4", kCidV0, "\"" + delegate + "\"", ""),
  };
  std::string page = "{\"count\":4,\"results\":[";
  for (std::size_t i = 0; i < records.size(); ++i) page += (i ? "," : "") + records[i];
  page += "]}";
  HttpServer from(
      [&](const Seen&, httplib::Response& res) { res.set_content(page, "application/json"); });
  const std::vector<EnvEdit> env = {{"PS_URL", from.URL()}, {"PS_KEY", "any-key"}};
  std::string want;
  for (const auto& r : records) want += r + "\n";

  CliRun exp = Varnolt({"export"}, env);
  EXPECT_EQ(exp.status, 0) << exp.err;
  EXPECT_EQ(exp.out, want);
  for (const std::string said :
       {R"(export: line 2 (request r2): cid "not-a-cid" does not parse; written as received)",
        R"(export: line 3 (request r3): delegate "not-a-multiaddr" is not a multiaddress)",
        R"(export: line 4 (request r4): no status; written as received)",
        "export: 4 pins (3 with parts that do not check, written as received)"}) {
    EXPECT_NE(exp.err.find(said), std::string::npos) << said << "\n" << exp.err;
  }
  EXPECT_EQ(exp.err.find("line 1 "), std::string::npos) << exp.err;

  CliRun ls = Varnolt({"--json", "ls"}, env);
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, want);

  Service to;
  TempDir dir;
  const std::string file = (dir.Path() / "backup.jsonl").string();
  WriteFile(file, exp.out);
  CliRun imp = to({"import", file});
  EXPECT_EQ(imp.status, 1) << imp.err;
  EXPECT_NE(imp.err.find("line 2: cid \"not-a-cid\""), std::string::npos) << imp.err;
  EXPECT_NE(imp.err.find("added 3, already there 0, failed 1"), std::string::npos) << imp.err;

  // A copy says the same of the record; with --json the record, cut, is
  // the error's input.
  const std::string two = "{\"count\":2,\"results\":[" + records[0] + "," + records[1] + "]}";
  HttpServer two_pins(
      [&](const Seen&, httplib::Response& res) { res.set_content(two, "application/json"); });
  CliRun cp = Varnolt({"--json", "copy", "--to-url", to.Url(), "--to-key-file", KeyFile(dir, to)},
                      {{"PS_URL", two_pins.URL()}, {"PS_KEY", "any-key"}});
  EXPECT_EQ(cp.status, 1) << cp.err;
  const auto errors = ErrorObjects(cp.err);
  ASSERT_EQ(errors.size(), 1u) << cp.err;
  EXPECT_EQ(errors[0].first, Cut(records[1])) << cp.err;
  EXPECT_TRUE(errors[0].second.starts_with("r2: ")) << errors[0].second;
}

// --- add --from --skip-existing ---------------------------------------------------

struct SkipCase {
  std::string name;
  std::vector<std::string> sim;  // the flags of the sim, beside --pin-delay 0
  std::string line;
  std::vector<std::string> flags;
  std::string said;  // on standard error
  std::size_t held;  // pins of the CID the service then holds
};
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class CliAddSkip : public ::testing::TestWithParam<SkipCase> {};

// The service holds kCidV1 as "a" with meta and origins; a line of it is
// skipped when it names the same pin, meta and origins compared only where
// given, and reported in copy's words otherwise, added only with
// --add-differing. A pin that failed is not one the service holds.
TEST_P(CliAddSkip, ComparesAsCopyDoes) {
  const SkipCase& c = GetParam();
  std::vector<std::string> sim = {"--pin-delay", "0"};
  sim.insert(sim.end(), c.sim.begin(), c.sim.end());
  Service svc(sim);
  ASSERT_EQ(svc({"add", kCidV1, "--name", "a", "--meta", "app=blog", "--origin", kOrigin}).status,
            0);
  TempDir dir;
  const std::string file = (dir.Path() / "cids").string();
  WriteFile(file, c.line + "\n");
  std::vector<std::string> args = {"add", "--from", file, "--skip-existing"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  CliRun r = svc(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(c.said), std::string::npos) << c.said << "\n" << r.err;
  std::size_t held = 0;
  for (const auto& [key, n] : Held(svc)) held += n;
  EXPECT_EQ(held, c.held);
}

const std::string kThere = "line 1: " + std::string(kCidV1) + ": there, but ";

INSTANTIATE_TEST_SUITE_P(
    Cases, CliAddSkip,
    ::testing::Values(
        SkipCase{"TheSamePin",
                 {},
                 std::string(kCidV1) + " a",
                 {"--meta", "app=blog", "--origin", kOrigin},
                 "added 0 of 1; 0 failed, 0 invalid lines, skipped 1 already there",
                 1},
        SkipCase{"MetaAndOriginsNotGiven",
                 {},
                 std::string(kCidV1) + " a",
                 {},
                 "skipped 1 already there",
                 1},
        SkipCase{"TheNameOfTheFlag", {}, kCidV1, {"--name", "a"}, "skipped 1 already there", 1},
        SkipCase{"AnotherName",
                 {},
                 std::string(kCidV1) + " b",
                 {},
                 kThere + "under another name; not added again",
                 1},
        SkipCase{"AnotherNameAddedAllTheSame",
                 {},
                 std::string(kCidV1) + " b",
                 {"--add-differing"},
                 "added 1 of 1; 0 failed, 0 invalid lines, skipped 0 already there",
                 2},
        SkipCase{"OtherMeta",
                 {},
                 std::string(kCidV1) + " a",
                 {"--meta", "app=shop"},
                 kThere + "the service keeps other meta; not added again",
                 1},
        SkipCase{"OtherOrigins",
                 {},
                 std::string(kCidV1) + " a",
                 {"--origin", "/ip4/10.0.0.2/tcp/4001"},
                 kThere + "the service keeps other origins; not added again",
                 1},
        SkipCase{"AFailedPinIsAddedAgain",
                 {"--fail-cid", kCidV1},
                 std::string(kCidV1) + " a",
                 {},
                 "added 1 of 1; 0 failed, 0 invalid lines, skipped 0 already there",
                 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnolt::testing
