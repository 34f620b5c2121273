// The varnolt program's exchange with the service made visible and
// scriptable: failures as JSON fields, the exit status of a refused key,
// ids only, tables that fit, ids on standard input, a dry run, suggestions
// for mistyped words, repeatable one-value flags, the trace of --debug, and
// the way through a proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/pages.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"

namespace varnolt::testing {
namespace {

using Service = SimService;

// The top-level members of each line's JSON object, scalars as their JSON
// text but strings unquoted.
using Members = std::map<std::string, std::string>;

// Parses the text line by line with one reused json::Document, so everything kept is copied into
// std::string before the next Parse. A line that fails to parse records a test failure and is
// skipped; a line holding valid JSON that is no object is dropped without one, so callers check
// the number of objects too. A line {"requestid":"a","removed":false} gives "requestid" as a and
// "removed" as false, and a nested object stays as its JSON text.
std::vector<Members> JsonLines(const std::string& text) {
  std::vector<Members> out;
  json::Document doc;
  for (const auto& line : Lines(text)) {
    auto v = doc.Parse(line);
    EXPECT_TRUE(v) << "not JSON: " << line;
    EXPECT_FALSE(doc.Replaced()) << "not UTF-8: " << line;
    if (!v || v->type() != json::Type::kObject) continue;
    Members m;
    for (const auto [key, value] : v->AsObject()) {
      m[std::string(key)] = value.type() == json::Type::kString ? std::string(value.String())
                                                                : JsonText(value).value();
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Records a failure unless the output holds exactly one object, but lets the test go on, since
// ASSERT cannot be used in a function that returns a value. With no object it returns an empty
// map, so a later lookup with operator[] yields an empty string instead of reading past the end of
// the vector.
Members OneObject(const CliRun& r) {
  auto objs = JsonLines(r.out);
  EXPECT_EQ(objs.size(), 1u) << r.out << r.err;
  return objs.empty() ? Members{} : objs[0];
}

// Runs a real add and reads the id from its JSON output. When the add gives no object, OneObject
// has recorded the failure and the id is empty. An empty `name` leaves the --name flag out. The
// string is copied into the return value before the temporary map it lives in is destroyed.
std::string AddedId(const Service& svc, const std::string& cid, const std::string& name = "") {
  std::vector<std::string> args = {"--json", "add", cid};
  if (!name.empty()) args.insert(args.end(), {"--name", name});
  return OneObject(svc(args))["requestid"];
}

// The program with `input` on its standard input.
CliRun VarnoltWithInput(const std::vector<std::string>& args, const std::string& input,
                        const std::vector<EnvEdit>& env) {
  // Declared before the child, so the directory with the input and both output files is removed
  // only after the child object is gone and its output has been read.
  TempDir dir;
  // The unnamed stream closes at the end of this statement, which flushes the file before the
  // program opens it.
  std::ofstream(dir.Path() / "in") << input;
  // With sh -c, the first word after the script becomes $0 and the next $1: here the program and
  // the input file. The script saves the path, shifts it away so that "$@" holds just the
  // program's own arguments, and redirects. For {"rm", "-"} it runs varnolt rm - with the file as
  // standard input. Because of exec the shell is replaced, and the status waited for is the
  // program's own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"",
                                   BinDir() + "/varnolt", (dir.Path() / "in").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, env, dir.Path() / "out", dir.Path() / "err");
  const int status = child.Wait(std::chrono::seconds(120));
  return CliRun{status, child.Out(), child.Err()};
}

// --- failures as fields ------------------------------------------------------

// The one error object a failed run writes on standard error with --json:
// the same members always, null where there is nothing to say.
Members OneError(const CliRun& r) {
  auto objs = JsonLines(r.err);
  EXPECT_EQ(objs.size(), 1u) << r.out << r.err;
  if (objs.empty()) return {};
  for (const char* member : {"input", "error", "http_status", "reason", "details"}) {
    EXPECT_EQ(objs[0].count(member), 1u) << member << ": " << r.err;
  }
  return objs[0];
}

TEST(CliJsonFailure, IsOneObjectOnStandardErrorWithTheInput) {
  Service svc({"--pin-delay", "60000"});
  Members missing = OneError(svc({"--json", "status", "no-such-id"}));
  EXPECT_EQ(missing["input"], "no-such-id");
  EXPECT_EQ(missing["http_status"], "404");
  EXPECT_EQ(missing["reason"], "NOT_FOUND");
  EXPECT_NE(missing["details"].find("no pin request"), std::string::npos) << missing["details"];
  EXPECT_NE(missing["error"].find("NOT_FOUND"), std::string::npos) << missing["error"];

  // The CID of a failed add is its input; an answer without the API's
  // error record has a status and no reason, and a whole-command failure
  // no input. Nothing of it reaches standard output.
  HostileServer plain([](const HostileRequest&) { return Reply::Answer(500, {}, "oops"); });
  const std::vector<EnvEdit> at_plain = {{"PS_URL", plain.URL()}, {"PS_KEY", "k"}};
  for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--json", "add", kCidV1}, kCidV1},
           {{"--json", "ls", "--retries", "0"}, "null"},
           {{"--json", "stat", "--retries", "0"}, "null"}}) {
    CliRun r = Varnolt(args, at_plain);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_TRUE(r.out.empty()) << args[1] << ": " << r.out;
    Members m = OneError(r);
    EXPECT_EQ(m["input"], input) << args[1];
    EXPECT_EQ(m["http_status"], "500") << args[1];
    EXPECT_EQ(m["reason"], "null") << args[1];
    EXPECT_FALSE(m["error"].empty()) << args[1];
  }

  // No answer at all; bad usage; a time-out: the text alone.
  HostileServer closes([](const HostileRequest&) { return Reply::Close(); });
  Members lost =
      OneError(Varnolt({"--json", "add", kCidV1}, {{"PS_URL", closes.URL()}, {"PS_KEY", "k"}}));
  EXPECT_FALSE(lost["error"].empty());
  EXPECT_EQ(lost["http_status"], "null");
  CliRun usage = Varnolt({"--json", "ls", "--nmae", "x"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(OneError(usage)["error"].find("did you mean --name?"), std::string::npos) << usage.err;
  const std::string id = AddedId(svc, kCidV1);
  CliRun late = svc({"--json", "wait", id, "--timeout", "0.3"});
  EXPECT_EQ(late.status, 3) << late.err;
  Members timed_out = OneError(late);
  EXPECT_EQ(timed_out["input"], id);
  EXPECT_NE(timed_out["error"].find("still queued after 0.3s"), std::string::npos)
      << timed_out["error"];
}

// --- a refused key -----------------------------------------------------------

struct RefusedCase {
  const char* name;
  // "ID" a request id, "FILE" an export's lines, "CIDS" a file of CIDs,
  // "URL" the service's, "RIGHT" and "WRONG" key files.
  std::vector<std::string> args;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CliExitStatus : public ::testing::TestWithParam<RefusedCase> {
 protected:
  static void SetUpTestSuite() {
    svc_ = new Service({"--pin-delay", "0"});
    id_ = new std::string(AddedId(*svc_, kCidV1));
    dir_ = new TempDir;
    CliRun exported = (*svc_)({"export", "-o", dir_->File("pins.jsonl")});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::ofstream(dir_->File("cids")) << kCidV0 << "\n" << kRawCid << "\n";
    std::ofstream(dir_->File("right.key")) << svc_->Token() << "\n";
    std::ofstream(dir_->File("wrong.key")) << "not-the-key\n";
    // A stored service whose key is wrong, for the commands that name one.
    ASSERT_EQ(
        Varnolt({"service", "add", "wrong", svc_->Url(), "--key-file", dir_->File("wrong.key")},
                Home())
            .status,
        0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete id_;
    delete svc_;
  }
  static std::vector<EnvEdit> Home() {
    return {{"HOME", dir_->Path().string()},
            {"XDG_CONFIG_HOME", (dir_->Path() / "config").string()}};
  }

  static Service* svc_;
  static std::string* id_;
  static TempDir* dir_;
};

Service* CliExitStatus::svc_ = nullptr;
std::string* CliExitStatus::id_ = nullptr;
TempDir* CliExitStatus::dir_ = nullptr;

// Every subcommand that talks to the service exits 4 when the key is
// refused, and says nothing on standard output (no table header).
TEST_P(CliExitStatus, ARefusedKeyIsFour) {
  std::vector<std::string> args;
  for (const auto& a : GetParam().args) {
    args.push_back(a == "ID"      ? *id_
                   : a == "FILE"  ? dir_->File("pins.jsonl")
                   : a == "CIDS"  ? dir_->File("cids")
                   : a == "RIGHT" ? dir_->File("right.key")
                   : a == "WRONG" ? dir_->File("wrong.key")
                   : a == "URL"   ? svc_->Url()
                                  : a);
  }
  std::vector<EnvEdit> env = Home();
  env.push_back({"PS_URL", svc_->Url()});
  env.push_back({"PS_KEY", "not-the-key"});
  CliRun r = Varnolt(args, env);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_EQ(r.err.find("not-the-key"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliExitStatus,
    ::testing::Values(
        RefusedCase{"Ls", {"ls"}}, RefusedCase{"Stat", {"stat"}},
        RefusedCase{"Status", {"status", "ID"}}, RefusedCase{"Add", {"add", kCidV0}},
        RefusedCase{"AddWait", {"add", "--wait", kCidV0}},
        RefusedCase{"AddFrom", {"add", "--from", "CIDS"}}, RefusedCase{"Rm", {"rm", "ID"}},
        RefusedCase{"RmByFilter", {"rm", "--name", "x"}},
        RefusedCase{"Wait", {"wait", "ID", "--timeout", "5"}},
        RefusedCase{"Replace", {"replace", "ID", kCidV0}}, RefusedCase{"Export", {"export"}},
        RefusedCase{"Import", {"import", "FILE"}},
        // The source's key refused, then the target's.
        RefusedCase{"CopyFrom", {"copy", "--to-url", "URL", "--to-key-file", "RIGHT"}},
        RefusedCase{"CopyTo", {"--key-file", "RIGHT", "copy", "--to", "wrong"}},
        RefusedCase{"ServiceCheck", {"service", "check", "wrong"}},
        RefusedCase{"ServiceAddCheck",
                    {"service", "add", "other", "URL", "--key-file", "WRONG", "--check"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliExitStatus, AForbiddingServiceIsFourOverAnotherFailure) {
  HostileServer forbids([](const HostileRequest& req) {
    if (req.Path().ends_with("/gone")) return Reply::Json(404, FailureJson("NOT_FOUND", "x"));
    return Reply::Json(403, FailureJson("FORBIDDEN", "no"));
  });
  CliRun r = Varnolt({"status", "gone", "abc"}, {{"PS_URL", forbids.URL()}, {"PS_KEY", "k"}});
  EXPECT_EQ(r.status, 4) << r.err;
  CliRun help = Varnolt({"--help"});
  EXPECT_NE(help.out.find("4  the service refused the key"), std::string::npos) << help.out;
}

// The program on a terminal (script(1) gives it one), its output and
// errors together as the terminal got them; absent without script(1).
std::optional<CliRun> OnTerminal(const std::vector<std::string>& args, std::vector<EnvEdit> env,
                                 int columns = 200) {
  // Callers take the empty optional as a reason to skip, which keeps a machine without the tool
  // from failing the test.
  if (!std::filesystem::exists("/usr/bin/script")) return std::nullopt;
  // The width is set on the new terminal before the program starts, since the program may read it
  // as it begins. The path travels in the variable V, which the inner shell expands.
  std::string command = "stty cols " + std::to_string(columns) + "; exec \"$V\"";
  // Single quotes keep the shell from interpreting the arguments, so an argument must not hold a
  // single quote itself. {"status", "a"} adds 'status' 'a' to the command.
  for (const auto& a : args) command += " '" + a + "'";
  env.push_back({"V", BinDir() + "/varnolt"});
  TempDir dir;
  // -q leaves out script's own start and end messages, -e passes on the exit status of the
  // command, and -c runs it. The typescript goes to /dev/null because the terminal's output is
  // already captured from script's standard output.
  Child child({"/usr/bin/script", "-qec", command, "/dev/null"}, env, dir.Path() / "out",
              dir.Path() / "err");
  const int status = child.Wait(std::chrono::seconds(60));
  return CliRun{status, child.Out(), child.Err()};
}

// --- ids only, headers, widths ----------------------------------------------

TEST(CliOutput, QuietGivesIdsAndNoHeadersDropsTheHeader) {
  Service svc;
  CliRun add = svc({"-q", "add", kCidV1, kCidV0});
  // ASSERT rather than EXPECT here and at the size check, because ids[0] and ids[1] are used
  // further down.
  ASSERT_EQ(add.status, 0) << add.err;
  const std::vector<std::string> ids = Lines(add.out);
  ASSERT_EQ(ids.size(), 2u) << add.out;
  // No blank or tab in a line means that no second column came along.
  for (const auto& id : ids) EXPECT_EQ(id.find_first_of(" \t"), std::string::npos) << id;

  // Naming the three statuses finds the pins at whatever stage they have reached since the add.
  CliRun ls = svc({"ls", "--quiet", "--status", "queued,pinning,pinned"});
  const std::vector<std::string> listed = Lines(ls.out);
  // Multisets ignore the order of the listing but still count, so an id listed twice would fail.
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()),
            std::multiset<std::string>(ids.begin(), ids.end()))
      << ls.out;
  // Here -q stands after the arguments, while the add above has it before the subcommand; both
  // places must work.
  CliRun replaced = svc({"replace", ids[0], kRawCid, "-q"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  ASSERT_EQ(Lines(replaced.out).size(), 1u) << replaced.out;
  EXPECT_NE(Lines(replaced.out)[0], ids[0]) << "a new request";

  for (const std::vector<std::string>& args :
       // Every status, so that a pin turning "pinned" between the two runs
       // does not change the count.
       {std::vector<std::string>{"ls", "--status", "queued,pinning,pinned,failed"},
        {"status", ids[1]},
        {"stat"}}) {
    std::vector<std::string> bare = {"--no-headers"};
    bare.insert(bare.end(), args.begin(), args.end());
    CliRun with = svc(args);
    CliRun without = svc(bare);
    ASSERT_EQ(without.status, 0) << without.err;
    // The outputs must differ by exactly the header: for the single status, two lines against one.
    EXPECT_EQ(Lines(with.out).size(), Lines(without.out).size() + 1) << with.out << without.out;
    // The header is in capitals, so a status word such as pinned in a row does not match.
    EXPECT_EQ(without.out.find("STATUS"), std::string::npos) << without.out;
  }
}

TEST(CliOutput, ColumnsFitTheirContentAndTheTerminal) {
  Service svc;
  const std::string name(120, 'n');
  const std::string id = AddedId(svc, kCidV0, name);
  // A CIDv0 is shorter than the widest CID: status, whose rows are known
  // first, fits the column to it; ls, which streams, keeps room for any.
  const std::string fitted = Lines(svc({"status", id}).out).at(1);
  EXPECT_NE(fitted.find(std::string(kCidV0) + "  " + name), std::string::npos) << fitted;
  const std::string streamed = Lines(svc({"ls", "--status", "queued,pinning,pinned"}).out).at(1);
  EXPECT_NE(streamed.find(std::string(kCidV0) + "    "), std::string::npos) << streamed;

  // On a terminal the name gives way to its width.
  auto tty = OnTerminal({"status", id}, svc.Env(), 140);
  ASSERT_TRUE(tty) << "script(1) (bsdutils) is missing";
  ASSERT_EQ(tty->status, 0) << tty->out;
  bool cut = false;
  for (std::string line : Lines(tty->out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_LE(line.size(), 140u) << line;
    cut = cut || line.ends_with("n~");
  }
  EXPECT_TRUE(cut) << tty->out;
}

// A pin with no name has nothing to cut at the terminal's edge, and no mark
// that something was.
TEST(CliOutput, AnEmptyNameIsNotMarkedCut) {
  Service svc;
  AddedId(svc, kCidV0);
  auto tty = OnTerminal({"ls", "--status", "queued,pinning,pinned"}, svc.Env(), 80);
  ASSERT_TRUE(tty) << "script(1) (bsdutils) is missing";
  ASSERT_EQ(tty->status, 0) << tty->out;
  const std::vector<std::string> lines = Lines(tty->out);
  ASSERT_EQ(lines.size(), 2u) << tty->out;
  std::string row = lines[1];
  if (!row.empty() && row.back() == '\r') row.pop_back();
  EXPECT_TRUE(row.ends_with(kCidV0)) << row;
}

// --- ids on standard input, a dry run ----------------------------------------

TEST(CliStandardInput, StatusWaitAndRmTakeIdsFromADash) {
  Service svc;
  const std::string a = AddedId(svc, kCidV1);
  const std::string b = AddedId(svc, kCidV0);
  // Blank lines and "#" lines are no ids.
  const std::string input = "# saved ids\n  " + a + " \n\n  # " + a + "\n" + b + "\r\n";

  CliRun status = VarnoltWithInput({"--json", "status", "-"}, input, svc.Env());
  ASSERT_EQ(status.status, 0) << status.err;
  auto objs = JsonLines(status.out);
  ASSERT_EQ(objs.size(), 2u) << status.out;
  EXPECT_EQ(objs[0]["requestid"], a);
  EXPECT_EQ(objs[1]["requestid"], b);

  // Beside ids of the command line, in their place.
  CliRun wait =
      VarnoltWithInput({"-q", "wait", "no-such-id", "-", "--timeout", "30"}, input, svc.Env());
  EXPECT_EQ(wait.status, 1) << wait.err;
  EXPECT_EQ(Lines(wait.out), (std::vector<std::string>{a, b})) << wait.out;
  EXPECT_NE(wait.err.find("no-such-id"), std::string::npos) << wait.err;

  // ls -q | rm -
  CliRun listed = svc({"-q", "ls"});
  CliRun rm = VarnoltWithInput({"rm", "-"}, listed.out, svc.Env());
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(Lines(rm.out).size(), 2u) << rm.out;
  EXPECT_EQ(OneObject(svc({"--json", "stat"}))["total"], "0");
}

// A line far longer than any request id is refused by its line number and
// shown cut, and nothing at all is sent: not the id as a URL, not the ids
// beside it.
TEST(CliStandardInput, ALineTooLongForAnIdSendsNothing) {
  Service svc;
  const std::string a = AddedId(svc, kCidV1);
  const std::string input = a + "\n# a comment\n" + std::string(2 << 20, 'x') + "\n" + a + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "-"}, {"rm", "-"}, {"wait", "-", "--timeout", "5"}}) {
    CliRun r = VarnoltWithInput(args, input, svc.Env());
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err.substr(0, 400);
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("standard input line 3: \"" + std::string(80, 'x') + "...\" (" +
                         std::to_string(2 << 20) + " bytes)"),
              std::string::npos)
        << args[0] << ": " << r.err.substr(0, 400);
    EXPECT_LT(r.err.size(), 1024u) << args[0];
  }
  // With --json the line's start is the error's input, cut alike.
  CliRun json = VarnoltWithInput({"--json", "status", "-"}, input, svc.Env());
  EXPECT_EQ(json.status, 2);
  const auto errors = JsonLines(json.err);
  ASSERT_EQ(errors.size(), 2u) << json.err.substr(0, 400);
  EXPECT_EQ(errors[0].at("input"),
            std::string(80, 'x') + "... (" + std::to_string(2 << 20) + " bytes)");
  EXPECT_EQ(OneObject(svc({"--json", "stat"}))["total"], "1") << "nothing removed";
}

TEST(CliDryRun, ListsWhatWouldGoAndRemovesNothing) {
  // Pinned at once: stat counts each status with a request of its own, and
  // a pin moving on between two of them would be counted twice.
  Service svc({"--pin-delay", "0"});
  // Two requests share the name "old" and a third is "new", so the filter below has both something
  // to match and something to leave out.
  const std::string a = AddedId(svc, kCidV1, "old");
  const std::string b = AddedId(svc, kCidV0, "old");
  AddedId(svc, kRawCid, "new");

  // Every match, without --force.
  CliRun byFilter = svc({"rm", "--name", "old", "--dry-run"});
  ASSERT_EQ(byFilter.status, 0) << byFilter.err;
  const std::vector<std::string> lines = Lines(byFilter.out);
  // Sets, since the order of the listing does not matter here.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            std::set<std::string>({"would remove " + a, "would remove " + b}))
      << byFilter.out;
  Members json = OneObject(svc({"--json", "rm", a, "--dry-run"}));
  EXPECT_EQ(json["requestid"], a);
  // "removed" stays in the object as false, so a script that reads this member alone does not take
  // a dry run for a removal.
  EXPECT_EQ(json["removed"], "false");
  EXPECT_EQ(json["dry_run"], "true");
  EXPECT_EQ(Lines(svc({"-q", "rm", "--dry-run", "--status", "pinned,queued,pinning"}).out).size(),
            3u);
  // Asked last, so that it covers all three dry runs above: by name, by id and by status.
  EXPECT_EQ(OneObject(svc({"--json", "stat"}))["total"], "3") << "nothing removed";
}

// --- flags of one value, comments ----------------------------------------------

// A filter that matches nothing is not an error, and with --json it says so
// as a warning, not as an error object.
TEST(CliJsonFailure, RmMatchingNothingIsAWarning) {
  Service svc;
  CliRun r = svc({"--json", "rm", "--status", "pinned"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "{\"warning\":\"rm: no pin matches\"}\n");
}

TEST(CliFlags, MetaAndOriginTakeOneValueInAnyOrder) {
  Service svc;
  // The CID stands right after an --origin value. A flag that took several values would swallow it
  // as a second origin and leave the add without a CID.
  CliRun r = svc({"--json", "add", "--meta", "a=1", "--origin", "/ip4/10.0.0.1/tcp/1", kCidV1,
                  "--meta", "b=2", "--origin", "/ip4/10.0.0.2/tcp/2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared as raw text, so this also fixes the order of the members and the absence of blanks.
  EXPECT_NE(r.out.find(R"("meta":{"a":"1","b":"2"})"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("origins":["/ip4/10.0.0.1/tcp/1","/ip4/10.0.0.2/tcp/2"])"),
            std::string::npos)
      << r.out;
  // The listing's filters alike: the word after one is no second value.
  CliRun ls = svc({"ls", "--meta", "a=1", "extra"});
  EXPECT_EQ(ls.status, 2);
  EXPECT_NE(ls.err.find("unexpected argument \"extra\""), std::string::npos) << ls.err;
  EXPECT_EQ(
      Lines(svc({"-q", "ls", "--meta", "b=2", "--cid", kCidV1, "--status", "queued,pinning,pinned"})
                .out)
          .size(),
      1u);
}

TEST(CliBulkComments, LinesStartingWithAHashAreSkipped) {
  Service svc;
  TempDir dir;
  // Of the lines written here, two are entries: the first CID with the name "home" and the raw
  // CID. The others are a comment, an indented comment, a CID commented out without a blank after
  // the hash, and an empty line.
  std::ofstream(dir.Path() / "cids") << "# the site\n"
                                     << kCidV1 << " home\n  # indented\n"
                                     << "#" << kCidV0 << "\n\n"
                                     << kRawCid << "\n";
  CliRun r = svc({"--json", "add", "--from", (dir.Path() / "cids").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(JsonLines(r.out).size(), 2u) << r.out;
  // The skipped lines count neither in the total nor as invalid, so the summary says 2 of 2 and
  // not 2 of 5.
  EXPECT_NE(r.err.find("added 2 of 2; 0 failed, 0 invalid lines"), std::string::npos) << r.err;
}

// --- the waiting line ------------------------------------------------------------

TEST(CliWaitLine, ShowsTheTimeAndStatusOnATerminalOnly) {
  // Queued for 1 s, then pinning for 1 s: long enough for a poll to see each.
  Sim sim({"--pin-delay", "1000"});
  const std::vector<EnvEdit> env = {{"PS_URL", sim.Url()}, {"PS_KEY", sim.Token()}};
  CliRun plain = Varnolt({"add", "--wait", kCidV1}, env);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("waiting"), std::string::npos) << plain.err;

  auto tty = OnTerminal({"add", "--wait", kCidV0}, env);
  ASSERT_TRUE(tty) << "script(1) (bsdutils) is missing";
  ASSERT_EQ(tty->status, 0) << tty->out << tty->err;
  EXPECT_NE(tty->out.find("\r\x1b[Kwaiting 0."), std::string::npos) << tty->out;
  EXPECT_NE(tty->out.find(" is queued"), std::string::npos) << tty->out;
  EXPECT_NE(tty->out.find(" is pinning"), std::string::npos) << tty->out;
  // Cleared before the row that ends it.
  const std::size_t last = tty->out.rfind("waiting");
  const std::size_t row = tty->out.find("pinned", last);
  ASSERT_NE(row, std::string::npos) << tty->out;
  EXPECT_NE(tty->out.substr(last, row - last).find("\r\x1b[K"), std::string::npos) << tty->out;
}

// --- help and messages that say what to do -----------------------------------

TEST(CliHelp, EveryCommandHasExamplesAndTheGlobalFlags) {
  CliRun top = Varnolt({"--help"});
  ASSERT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("With no arguments varnolt runs a demonstration"), std::string::npos)
      << top.out;
  EXPECT_NE(top.out.find("Usage: varnolt "), std::string::npos) << top.out;
  // Each with examples of its own (those of "service ls" are not ls's),
  // the same through "help".
  for (const std::string path : {"ls",
                                 "add",
                                 "status",
                                 "wait",
                                 "rm",
                                 "replace",
                                 "stat",
                                 "export",
                                 "import",
                                 "copy",
                                 "cid",
                                 "maddr",
                                 "service",
                                 "service add",
                                 "service ls",
                                 "service rm",
                                 "service default",
                                 "service check",
                                 "service current",
                                 "help"}) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at <= path.size();) {
      const std::size_t blank = std::min(path.find(' ', at), path.size());
      words.push_back(path.substr(at, blank - at));
      at = blank + 1;
    }
    const char* sub = path.c_str();
    std::vector<std::string> args = words;
    args.push_back("--help");
    CliRun r = Varnolt(args);
    ASSERT_EQ(r.status, 0) << sub;
    const std::size_t examples = r.out.find("Examples:\n  ");
    ASSERT_NE(examples, std::string::npos) << sub << r.out;
    const std::string own = r.out.substr(examples, r.out.find("\n\n", examples) - examples) + "\n";
    EXPECT_TRUE(own.find("varnolt " + path + " ") != std::string::npos ||
                own.find("varnolt " + path + "\n") != std::string::npos)
        << sub << own;
    words.insert(words.begin(), "help");
    CliRun asked = Varnolt(words);
    EXPECT_EQ(asked.status, 0) << sub << asked.err;
    EXPECT_EQ(asked.out, r.out) << sub;
    const std::size_t global = r.out.find("Global flags (before or after the subcommand):\n");
    ASSERT_NE(global, std::string::npos) << sub << r.out;
    EXPECT_NE(r.out.find("\n  --json ", global), std::string::npos) << sub << r.out;
    for (const char* tag : {"TEXT", "INT", "FLOAT", ":{", "[0 - "}) {
      EXPECT_EQ(r.out.find(tag), std::string::npos) << sub << " shows " << tag;
    }
    const bool offline = path == "cid" || path == "maddr" || path == "help";
    for (const char* service : {"PS_URL", "--url", "--retries", "refused the key"}) {
      EXPECT_EQ(r.out.find(service) == std::string::npos, offline) << sub << ": " << service;
    }
  }
  // The defaults as they are.
  for (const auto& [sub, status] : std::vector<std::pair<std::string, std::string>>{
           {"ls", "(default: pinned"},
           {"rm", "(default: every status)"},
           {"export", "(default: every status)"},
           {"copy", "(default: every status but failed)"}}) {
    CliRun r = Varnolt({sub, "--help"});
    EXPECT_NE(r.out.find(status), std::string::npos) << sub << r.out;
    EXPECT_EQ(r.out.find("pinned for ls, all for rm"), std::string::npos) << sub;
  }
  CliRun unknown = Varnolt({"help", "lss"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("did you mean ls?"), std::string::npos) << unknown.err;
}

// One mistake on the command line and what its message must contain. The name becomes part of the
// test's name, so it has to be made of letters and digits. The exit status is not a field, since
// each case must end with 2.
struct MessageCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<EnvEdit> env;
  const char* says;
};

class CliMessage : public ::testing::TestWithParam<MessageCase> {};

// Besides the wanted text, the message must be short and must not fall back on a general pointer
// to the help, which would not tell the user what to type.
TEST_P(CliMessage, SaysWhatToGive) {
  const MessageCase& c = GetParam();
  CliRun r = Varnolt(c.args, c.env);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_LT(r.err.size(), 300u) << "no parser bounds: " << r.err;
  EXPECT_EQ(r.err.find("Run with --help"), std::string::npos) << r.err;
}

// Two of the numbers test the range and not the form: 1e400 is above the largest double (about
// 1.8e308), and the long --max value does not fit 64 bits (about 1.8e19). Both must be reported as
// too large and not as something that is no number.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliMessage,
    ::testing::Values(
        MessageCase{"NoScheme",
                    {"ls"},
                    {{"PS_URL", "pins.example/api"}, {"PS_KEY", "k"}},
                    "has no scheme: give it as https://pins.example/api"},
        MessageCase{"OtherScheme",
                    {"--url", "ftp://pins.example", "ls"},
                    {{"PS_KEY", "k"}},
                    "is not http or https"},
        MessageCase{"NotRfc3339",
                    {"ls", "--after", "2024-05-01"},
                    {},
                    "give it as 2024-05-01T10:00:00Z or 2024-05-01T12:00:00+02:00"},
        MessageCase{"HugeSeconds", {"ls", "--stall-timeout", "1e400"}, {}, "must be at most"},
        MessageCase{"ZeroTimeout", {"wait", "x", "--timeout", "0"}, {}, "must be more than 0"},
        MessageCase{"NotANumber", {"ls", "--limit", "ten"}, {}, "\"ten\" is not a number"},
        MessageCase{"Fraction", {"ls", "--max", "2.5"}, {}, "is not a whole number"},
        MessageCase{"HugeCount",
                    {"ls", "--max", "99999999999999999999999"},
                    {},
                    "must be at most 1000000000000"},
        MessageCase{"MissingValue", {"ls", "--limit"}, {}, "--limit needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliMessage, ATrailingSlashIsDropped) {
  Service svc;
  const std::vector<EnvEdit> env = {{"PS_URL", svc.Url() + "//"}, {"PS_KEY", svc.Token()}};
  CliRun ls = Varnolt({"ls"}, env);
  EXPECT_EQ(ls.status, 0) << ls.err;
  CliRun missing = Varnolt({"status", "abc"}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("NOT_FOUND"), std::string::npos) << missing.err;
  EXPECT_NE(Varnolt({"--debug", "ls"}, env).err.find("GET " + svc.Url() + "/pins?"),
            std::string::npos);
}

// --- the trace of --debug -------------------------------------------------------

TEST(CliDebug, TracesEachExchangeWithTheKeyMasked) {
  Service svc;
  TempDir dir;
  // The key is written with a line end, as an editor would leave it; the successful add below
  // shows that the line end is not sent as part of the key.
  std::ofstream(dir.Path() / "key") << svc.Token() << "\n";
  const std::string url =
      "http://user:hunter2-pw@" + svc.Url().substr(std::string("http://").size());
  const std::vector<EnvEdit> env = {{"PS_URL", url}};
  const std::string key_file = (dir.Path() / "key").string();

  CliRun add =
      Varnolt({"--debug=body", "--key-file", key_file, "add", kCidV1, "--name", "traced"}, env);
  ASSERT_EQ(add.status, 0) << add.err;
  // The texts cover the request line, headers in both directions and both bodies. They are
  // searched one by one, so their order in the trace is not checked.
  for (const char* text :
       {"varnolt: debug: POST http://user:xxxxx@", "varnolt: debug: > Authorization: Bearer xxxxx",
        "varnolt: debug: > Content-Type: application/json", "varnolt: debug: < HTTP/1.1 202 in ",
        "varnolt: debug: < Content-Type: application/json",
        "varnolt: debug: > (body: ", "varnolt: debug: < (body: ", R"("name":"traced")"}) {
    EXPECT_NE(add.err.find(text), std::string::npos) << text << "\n" << add.err;
  }
  // Headers and sizes only, without =body; the environment asks as well.
  CliRun ls = Varnolt({"ls", "--status", "queued,pinning,pinned", "--key-file", key_file},
                      {{"PS_URL", url}, {"VARNOLT_DEBUG", "1"}});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.err.find("varnolt: debug: GET http://user:xxxxx@"), std::string::npos) << ls.err;
  EXPECT_NE(ls.err.find("varnolt: debug: < (body: "), std::string::npos) << ls.err;
  // The name "traced" reaches the program in the body of the listing, as the check of the output
  // below confirms, so its absence here shows that the trace left the body out.
  EXPECT_EQ(ls.err.find("traced"), std::string::npos) << "no bodies: " << ls.err;
  EXPECT_NE(ls.out.find("traced"), std::string::npos) << ls.out;
  // No trace unless asked.
  EXPECT_EQ(svc({"ls"}).err.find("debug"), std::string::npos);

  // The two runs in the list are made while it is built, and cover a failed request and JSON
  // output. They use the service's plain URL, so for them the password check has nothing to find;
  // the add and the ls are the runs it is for.
  for (const CliRun& r : {add, ls, svc({"--debug=body", "status", "no-such-id"}),
                          svc({"--debug=body", "--json", "stat"})}) {
    EXPECT_EQ(r.err.find(svc.Token()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(svc.Token()), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
}

TEST(CliDebug, TracesTheProxyAndEachRedirect) {
  // The proxy answers for a name it never resolves: a redirect, then the
  // status.
  constexpr const char* kService = "http://varnolt-test.invalid:7";
  HostileServer proxy([&](const HostileRequest& req) {
    if (req.target == std::string(kService) + "/pins/abc") {
      return Reply::Redirect(307, std::string(kService) + "/pins/abc?moved=1");
    }
    return Reply::Json(200, R"({"requestid":"abc","status":"pinned",)"
                            R"("created":"2024-05-01T10:00:00Z","pin":{"cid":")" +
                                std::string(kCidV1) + R"("}})");
  });
  const std::string port = std::to_string(proxy.Port());
  CliRun r = Varnolt({"--debug", "status", "abc", "--retries", "0"},
                     {{"PS_URL", kService},
                      {"PS_KEY", "k"},
                      {"http_proxy", "http://user:Pw-s3cret@127.0.0.1:" + port}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string via = " via proxy http://user:xxxxx@127.0.0.1:" + port + "\n";
  for (const std::string& text :
       {"varnolt: debug: GET " + std::string(kService) + "/pins/abc" + via,
        "varnolt: debug: < redirected (307 Scripted) to " + std::string(kService) +
            "/pins/abc?moved=1" + via,
        std::string("varnolt: debug: < HTTP/1.1 200 in ")}) {
    EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST(CliDebug, AServiceThatEchoesTheKeyDoesNotShowIt) {
  // The random part keeps the key from turning up in the output by chance.
  const std::string key = "k3y-" + RandomToken();
  // Sends the Authorization header back both as a response header and inside the error's details,
  // so masking just the request would not be enough.
  HostileServer echoes([](const HostileRequest& req) {
    const std::string auth = req.Header("authorization");
    return Reply::Answer(401, {{"Content-Type", "application/json"}, {"X-Echo", auth}},
                         FailureJson("UNAUTHORIZED", "you sent " + auth));
  });
  CliRun r = Varnolt({"--debug=body", "status", "abc", "--retries", "1"},
                     {{"PS_URL", echoes.URL()}, {"PS_KEY", key}});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("< X-Echo: Bearer xxxxx"), std::string::npos) << r.err;
  // The key is replaced in the body too, while the words of the service around it remain readable.
  EXPECT_NE(r.err.find("you sent Bearer xxxxx"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
}

// --- through a proxy ---------------------------------------------------------------

// tinyproxy on a free loopback port, handing every request on to `upstream`
// (as to a further proxy, in absolute form): so the service's name needs
// no resolving, and loopback, which the transport never proxies, is not
// the name the program is given. Its log at level Info names each request.
class Tinyproxy {
 public:
  // Makes up to five attempts, each with a new port, because another process may take the port
  // between FreePort giving it up and the proxy binding it. child_ is set only once a connection
  // has succeeded, so a constructed object has a proxy that was listening; otherwise the
  // constructor throws.
  explicit Tinyproxy(int upstream) {
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = FreePort();
      // Opened anew for each attempt, which overwrites the old port, and closed at the end of the
      // statement, before the proxy reads it.
      std::ofstream(dir_.Path() / "tinyproxy.conf")
          << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
          << "LogLevel Info\nLogFile \"" << (dir_.Path() / "log").string() << "\"\n"
          << "Upstream http 127.0.0.1:" << upstream << "\n";
      auto child = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c",
                                   (dir_.Path() / "tinyproxy.conf").string()},
          std::vector<EnvEdit>{}, dir_.Path() / "out", dir_.Path() / "err");
      // A child that did not get to listen is destroyed with this iteration, before the next
      // attempt reuses its files.
      if (WaitListening(*child)) child_ = std::move(child);
    }
    if (!child_) throw std::runtime_error("tinyproxy did not start");
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Reads the file at each call, so it returns what the proxy has logged up to then.
  std::string Log() const { return ReadFile(dir_.Path() / "log"); }

 private:
  // Binds with the port left at zero, which lets the kernel choose one, reads the choice back with
  // getsockname and closes the socket. The port is therefore free at that moment but not reserved.
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  // Whether it accepts connections within 10 s (false when it ended: the
  // port was taken meanwhile).
  bool WaitListening(Child& child) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      // A new socket for each try, since the state of a socket after a failed connect is
      // unspecified.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      // kill with signal 0 just asks whether the process exists, and it still succeeds for one
      // that has ended but was not waited for. waitpid with WNOHANG covers that case: it returns 0
      // while the child runs and something else once it has ended, which also reaps it.
      if (::kill(child.Pid(), 0) != 0 || ::waitpid(child.Pid(), nullptr, WNOHANG) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Declared before child_, so it is destroyed after it and the proxy's configuration and log
  // outlast the child object.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

TEST(CliProxy, RequestsGoThroughTheProxyAndTheKeyOnlyToTheService) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/tinyproxy"))
      << "tinyproxy is missing: scripts/install-deps installs it";
  const std::string key = "proxied-" + RandomToken();
  constexpr const char* kHost = "varnolt-test.invalid:7";
  HostileServer service([&](const HostileRequest& req) {
    if (req.Header("authorization") != "Bearer " + key) {
      return Reply::Json(401, FailureJson("UNAUTHORIZED", "no key"));
    }
    const std::string pin = std::string(R"({"requestid":"r1","status":"queued",)") +
                            R"("created":"2024-05-01T10:00:00Z","delegates":[],)" +
                            R"("pin":{"cid":")" + kCidV1 + R"("}})";
    if (req.method == "POST") return Reply::Json(202, pin);
    // The one pin, and none before it.
    if (req.target.find("before=") != std::string::npos) {
      return Reply::Json(200, R"({"count":0,"results":[]})");
    }
    return Reply::Json(200, R"({"count":1,"results":[)" + pin + "]}");
  });
  Tinyproxy proxy(service.Port());
  std::vector<EnvEdit> env = {{"PS_URL", std::string("http://") + kHost},
                              {"PS_KEY", key},
                              {"HTTP_PROXY", proxy.Url()},
                              {"http_proxy", proxy.Url()},
                              {"NO_PROXY", ""}};

  CliRun add = Varnolt({"-q", "add", kCidV1}, env);
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "r1\n");
  CliRun ls = Varnolt({"-q", "ls", "--retries", "0"}, env);
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "r1\n");

  // The service got all three (the add, the listing's page and the one
  // that shows it was the last), by way of the proxy, with the key.
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& req : requests) {
    EXPECT_TRUE(req.target.starts_with(std::string("http://") + kHost + "/pins")) << req.target;
    EXPECT_NE(req.Header("via").find("tinyproxy"), std::string::npos) << req.Header("via");
    EXPECT_EQ(req.Header("authorization"), "Bearer " + key);
  }
  // The proxy's log names each request, and never the key.
  const std::string log = proxy.Log();
  EXPECT_NE(log.find(std::string("POST http://") + kHost + "/pins"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("GET http://") + kHost + "/pins?"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  EXPECT_EQ(log.find("Bearer"), std::string::npos) << log;

  // NO_PROXY is honoured: the name is then looked up, and no such name
  // exists.
  env.back() = {"NO_PROXY", ".invalid"};
  CliRun direct = Varnolt({"status", "r1", "--retries", "0"}, env);
  EXPECT_EQ(direct.status, 1) << direct.err;
  EXPECT_NE(direct.err.find("resolve"), std::string::npos) << direct.err;
  EXPECT_EQ(service.Requests().size(), 3u) << "nothing more reached the service";
}

// --- suggestions ---------------------------------------------------------------

struct TypoCase {
  // Becomes part of the test's name, so letters and digits only.
  const char* name;
  std::vector<std::string> args;
  const char* says;  // "" when nothing is near enough to suggest
};

class CliTypo : public ::testing::TestWithParam<TypoCase> {};

// A mistyped word is a usage error told in exactly one line, with or without a suggestion.
TEST_P(CliTypo, GetsTheNearestWordOrNone) {
  const TypoCase& c = GetParam();
  CliRun r = Varnolt(c.args);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  // Needs a branch of its own: a search for an empty string always succeeds and would check
  // nothing.
  if (*c.says == '\0') {
    EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
  } else {
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// The words differ by swapped letters (stauts), a missing one (--jsn) or a missing hyphen
// (--dryrun). --wiat=1 must be compared without its value, a global flag must be known before and
// after the subcommand, and in "servce ls" the first word is the one to correct although a real
// subcommand follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliTypo,
    ::testing::Values(
        TypoCase{
            "Subcommand", {"stauts", "x"}, "unknown subcommand \"stauts\": did you mean status?"},
        TypoCase{"SwappedLetters",
                 {"ls", "--nmae", "x"},
                 "did you mean --name? (see varnolt ls --help)"},
        TypoCase{"FlagOfTheSubcommand", {"rm", "--dryrun", "x"}, "did you mean --dry-run?"},
        TypoCase{"GlobalFlagAfterTheSubcommand", {"ls", "--jsn"}, "did you mean --json?"},
        TypoCase{"GlobalFlagBefore", {"--retires", "3", "ls"}, "did you mean --retries?"},
        TypoCase{"WithAValue", {"add", "--wiat=1", kCidV1}, "did you mean --wait?"},
        TypoCase{"BeforeARealSubcommand", {"servce", "ls"}, "did you mean service?"},
        TypoCase{"OfASubcommand", {"service", "ad", "x"}, "did you mean add? (see varnolt service"},
        TypoCase{"NothingNear", {"zzzzzz"}, ""},
        TypoCase{"NoFlagNear", {"ls", "--frobnicate"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnolt::testing
