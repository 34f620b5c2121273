// The varnolt program against services that misbehave: unreadable or unsafe
// keys refused before anything is sent, a delete whose answer was lost,
// escape codes in what the service says, silence, endless bodies, stalls
// under --timeout, removal by filter as a stream, answers that are no pin
// status, a moved service, and a password in the service URL.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/pages.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/base/time.hpp"

namespace varnolt::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kCid = kCidV1;
constexpr const char* kOtherCid = kRawCid;
constexpr const char* kDelegate =
    "/ip4/10.0.0.1/tcp/4001/p2p/QmZcxoqA1eocrb2beJGCimmDwLRGHmqs5VnrAKyRWb2zPK";

std::string StatusJson(const std::string& id, const std::string& name,
                       const std::string& created = "2024-05-01T10:00:00Z") {
  return PinStatusJson({.id = id,
                        .created = created,
                        .name = name,
                        .delegates = std::vector<std::string>{kDelegate}});
}

// Points the program at `s`. The key can be chosen, so that tests can hand over one that must be
// refused or trimmed.
std::vector<EnvEdit> At(const HostileServer& s, const std::string& key = "test-key") {
  return {{"PS_URL", s.URL()}, {"PS_KEY", key}};
}

// The first byte of `text` a terminal would act on (a C0 control other
// than the line end, DEL, or a C1 control in UTF-8), as "offset: byte", or
// empty when there is none.
std::string RawControl(std::string_view text) {
  // "a\x1b" gives "1: 27", the offset and the byte in decimal. A tab counts as a control character
  // here; of the C0 controls just the line end is let through.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are encoded in UTF-8 as c2 followed by 80 to 9f, so this takes two bytes.
    // The bounds check keeps a c2 at the very end from being read past, and other letters that
    // begin with c2, such as c2 a9, do not match.
    const bool c1 = b == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if ((b < 0x20 && b != '\n') || b == 0x7f || c1) {
      return std::to_string(i) + ": " + std::to_string(b);
    }
  }
  return {};
}

// Cast because count_if returns a signed number, while the tests compare with unsigned ones.
std::size_t Count(const std::vector<HostileRequest>& seen, const std::string& method) {
  return static_cast<std::size_t>(std::count_if(
      seen.begin(), seen.end(), [&](const HostileRequest& r) { return r.method == method; }));
}

// A service that answers every listing with nothing.
HostileServer Quiet() {
  return HostileServer([](const HostileRequest&) { return Reply::Json(200, PageJson(0, {})); });
}

// --- keys ----------------------------------------------------------------------

struct KeyFileCase {
  const char* name;
  // Makes the key file in `dir`; its path.
  std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
  // Text the message must contain besides the quoted path.
  const char* reason;
  // Set for a case that relies on the file's mode bits, which do not hold back root.
  bool needs_permissions = false;

  // Without this GoogleTest would print the parameter as a dump of its bytes in failure messages.
  friend void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }
};

