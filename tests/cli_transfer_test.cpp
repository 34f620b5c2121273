// export, import and copy as processes against varnolt-sim: what a copy
// keeps, that a second run adds nothing, bad lines reported by number, and
// a run cut short then run again leaving each pin exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/process.hpp"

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

std::string KeyFile(const TempDir& dir, const Service& svc) {
  const std::string path = (dir.Path() / "to-key").string();
  std::ofstream(path) << svc.Token() << "\n";
  return path;
}

// CIDs of their own for bulk runs: raw identity CIDs of "pin-<i>".
std::string BulkCid(int i) {
  const std::string data = "pin-" + std::to_string(i);
  std::string raw = {1, 0x55, 0, static_cast<char>(data.size())};
  raw += data;
  static const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "b";
  int bits = 0, value = 0;
  for (unsigned char c : raw) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(value >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(value << (5 - bits)) & 31]);
  return out;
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
      out << R"({"pin":{"cid":")" << BulkCid(i) << R"(","name":"n)" << i << R"("}})"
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

}  // namespace
}  // namespace varnolt::testing