// Binary mode writes the bytes as given, and the unnamed stream closes the file before the path is
// returned to the test.
std::filesystem::path WriteKey(const std::filesystem::path& dir, const std::string& content) {
  const auto path = dir / "key";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

class CliKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

// Each bad key file must be found out before a connection is made. The service is up and would
// answer, so its empty list of requests shows that the program stopped by itself.
TEST_P(CliKeyFile, IsAUsageErrorBeforeAnythingIsSent) {
  const KeyFileCase& c = GetParam();
  // Root can read a file of mode 0, so the case could not fail as expected.
  if (c.needs_permissions && ::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const std::filesystem::path path = c.make(dir.Path());
  HostileServer svc = Quiet();
  CliRun r = Varnolt({"ls", "--key-file", path.string()}, {{"PS_URL", svc.URL()}});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("\"" + path.string() + "\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  // The cases that write a key start it with this word, so any part of the key echoed from its
  // beginning would be found.
  EXPECT_EQ(r.err.find("sekrit"), std::string::npos) << "the key is never shown: " << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_TRUE(svc.Requests().empty()) << "nothing is sent";
}

// A line end after the key is trimmed, which leaves nothing of a file that holds just "\n". A
// carriage return inside the key is not at its end and so counts as a control character, like ESC
// and BEL. The missing file and the unreadable one must show the system's own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliKeyFile,
    ::testing::Values(
        KeyFileCase{"Directory",
                    [](const auto& dir) {
                      std::filesystem::create_directory(dir / "keys");
                      return dir / "keys";
                    },
                    "is a directory"},
        KeyFileCase{"Missing", [](const auto& dir) { return dir / "none"; },
                    "No such file or directory"},
        KeyFileCase{"NoPermission",
                    [](const auto& dir) {
                      auto path = WriteKey(dir, "sekrit-key\n");
                      std::filesystem::permissions(path, std::filesystem::perms::none);
                      return path;
                    },
                    "Permission denied", true},
        KeyFileCase{"Empty", [](const auto& dir) { return WriteKey(dir, "\n"); }, "holds no key"},
        KeyFileCase{"Escape", [](const auto& dir) { return WriteKey(dir, "sekrit\x1b[2Jkey\n"); },
                    "holds a control character"},
        KeyFileCase{"CarriageReturnInside",
                    [](const auto& dir) { return WriteKey(dir, "sekrit\rX-Injected: 1\n"); },
                    "holds a control character"},
        KeyFileCase{"Bell", [](const auto& dir) { return WriteKey(dir, "sekrit\akey"); },
                    "holds a control character"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliKeyEnvironment, ControlCharactersAreRefusedAndTheLineEndTrimmed) {
  HostileServer svc = Quiet();
  // The value holds ESC and BEL, the frame of a sequence that sets a terminal's title. The message
  // has to name the variable without printing its value.
  CliRun bad = Varnolt({"ls"}, At(svc, "sekrit\x1b]0;title\akey"));
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find("PS_KEY holds a control character"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("sekrit"), std::string::npos) << bad.err;
  EXPECT_TRUE(svc.Requests().empty());

  // CR LF at the end is what a key copied from a text file may carry; it is removed, and the run
  // succeeds.
  CliRun trimmed = Varnolt({"ls"}, At(svc, "sekrit-key\r\n"));
  EXPECT_EQ(trimmed.status, 0) << trimmed.err;
  const auto seen = svc.Requests();
  // ASSERT, since seen[0] is read next. An empty listing takes a single request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer sekrit-key");
}

// --- a delete whose answer was lost --------------------------------------------

// The first DELETE closes without an answer; every later one finds nothing.
HostileServer LosesTheFirstAnswer() {
  // On the heap and shared, so that copies of the handler count together.
  auto deletes = std::make_shared<int>(0);
  return HostileServer([deletes](const HostileRequest& r) {
    // The method is tested first, so requests other than DELETE do not use up the one lost answer.
    if (r.method == "DELETE" && (*deletes)++ == 0) return Reply::Close();
    return Reply::Json(404, FailureJson("NOT_FOUND", "no such pin request"));
  });
}

// Needs the client layer's ErrAlreadyRemoved outcome of DeleteByID.
TEST(CliRemove, ARetryThatFindsTheRequestGoneCountsAsRemoved) {
  {
    HostileServer svc = LosesTheFirstAnswer();
    // Two retries are allowed but a single one is used: the first DELETE gets no answer, and the
    // second finds nothing, which ends the attempts. Hence exactly two DELETE requests below.
    CliRun r = Varnolt({"rm", "abc", "--retries", "2"}, At(svc));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed abc (already gone when the request was retried)\n");
    EXPECT_EQ(Count(svc.Requests(), "DELETE"), 2u);
  }
  {
    HostileServer svc = LosesTheFirstAnswer();
    CliRun r = Varnolt({"--json", "rm", "abc", "--retries", "2"}, At(svc));
    EXPECT_EQ(r.status, 0) << r.err;
    // already_gone lets a script tell this outcome from a removal that the service confirmed.
    EXPECT_EQ(r.out, R"({"requestid":"abc","removed":true,"already_gone":true})"
                     "\n");
  }
  // Without a lost answer, "not found" stays a failure.
  HostileServer svc([](const HostileRequest&) {
    // Here the very first attempt is answered with 404. Nothing was lost before it, so the program
    // has no ground to believe that it removed the request itself.
    return Reply::Json(404, FailureJson("NOT_FOUND", "no such pin request"));
  });
  CliRun r = Varnolt({"rm", "abc"}, At(svc));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("rm abc: "), std::string::npos) << r.err;
}

// --- what the service says, on a terminal --------------------------------------

TEST(CliEscaping, ControlCharactersFromTheServiceAreShownEscaped) {
  const std::string title_id = "id-\x1b]0;pwned\a";
  const std::string forged_name =
      "name\r\nFORGED-ROW\x1b[2J\xc2\x9b"
      "31m\x7f";
  HostileServer svc([&](const HostileRequest& r) {
    if (r.method == "DELETE") return Reply::Json(202, "");
    if (r.Path() == "/pins") {
      return Reply::Json(200, PageJson(2, {StatusJson(title_id, forged_name),
                                           StatusJson("plain-id", "tab\there")}));
    }
    if (r.Path().starts_with("/pins/bad")) {
      return Reply::Json(404, FailureJson("NOT_FOUND\x1b[2J", "gone\x1b]0;t\a"));
    }
    return Reply::Json(200, StatusJson(title_id, forged_name));
  });

  CliRun ls = Varnolt({"ls"}, At(svc));
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(RawControl(ls.out), "") << ls.out;
  auto lines = Lines(ls.out);
  ASSERT_EQ(lines.size(), 3u) << "a header and two rows, none forged:\n" << ls.out;
  EXPECT_TRUE(lines[1].starts_with("id-\\x1b]0;pwned\\a ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("name\\r\\nFORGED-ROW\\x1b[2J\\u009b31m\\x7f")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("tab\\there")) << lines[2];

  CliRun status = Varnolt({"status", title_id}, At(svc));
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(RawControl(status.out), "") << status.out;
  EXPECT_EQ(Lines(status.out).size(), 2u) << status.out;

  // Errors carry what the service and the arguments said.
  CliRun failed = Varnolt({"status", "bad\x1b[31m"}, At(svc));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(RawControl(failed.err), "") << failed.err;
  EXPECT_NE(failed.err.find("status bad\\x1b[31m: "), std::string::npos) << failed.err;

  // A filter both names hold: a service that lists pins outside the
  // filters asked fails the listing.
  CliRun rm = Varnolt({"rm", "--name", "e", "--match", "partial", "--force"}, At(svc));
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed id-\\x1b]0;pwned\\a\nremoved plain-id\n");
}

// --- bounded time and memory ---------------------------------------------------

// Needs the transport's stall time-out.
TEST(CliBounds, ASilentServiceEndsEveryCommandWithTheStallTimeOut) {
  HostileServer svc([](const HostileRequest&) { return Reply::Stall(); });
  const std::vector<std::vector<std::string>> commands = {
      {"ls"}, {"status", "abc"}, {"add", kCid}, {"rm", "abc"}, {"stat"}};
  for (auto args : commands) {
    // One attempt with a stall time-out of 1 s should end each command in little more than a
    // second, well under the 15 s the run is given.
    args.insert(args.end(), {"--retries", "0", "--stall-timeout", "1"});
    CliRun r = Varnolt(args, At(svc), seconds(15));
    // The run is given 15 s, and -1 is taken here as the sign that it did not end by itself.
    EXPECT_NE(r.status, -1) << args[0] << " did not end";
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
}

// The next page is asked for while ls writes this one: when --max is
// reached, the request in flight is given up, not waited for.
TEST(CliBounds, LsEndsAtMaxWhileTheNextPageStalls) {
  HostileServer svc([](const HostileRequest& r) {
    if (!r.Param("before").empty()) return Reply::Stall();
    std::vector<std::string> page;
    for (int i = 0; i < 5; ++i) {
      page.push_back(
          StatusJson("r" + std::to_string(i), "n", Sprintf("2024-05-01T10:00:%02dZ", 50 - i)));
    }
    return Reply::Json(200, PageJson(1000, page));
  });
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"ls", "--max", "5", "--retries", "0"};
    if (json) args.insert(args.begin(), "--json");
    // Well before the stall time-out of 30 s.
    CliRun r = Varnolt(args, At(svc), seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), json ? 5u : 6u) << r.out;
  }
}

// A request given up after its retries says how many attempts it made and
// how long they took in all, not only how long the last one waited.
TEST(CliBounds, ASilentServiceIsReportedWithTheAttemptsAndTheTimeInAll) {
  HostileServer svc([](const HostileRequest&) { return Reply::Stall(); });
  for (const char* command : {"ls", "status"}) {
    std::vector<std::string> args = {command, "--retries", "1", "--stall-timeout", "0.5"};
    if (args[0] == "status") args.insert(args.begin() + 1, "abc");
    CliRun r = Varnolt(args, At(svc), seconds(20));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the service sent nothing for 500 ms (2 attempts, "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" s in all)"), std::string::npos) << r.err;
  }
  // One attempt is the plain time-out.
  CliRun once =
      Varnolt({"status", "abc", "--retries", "0", "--stall-timeout", "0.5"}, At(svc), seconds(20));
  EXPECT_EQ(once.status, 1) << once.err;
  EXPECT_EQ(once.err.find("attempts"), std::string::npos) << once.err;
}

// A long listing (100 pages of 100 pins, ending there so that a run that
// never stops still ends): ls must stop asking for pages once its output
// is lost, whatever form it writes.
TEST(CliBounds, LsStopsListingOnceItsOutputFails) {
  std::atomic<int> page{0};
  HostileServer svc([&](const HostileRequest&) {
    std::vector<std::string> pins;
    const int at = page++;
    if (at >= 100) return Reply::Json(200, PageJson(0, {}));
    for (int i = 0; i < 100; ++i) {
      pins.push_back(StatusJson(
          Sprintf("r%d-%d", at, i), "n",
          (*Time::ParseRFC3339("2024-05-01T10:00:00Z") - std::chrono::seconds(at * 100 + i))
              .FormatRFC3339()));
    }
    return Reply::Json(200, PageJson(10000, pins));
  });
  for (const Unwritable out : {Unwritable::kFullDisk, Unwritable::kClosedPipe}) {
    for (const bool json : {false, true}) {
      page = 0;
      std::vector<std::string> args = {"ls", "--page-size", "100"};
      if (json) args.insert(args.begin(), "--json");
      CliRun r = VarnoltInto(out, args, At(svc), seconds(20));
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
      // A few pages fill the output's buffer; one more may be on its way.
      EXPECT_LT(page.load(), 20) << "pages asked for";
    }
  }
}

// Needs the transport's body limit.
TEST(CliBounds, AnEndlessBodyStopsAtTheLimit) {
  {
    HostileServer svc([](const HostileRequest&) { return Reply::Endless(); });
    CliRun r =
        Varnolt({"ls", "--retries", "0", "--max-body-size", "1048576"}, At(svc), seconds(60));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ls: "), std::string::npos) << r.err;
    // The limit of 1048576 bytes is 1 MiB, and either way of writing it is accepted.
    EXPECT_TRUE(r.err.find("1048576") != std::string::npos ||
                r.err.find("1 MiB") != std::string::npos)
        << "the error names the limit: " << r.err;
    // What the kernel's buffers hold past the limit, at most.
    EXPECT_LT(svc.EndlessBytes(), std::uint64_t{32} << 20);
  }
  // The default limit holds too.
  HostileServer svc([](const HostileRequest&) { return Reply::Endless(); });
  CliRun r = Varnolt({"status", "abc", "--retries", "0"}, At(svc), seconds(60));
  EXPECT_EQ(r.status, 1) << r.err;
  // The default limit is 67108864 bytes, or 64 MiB, so the bound of 128 MiB leaves the same kind
  // of room.
  EXPECT_LT(svc.EndlessBytes(), std::uint64_t{128} << 20);
}

TEST(CliBounds, WaitEndsAtItsTimeOutAgainstASilentService) {
  HostileServer svc([](const HostileRequest&) { return Reply::Stall(); });
  CliRun r = Varnolt({"wait", "abc", "--timeout", "1", "--stall-timeout", "0", "--retries", "0"},
                     At(svc), seconds(20));
  // Status 3 stands for the time-out, as opposed to the 1 of a failed request. No answer ever
  // came, so the last status the message can name is "unknown".
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("wait abc: still unknown after 1s"), std::string::npos) << r.err;
}

// The service never answers the add or the replace, so the program does not get as far as polling.
// The clock of --timeout must already run during the first request.
TEST(CliBounds, TheTimeOutOfWaitCoversTheAddItself) {
  HostileServer svc([](const HostileRequest&) { return Reply::Stall(); });
  const std::vector<std::vector<std::string>> commands = {
      {"add", kCid, "--wait", "--timeout", "1"},
      {"replace", "abc", kCid, "--wait", "--timeout", "1"},
  };
  // `args` is a copy, so adding flags leaves the table as it is.
  for (auto args : commands) {
    args.insert(args.end(), {"--stall-timeout", "0"});
    CliRun r = Varnolt(args, At(svc), seconds(20));
    EXPECT_EQ(r.status, 3) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("the time-out of 1s ran out before the service answered"),
              std::string::npos)
        << r.err;
  }
}

// --- removal by filter ---------------------------------------------------------

// 25 pin requests named "dup", one a second back from a fixed time, listed
// newest first a page at a time as the API pages: by "before" and "limit",
// with the count of what matches.
class PagedService {
 public:
  // The answer to a delete of pin `i` other than success, if any; the pin
  // then stays.
  using Refusal = std::function<std::optional<Reply>(int i)>;
  // The handler captures `this`, so the object must stay where it was constructed. Without a
  // refusal, each delete succeeds.
  explicit PagedService(Refusal refuse = {})
      : base_(*Time::ParseRFC3339("2024-05-01T10:00:00Z")),
        refuse_(std::move(refuse)),
        server_([this](const HostileRequest& r) { return Handle(r); }) {}
  const HostileServer& Server() const { return server_; }
  std::size_t Left() const { return left_.load(); }

 private:
  Reply Handle(const HostileRequest& r) {
    if (r.method == "DELETE") {
      const int i = std::stoi(r.Path().substr(std::string("/pins/r").size()));
      if (refuse_) {
        if (auto reply = refuse_(i)) return *reply;
      }
      if (!deleted_[i]) --left_;
      deleted_[i] = true;
      return Reply::Json(202, "");
    }
    std::optional<Time> before;
    if (auto text = r.Param("before"); !text.empty()) before = *Time::ParseRFC3339(text);
    // The pages after the first come slowly, so that the deletes of the
    // first go out while the listing runs on a loaded machine too.
    if (before) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // At most 10 a page whatever is asked, as some services cap pages
    // below the API's largest.
    const std::size_t limit =
        std::min<std::size_t>(10, r.Param("limit").empty() ? 10 : std::stoul(r.Param("limit")));
    std::vector<std::string> page;
    std::size_t count = 0;
    for (int i = 0; i < 25; ++i) {
      const Time created = base_ - std::chrono::seconds(i);
      if (deleted_[i] || (before && !(created < *before))) continue;
      ++count;
      if (page.size() < limit) {
        page.push_back(StatusJson("r" + std::to_string(i), "dup", created.FormatRFC3339()));
      }
    }
    return Reply::Json(200, PageJson(count, page));
  }

  Time base_;
  Refusal refuse_;
  bool deleted_[25] = {};
  // Atomic because the handler changes it for the server while the test reads it through Left().
  std::atomic<std::size_t> left_{25};
  // Declared last: it is constructed after the members its handler uses and destroyed before them.
  HostileServer server_;
};

TEST(CliRemoveByFilter, DeletesEachMatchAsTheListingStreams) {
  PagedService svc;
  CliRun r = Varnolt({"rm", "--name", "dup", "--force"}, At(svc.Server()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 25u) << r.out;
  EXPECT_EQ(svc.Left(), 0u) << "every match removed";
  const auto seen = svc.Server().Requests();
  // Starts at one past the last index, so that with no DELETE at all the comparison below fails
  // instead of passing by chance.
  std::size_t first_delete = seen.size();
  std::size_t last_listing = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].method == "DELETE") first_delete = std::min(first_delete, i);
    if (seen[i].method == "GET") last_listing = i;
  }
  EXPECT_GT(Count(seen, "GET"), 1u) << "the matches span pages";
  // The first delete was received before the last page was asked for. Collecting the whole listing
  // first would put all GET requests ahead.
  EXPECT_LT(first_delete, last_listing) << "deletes go out while the listing runs";
}

TEST(CliRemoveByFilter, WithoutForceASecondMatchEndsTheListing) {
  PagedService svc;
  CliRun r = Varnolt({"rm", "--name", "dup"}, At(svc.Server()));
  EXPECT_EQ(r.status, 1);
  // "At least", since the listing is given up at the second match and the full number is not
  // known.
  EXPECT_NE(r.err.find("at least 2 pins match; give --force"), std::string::npos) << r.err;
  const auto seen = svc.Server().Requests();
  EXPECT_EQ(Count(seen, "DELETE"), 0u);
  EXPECT_EQ(Count(seen, "GET"), 1u) << "no page past the one with the second match";
  EXPECT_EQ(svc.Left(), 25u);
}

// Deletes the service refuses are each reported, the rest still go, a
// retry that finds the request gone counts as removed, and the outcomes
// are told in the listing's order.
TEST(CliRemoveByFilter, RefusedDeletesAreReportedAndTheRestGo) {
  auto attempts = std::make_shared<std::array<std::atomic<int>, 25>>();
  PagedService svc([attempts](int i) -> std::optional<Reply> {
    if (i % 6 == 1) return Reply::Json(404, FailureJson("NOT_FOUND", "no such pin request"));
    if (i % 6 == 4) return Reply::Json(500, FailureJson("INTERNAL_SERVER_ERROR", "disk full"));
    if (i % 6 == 2) {
      if ((*attempts)[i]++ == 0) return Reply::Close();
      return Reply::Json(404, FailureJson("NOT_FOUND", "no such pin request"));
    }
    return std::nullopt;
  });
  CliRun r =
      Varnolt({"rm", "--name", "dup", "--force", "--retries", "1"}, At(svc.Server()), seconds(20));
  EXPECT_EQ(r.status, 1) << r.err;
  std::string removed;
  std::size_t refused = 0;
  std::size_t lost = 0;
  for (int i = 0; i < 25; ++i) {
    if (i % 6 == 1 || i % 6 == 4) {
      ++refused;
      EXPECT_NE(r.err.find(Sprintf("rm r%d: ", i)), std::string::npos) << i << "\n" << r.err;
    } else if (i % 6 == 2) {
      ++lost;
      removed += Sprintf("removed r%d (already gone when the request was retried)\n", i);
    } else {
      removed += Sprintf("removed r%d\n", i);
    }
  }
  EXPECT_EQ(r.out, removed);
  // This service keeps the pins whose answer it dropped.
  EXPECT_EQ(svc.Left(), refused + lost) << "the refused ones stay";
  // A line for each refusal, and the listing's word on the pages of 10.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(refused) + 1) << r.err;
  EXPECT_NE(r.err.find("varnolt: rm: warning: remote pinning service sends pages of at most 10 "
                       "pins"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Count(svc.Server().Requests(), "DELETE"), 25u + 4u + lost)
      << "the 500s and the unanswered ones are retried once, the 404s not";
}

// --- answers that are no pin status --------------------------------------------

struct Incomplete {
  // Becomes part of the test's name, so letters and digits only.
  const char* name;
  int status;
  const char* body;

  friend void PrintTo(const Incomplete& c, std::ostream* os) { *os << c.name; }
};

// Holds no state; it ties the test to its parameter type.
class CliIncompleteAnswer : public ::testing::TestWithParam<Incomplete> {};

// Needs the client layer's refusal of incomplete pin statuses.
TEST_P(CliIncompleteAnswer, IsAFailureNeverAnEmptyRow) {
  const Incomplete& c = GetParam();
  HostileServer svc([&](const HostileRequest&) { return Reply::Json(c.status, c.body); });
  CliRun add = Varnolt({"add", kCid}, At(svc));
  EXPECT_EQ(add.status, 1) << add.out << add.err;
  EXPECT_LE(Lines(add.out).size(), 1u) << "no row but the header: " << add.out;
  EXPECT_NE(add.err.find("add " + std::string(kCid) + ": "), std::string::npos) << add.err;

  CliRun status = Varnolt({"--json", "status", "abc"}, At(svc));
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_TRUE(status.out.empty()) << status.out;
  EXPECT_NE(status.err.find("\"error\""), std::string::npos) << status.err;

  TempDir dir;
  std::ofstream(dir.Path() / "cids") << kCid << "\n" << kOtherCid << " second\n";
  CliRun bulk = Varnolt({"add", "--from", (dir.Path() / "cids").string()}, At(svc));
  EXPECT_EQ(bulk.status, 1);
  EXPECT_NE(bulk.err.find("added 0 of 2; 2 failed, 0 invalid lines"), std::string::npos)
      << bulk.err;
}

// All the codes are in the 2xx range, so the code alone looks like success and the refusal has to
// come from the body. "done" is none of the statuses queued, pinning, pinned and failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliIncompleteAnswer,
    ::testing::Values(Incomplete{"EmptyBody", 200, ""}, Incomplete{"EmptyObject", 200, "{}"},
                      Incomplete{"NoContent", 204, ""}, Incomplete{"Array", 200, "[]"},
                      Incomplete{"NoRequestId", 202, R"({"status":"queued"})"},
                      Incomplete{"UnknownStatus", 202, R"({"requestid":"x","status":"done"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs the client layer's refusal to follow a POST's 301/302/303.
TEST(CliMovedService, AnAddIsNeverTurnedIntoAListing) {
  std::string moved;
  HostileServer svc([&](const HostileRequest& r) {
    if (r.method == "POST") return Reply::Redirect(301, moved);
    return Reply::Json(200, PageJson(1, {StatusJson("old", "listed")}));
  });
  moved = svc.URL() + "/moved/pins";
  CliRun r = Varnolt({"add", kCid}, At(svc));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("listed"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("301"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/moved/pins"), std::string::npos) << r.err;
  EXPECT_EQ(Count(svc.Requests(), "GET"), 0u);
}

// --- the URL's password --------------------------------------------------------

TEST(CliSecrets, APasswordInTheServiceUrlIsMasked) {
  // With the closed port further down, this gives three ways to fail: a connection closed without
  // an answer, an error answer, and a connection refused. The error text is made at a different
  // point for each, and any of them might quote the URL.
  HostileServer closes([](const HostileRequest&) { return Reply::Close(); });
  HostileServer fails(
      [](const HostileRequest&) { return Reply::Json(500, FailureJson("BROKEN", "down")); });
  auto with_password = [](const std::string& url) {
    return "http://user:hunter2-pw@" + url.substr(std::string("http://").size());
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"status", "abc", "--retries", "0"}, with_password(closes.URL())},
      {{"--json", "status", "abc", "--retries", "0"}, with_password(closes.URL())},
      {{"add", kCid}, with_password(closes.URL())},
      {{"ls", "--retries", "0"}, with_password(fails.URL())},
      {{"--json", "add", kCid}, with_password(fails.URL())},
      {{"status", "abc", "--retries", "0"},
       with_password("http://127.0.0.1:" + std::to_string(ClosedPort()))},
  };
  for (const auto& [args, url] : runs) {
    CliRun r = Varnolt(args, {{"PS_URL", url}, {"PS_KEY", "k"}});
    EXPECT_NE(r.status, 0) << args[0];
    // Both outputs are searched, since with --json the error goes to standard output.
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
  // Given as a flag, with every log on.
  CliRun r = Varnolt({"--url", with_password(closes.URL()), "status", "abc", "--retries", "0"},
                     {{"PS_KEY", "k"}, {"GOLOG_LOG_LEVEL", "debug"}});
  EXPECT_EQ(r.status, 1);
  // Makes sure that there is a message at all; otherwise the check below would pass on silence.
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

// A URL that does not parse as one still has its password masked in every
// message, given as --url or as PS_URL.
TEST(CliSecrets, APasswordInAMalformedUrlIsMasked) {
  HostileServer closes([](const HostileRequest&) { return Reply::Close(); });
  const std::string host = closes.URL().substr(std::string("http://").size());
  const std::vector<std::string> urls = {
      "user:hunter2-pw@" + host,           // no scheme
      "http:/user:hunter2-pw@" + host,     // a slash short
      "http//user:hunter2-pw@" + host,     // no colon
      "http:user:hunter2-pw@" + host,      // no slashes
      "https:///user:hunter2-pw@" + host,  // a slash too many
      "ftp://user:hunter2-pw@" + host,     // another scheme
      "//user:hunter2-pw@" + host,         // no scheme, but slashes
      "http://user:hunter2-pw@",           // no host
      "http://user:hunter2-pw/x@" + host,  // a slash in the password
      "http://user:hunter2-pw?x@" + host,  // a question mark in it
  };
  for (const auto& url : urls) {
    for (const bool flag : {true, false}) {
      std::vector<std::string> args = {"status", "abc", "--retries", "0"};
      std::vector<EnvEdit> env = {{"PS_KEY", "k"}};
      if (flag) {
        args.insert(args.begin(), {"--url", url});
      } else {
        env.push_back({"PS_URL", url});
      }
      for (const bool json : {false, true}) {
        if (json) args.insert(args.begin(), "--json");
        CliRun r = Varnolt(args, env);
        EXPECT_NE(r.status, 0) << url;
        EXPECT_FALSE(r.err.empty() && r.out.empty()) << url;
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << url << ": " << r.out;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << url << ": " << r.err;
      }
    }
  }
}

// A key the service echoes is masked in every member of a JSON failure, not
// only in the error's text.
TEST(CliSecrets, AKeyTheServiceEchoesIsMaskedInEveryMember) {
  const std::string key = "echoed-key-0123456789";
  HostileServer svc([&](const HostileRequest&) {
    return Reply::Json(400, FailureJson("BAD_KEY " + key, "the key " + key + " is unknown"));
  });
  TempDir dir;
  std::ofstream(dir.File("cids")) << kCid << "\n";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--json", "status", "abc", "--retries", "0"},
                                             {"--json", "ls", "--retries", "0"},
                                             {"--json", "add", kCid},
                                             {"--json", "add", "--from", dir.File("cids")},
                                             {"--json", "rm", "abc", "--retries", "0"},
                                             {"--json", "stat", "--retries", "0"}}) {
    CliRun r = Varnolt(args, At(svc, key));
    EXPECT_EQ(r.status, 1) << args[1] << ": " << r.err;
    EXPECT_EQ(r.out.find(key), std::string::npos) << args[1] << ": " << r.out;
    EXPECT_EQ(r.err.find(key), std::string::npos) << args[1] << ": " << r.err;
    // On standard error; add --from's among its records.
    const std::string both = r.out + r.err;
    EXPECT_NE(both.find("\"details\":\"the key xxxxx is unknown\""), std::string::npos)
        << args[1] << ": " << both;
    EXPECT_NE(both.find("\"reason\":\"BAD_KEY xxxxx\""), std::string::npos)
        << args[1] << ": " << both;
  }
}

// --- the flags -----------------------------------------------------------------

TEST(CliHelp, NamesTheBoundsAndTheirDefaultsWithoutParserTags) {
  CliRun top = Varnolt({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* text :
       {"--max-body-size BYTES", "67108864", "--stall-timeout SECONDS", "default 30",
        "--connect-timeout SECONDS", "default 10", "--request-timeout SECONDS"}) {
    EXPECT_NE(top.out.find(text), std::string::npos) << text << "\n" << top.out;
  }
  // The empty entry stands for the help of the program itself.
  for (const char* sub : {"", "ls", "add", "status", "wait", "rm", "replace", "cid", "maddr"}) {
    std::vector<std::string> args;
    // An empty word must not be passed on, since the program would see it as an argument.
    if (*sub != '\0') args.push_back(sub);
    args.push_back("--help");
    CliRun r = Varnolt(args);
    EXPECT_EQ(r.status, 0) << sub;
    // The search is case-sensitive and finds parts of words: "print" passes, but a word in
    // capitals that contains INT would fail. The placeholders BYTES and SECONDS are therefore
    // fine.
    for (const char* tag : {"FLOAT", "INT", "TEXT", "UINT", "NONNEGATIVE", "POSITIVE"}) {
      EXPECT_EQ(r.out.find(tag), std::string::npos) << sub << " shows " << tag << "\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace varnolt::testing
