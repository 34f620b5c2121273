// Services stored by name in the config file, run as the varnolt program
// against varnolt-sim: the service subcommands, which service a command
// talks to when flags, environment and the config file disagree, the
// file's mode, and the key kept out of every output.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/process.hpp"
#include "varnolt/base/format.hpp"

namespace varnolt::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCid = kCidV1;

// A home of the test's own, kept across the runs of one test, so that what
// one run stores the next one reads.
class Home {
 public:
  Home() { fs::create_directories(dir_.Path() / "config"); }
  fs::path Config() const { return dir_.Path() / "config" / "varnolt" / "config.toml"; }
  std::vector<EnvEdit> Env(std::vector<EnvEdit> more = {}) const {
    std::vector<EnvEdit> env = {{"HOME", dir_.Path().string()},
                                {"XDG_CONFIG_HOME", (dir_.Path() / "config").string()}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  CliRun operator()(const std::vector<std::string>& args, std::vector<EnvEdit> more = {}) const {
    return Varnolt(args, Env(std::move(more)));
  }
  // The run with `input` on its standard input (a file, not a terminal).
  CliRun WithInput(const std::vector<std::string>& args, const std::string& input) const {
    const fs::path in = dir_.Path() / "stdin";
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$INPUT\"",
                                     BinDir() + "/varnolt"};
    argv.insert(argv.end(), args.begin(), args.end());
    TempDir out;
    Child child(argv, Env({{"INPUT", in.string()}}), out.Path() / "out", out.Path() / "err");
    const int status = child.Wait(std::chrono::seconds(60));
    return CliRun{status, child.Out(), child.Err()};
  }
  // A file holding the text, for --key-file.
  std::string File(const std::string& name, const std::string& text) const {
    const fs::path p = dir_.Path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  TempDir dir_;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CliServiceStore, AddListDefaultRemoveRoundTrip) {
  Sim sim({"--pin-delay", "0"});
  Home home;
  // Nothing stored yet: a command has no service to talk to.
  CliRun none = home({"stat"});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(Contains(none.err, "--service NAME")) << none.err;

  ASSERT_EQ(home({"service", "add", "local", sim.Url(), "--key-file",
                  home.File("key", sim.Token() + "\n")})
                .status,
            0);
  ASSERT_EQ(
      home.WithInput({"service", "add", "other", "http://u:pa55@127.0.0.1:1/api"}, "other-key\n")
          .status,
      0);

  // The first service stored is the default; a URL's password is masked.
  CliRun ls = home({"service", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out,
            "NAME   URL                             DEFAULT\n"
            "local  " +
                sim.Url() + std::string(32 - sim.Url().size(), ' ') +
                "*\n"
                "other  http://u:xxxxx@127.0.0.1:1/api\n")
      << ls.out;
  EXPECT_EQ(home({"service", "ls", "-q"}).out, "local\nother\n");
  EXPECT_EQ(home({"--no-headers", "service", "ls"}).out, ls.out.substr(ls.out.find('\n') + 1));
  EXPECT_EQ(home({"--json", "service", "ls"}).out,
            "{\"name\":\"local\",\"url\":\"" + sim.Url() +
                "\",\"default\":true}\n"
                "{\"name\":\"other\",\"url\":\"http://u:xxxxx@127.0.0.1:1/api\",\"default\":"
                "false}\n");

  // Commands reach the default service with its key.
  CliRun add = home({"add", kCid, "--name", "by-default"});
  ASSERT_EQ(add.status, 0) << add.err;
  // The key tried with one listing request; what the service answered.
  CliRun check = home({"service", "check", "local"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "local: the service accepted the key; it lists 1 pinned pin\n");
  CliRun checked_add = home({"service", "add", "again", sim.Url(), "--check", "--key-file",
                             home.File("key", sim.Token() + "\n")});
  EXPECT_EQ(checked_add.status, 0) << checked_add.err;
  ASSERT_EQ(home({"service", "rm", "again"}).status, 0);

  ASSERT_EQ(home({"service", "default", "other"}).status, 0);
  EXPECT_TRUE(Contains(home({"service", "ls"}).out, "other  http://u:xxxxx@127.0.0.1:1/api  *"));
  CliRun named = home({"--service", "local", "ls", "--status", "queued,pinning,pinned"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(Contains(named.out, "by-default")) << named.out;

  // Removing the default leaves none.
  ASSERT_EQ(home({"service", "rm", "other"}).status, 0);
  EXPECT_EQ(home({"service", "ls", "-q"}).out, "local\n");
  EXPECT_FALSE(Contains(home({"service", "ls"}).out, "*"));
  EXPECT_EQ(home({"stat"}).status, 2);
  ASSERT_EQ(home({"service", "default", "local"}).status, 0);
  EXPECT_EQ(home({"stat"}).status, 0);

  // Adding a stored name again replaces its URL and key.
  ASSERT_EQ(home.WithInput({"service", "add", "local", "http://127.0.0.1:1"}, "k2\n").status, 0);
  EXPECT_TRUE(Contains(home({"service", "ls"}).out, "local  http://127.0.0.1:1  *"));

  // Names that are not stored.
  CliRun rm = home({"service", "rm", "nope"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_TRUE(Contains(rm.err, "no service \"nope\"")) << rm.err;
  EXPECT_EQ(home({"service", "default", "nope"}).status, 1);
  CliRun unknown = home({"--service", "nope", "stat"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(Contains(unknown.err, "no service \"nope\"")) << unknown.err;
}

TEST(CliServiceStore, NamesOutsideTheCharsetAreRefused) {
  Home home;
  for (const auto& name : std::vector<std::string>{"", "_under", ".dot", "a b", "a/b", "a:b",
                                                   "caf\xc3\xa9", "a\x1b", std::string(65, 'n')}) {
    CliRun r = home.WithInput({"service", "add", name, "http://127.0.0.1:1"}, "k\n");
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_TRUE(Contains(r.err, "service name")) << name << ": " << r.err;
  }
  for (const auto& name : std::vector<std::string>{"a", "Prod-2_eu.west", std::string(64, 'n')}) {
    EXPECT_EQ(home.WithInput({"service", "add", name, "http://127.0.0.1:1"}, "k\n").status, 0)
        << name;
  }
  // Nor does a URL that is no service's get stored.
  for (const std::string url :
       {"127.0.0.1:1", "ftp://h/", "http://", "file:///etc/passwd", "http://h/caf\xc3\xa9",
        "http://h/a b", "http://h/api?x=1", "http://h/api?", "http://h/api#top"}) {
    CliRun r = home.WithInput({"service", "add", "u", url}, "k\n");
    EXPECT_EQ(r.status, 2) << url;
  }
  EXPECT_FALSE(Contains(home({"service", "ls", "-q"}).out, "u\n"));
  // The URL as requests are made from it: without a trailing "/".
  ASSERT_EQ(home.WithInput({"service", "add", "s", "http://127.0.0.1:1/api/"}, "k\n").status, 0);
  const std::string listed = home({"--json", "service", "ls"}).out;
  EXPECT_TRUE(Contains(listed, R"({"name":"s","url":"http://127.0.0.1:1/api",)")) << listed;
}

TEST(CliServiceStore, TheKeyComesFromStandardInputOrAKeyFile) {
  Sim sim;
  Home home;
  // Blanks and the line end are not part of the key; later lines are ignored.
  ASSERT_EQ(
      home.WithInput({"service", "add", "s", sim.Url()}, sim.Token() + " \r\nsecond\n").status, 0);
  CliRun ok = home({"stat"});
  EXPECT_EQ(ok.status, 0) << ok.err;

  struct Bad {
    std::string input;
    const char* err;
  };
  for (const Bad& b :
       {Bad{"", "standard input holds no key"}, Bad{"\n", "standard input holds no key"},
        Bad{"ab\x01"
            "cd\n",
            "control character"},
        // Stored as TOML, whose text is UTF-8, it would come back changed.
        Bad{"ab\xff"
            "cd\n",
            "not printable ASCII"}}) {
    CliRun r = home.WithInput({"service", "add", "t", sim.Url()}, b.input);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, b.err)) << r.err;
  }
  CliRun missing = home({"service", "add", "t", sim.Url(), "--key-file", "/nonexistent/key"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Contains(missing.err, "cannot read the key file")) << missing.err;
  EXPECT_EQ(home({"service", "ls", "-q"}).out, "s\n") << "no failed add stored anything";
}

// Typed on a terminal, the key is not echoed back.
TEST(CliServiceStore, TheKeyTypedOnATerminalIsNotEchoed) {
  Home home;
  const std::string key = RandomToken();
  TempDir scratch;
  std::vector<std::string> envs = CleanEnvironment(scratch.Path() / "home", home.Env());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = BinDir() + "/varnolt";
  std::vector<std::string> args = {exe, "service", "add", "tty", "http://127.0.0.1:1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string seen;
  bool sent = false;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the program ended: the terminal is gone
    seen.append(buf, static_cast<std::size_t>(n));
    if (!sent && Contains(seen, "(not shown): ")) {
      // Echo is off by the time the prompt is out.
      const std::string line = key + "\n";
      ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      sent = true;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  EXPECT_TRUE(sent) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_FALSE(Contains(seen, key)) << seen;
  EXPECT_TRUE(Contains(ReadFile(home.Config()), key));
}

// Which service a command talks to, and with which key: the name of the
// one pin each service holds tells them apart, their keys differ (a key
// sent to the other service is refused with 4), and --debug and service
// current say where the URL and the key came from.
struct PrecedenceCase {
  const char* name;
  std::vector<std::string> args;
  // Environment, with "A"/"B" for the services' URLs, "a-key"/"b-key" for
  // their keys and "b-key-file" for a file holding B's key.
  std::vector<std::pair<std::string, std::string>> env;
  const char* reaches;   // "A", "B", or empty for a usage error
  const char* url_from;  // as --debug and service current name it
  const char* key_from;
  const char* err;  // what the usage error says
};

void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.name; }

class CliServicePrecedence : public ::testing::TestWithParam<PrecedenceCase> {
 protected:
  static void SetUpTestSuite() {
    a_ = new Sim({"--pin-delay", "0"});
    b_ = new Sim({"--pin-delay", "0"});
    home_ = new Home;
    for (auto [name, sim] : {std::pair{"a", a_}, std::pair{"b", b_}}) {
      ASSERT_EQ((*home_)({"service", "add", name, sim->Url(), "--key-file",
                          home_->File(std::string(name) + "-key", sim->Token())})
                    .status,
                0);
      ASSERT_EQ(Varnolt({"add", kCid, "--name", std::string("on-") + name},
                        {{"PS_URL", sim->Url()}, {"PS_KEY", sim->Token()}})
                    .status,
                0);
    }
  }
  static void TearDownTestSuite() {
    delete home_;
    delete a_;
    delete b_;
  }
  static std::string Value(const std::string& v) {
    if (v == "A") return a_->Url();
    if (v == "B") return b_->Url();
    if (v == "a-key") return a_->Token();
    if (v == "b-key") return b_->Token();
    if (v == "b-key-file") return home_->File("b-key", b_->Token());
    return v;
  }

  static Sim* a_;
  static Sim* b_;
  static Home* home_;
};

Sim* CliServicePrecedence::a_ = nullptr;
Sim* CliServicePrecedence::b_ = nullptr;
Home* CliServicePrecedence::home_ = nullptr;

TEST_P(CliServicePrecedence, PicksTheServiceAndTheKey) {
  const PrecedenceCase& c = GetParam();
  std::vector<std::string> given;
  for (const auto& a : c.args) given.push_back(Value(a));
  std::vector<EnvEdit> env;
  for (const auto& [k, v] : c.env) env.push_back({k, Value(v)});
  const bool reaches = *c.reaches != '\0';
  const std::string from = Sprintf("(from %s), key from %s", c.url_from, c.key_from);

  std::vector<std::string> ls = {"--debug"};
  ls.insert(ls.end(), given.begin(), given.end());
  for (const std::string a : {"ls", "--status", "queued,pinning,pinned"}) ls.push_back(a);
  CliRun r = (*home_)(ls, env);
  EXPECT_EQ(r.status, reaches ? 0 : 2) << r.out << r.err;
  if (reaches) {
    const std::string mine = *c.reaches == 'A' ? "on-a" : "on-b";
    const std::string other = *c.reaches == 'A' ? "on-b" : "on-a";
    EXPECT_TRUE(Contains(r.out, mine)) << r.out;
    EXPECT_FALSE(Contains(r.out, other)) << r.out;
    EXPECT_TRUE(Contains(r.err, "varnolt: debug: service " + Value(c.reaches) + " " + from))
        << r.err;
  } else {
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    EXPECT_FALSE(Contains(r.err, "debug: GET")) << "nothing sent: " << r.err;
  }

  // service current says the same, sending nothing.
  std::vector<std::string> current = given;
  current.insert(current.end(), {"service", "current"});
  CliRun cur = (*home_)(current, env);
  EXPECT_EQ(cur.status, reaches ? 0 : 2) << cur.out << cur.err;
  if (reaches) {
    EXPECT_EQ(cur.out, "url   " + Value(c.reaches) + "\nfrom  " + c.url_from + "\nkey   " +
                           c.key_from + "\n");
  } else {
    EXPECT_TRUE(Contains(cur.err, c.err)) << cur.err;
  }
  for (const CliRun& run : {r, cur}) {
    EXPECT_FALSE(Contains(run.out + run.err, a_->Token()));
    EXPECT_FALSE(Contains(run.out + run.err, b_->Token()));
  }
}

// "a" is the default service. A flag beats the environment, which beats
// the config file; a named service is taken whole; a key goes only to the
// URL it was given for.
INSTANTIATE_TEST_SUITE_P(
    Table, CliServicePrecedence,
    ::testing::Values(
        PrecedenceCase{
            "TheDefault", {}, {}, "A", "the default service a", "the key stored with a", ""},
        PrecedenceCase{
            "ServiceFlag", {"--service", "b"}, {}, "B", "--service b", "the key stored with b", ""},
        PrecedenceCase{"ServiceVariable",
                       {},
                       {{"VARNOLT_SERVICE", "b"}},
                       "B",
                       "VARNOLT_SERVICE=b",
                       "the key stored with b",
                       ""},
        PrecedenceCase{"ServiceFlagBeatsServiceVariable",
                       {"--service", "a"},
                       {{"VARNOLT_SERVICE", "b"}},
                       "A",
                       "--service a",
                       "the key stored with a",
                       ""},
        PrecedenceCase{"EnvironmentBeatsTheDefault",
                       {},
                       {{"PS_URL", "B"}, {"PS_KEY", "b-key"}},
                       "B",
                       "PS_URL",
                       "PS_KEY",
                       ""},
        PrecedenceCase{"ServiceFlagBeatsTheEnvironment",
                       {"--service", "a"},
                       {{"PS_URL", "B"}, {"PS_KEY", "b-key"}},
                       "A",
                       "--service a",
                       "the key stored with a",
                       ""},
        PrecedenceCase{"ServiceVariableBeatsPsUrl",
                       {},
                       {{"VARNOLT_SERVICE", "b"}, {"PS_URL", "A"}, {"PS_KEY", "a-key"}},
                       "B",
                       "VARNOLT_SERVICE=b",
                       "the key stored with b",
                       ""},
        PrecedenceCase{"UrlAndKeyFlagsBeatEverything",
                       {"--service", "a", "--url", "B", "--key-file", "b-key-file"},
                       {{"PS_URL", "A"}, {"PS_KEY", "a-key"}, {"VARNOLT_SERVICE", "a"}},
                       "B",
                       "--url",
                       "--key-file",
                       ""},
        PrecedenceCase{"KeyFileBeatsTheStoredKey",
                       {"--service", "b", "--key-file", "b-key-file"},
                       {},
                       "B",
                       "--service b",
                       "--key-file",
                       ""},
        PrecedenceCase{
            "UrlFlagTakesPsKey", {"--url", "B"}, {{"PS_KEY", "b-key"}}, "B", "--url", "PS_KEY", ""},
        // A mix: a key beside a URL it was not given for.
        PrecedenceCase{
            "UrlFlagAlone", {"--url", "B"}, {}, "", "", "", "no API key for --url: set PS_KEY"},
        PrecedenceCase{"UrlFlagWithAStoredKey",
                       {"--url", "B", "--service", "b"},
                       {},
                       "",
                       "",
                       "",
                       "--url with --service b: the key stored for b goes only to its own URL"},
        PrecedenceCase{"PsKeyWithAServiceFlag",
                       {"--service", "b"},
                       {{"PS_KEY", "a-key"}},
                       "",
                       "",
                       "",
                       "PS_KEY is set, but the URL is the stored service \"b\"'s (--service)"},
        PrecedenceCase{"PsKeyWithTheDefault",
                       {},
                       {{"PS_KEY", "a-key"}},
                       "",
                       "",
                       "",
                       "PS_KEY is set, but the URL is the stored service \"a\"'s (the default "
                       "service)"},
        PrecedenceCase{"PsKeyWithAnotherUrlFlag",
                       {"--url", "B"},
                       {{"PS_URL", "A"}, {"PS_KEY", "a-key"}},
                       "",
                       "",
                       "",
                       "PS_KEY goes with PS_URL"},
        PrecedenceCase{
            "PsUrlWithoutPsKey", {}, {{"PS_URL", "B"}}, "", "", "", "no API key for PS_URL"},
        PrecedenceCase{
            "UnknownName", {}, {{"VARNOLT_SERVICE", "nope"}}, "", "", "", "no service \"nope\""},
        PrecedenceCase{"UnknownNameBeatsTheEnvironment",
                       {"--service", "nope"},
                       {{"PS_URL", "A"}, {"PS_KEY", "a-key"}},
                       "",
                       "",
                       "",
                       "no service \"nope\""},
        PrecedenceCase{"BadName", {"--service", "../b"}, {}, "", "", "", "service name \"../b\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliServiceFile, IsPrivateAndWrittenWhole) {
  Home home;
  ASSERT_EQ(home.WithInput({"service", "add", "a", "http://127.0.0.1:1"}, "k\n").status, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        home.WithInput({"service", "add", "b" + std::to_string(i), "http://127.0.0.1:1"}, "k\n")
            .status,
        0);
  }
  EXPECT_EQ(ModeOf(home.Config()), 0600u);
  EXPECT_EQ(ModeOf(home.Config().parent_path()), 0700u);
  // No temporary file stays behind; the lock that changes are made under
  // is as private as the file.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(home.Config().parent_path())) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"config.toml", "config.toml.lock"}));
  EXPECT_EQ(ModeOf(home.Config().string() + ".lock"), 0600u);

  // Group or others may neither read nor change it.
  for (const mode_t mode : {0644, 0640, 0604, 0620, 0602, 0660}) {
    fs::permissions(home.Config(), static_cast<fs::perms>(mode));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"service", "ls"}, {"stat"}, {"service", "rm", "a"}}) {
      CliRun r = home(args);
      EXPECT_NE(r.status, 0) << mode;
      EXPECT_TRUE(Contains(r.err, "chmod 600 " + home.Config().string())) << r.err;
    }
  }
  fs::permissions(home.Config(), static_cast<fs::perms>(0400));
  EXPECT_EQ(home({"service", "ls", "-q"}).out, "a\nb0\nb1\nb2\n");
}

TEST(CliServiceFile, AHandEditedFileIsChecked) {
  Home home;
  const std::string key = RandomToken();
  struct Case {
    std::string text;
    const char* err;
  };
  for (const Case& c : std::vector<Case>{
           {"[services.a]\nurl = \"http://h/\"\nkey = \"" + key + "\n", "not valid TOML (line 3"},
           {"services = 1\n", "\"services\" is not a table"},
           {"[services.a]\nurl = \"http://h/\"\n", "needs a url and a key"},
           {"[services.\"a b\"]\nurl = \"http://h/\"\nkey = \"" + key + "\"\n", "service name"},
           {"[services.a]\nurl = \"h\"\nkey = \"" + key + "\"\n", "the service \"a\""},
           {"[services.a]\nurl = \"http://h/\"\nkey = \"" + key + "\\u0007\"\n",
            "control character"},
           {"[services.a]\nurl = \"http://h/\"\nkey = \"" + key + "\\u00ff\"\n",
            "not printable ASCII"},
           {"default = \"b\"\n[services.a]\nurl = \"http://h/\"\nkey = \"" + key + "\"\n",
            "the default service \"b\" is not among"}}) {
    fs::create_directories(home.Config().parent_path());
    fs::permissions(home.Config().parent_path(), static_cast<fs::perms>(0700));
    std::ofstream(home.Config()) << c.text;
    fs::permissions(home.Config(), static_cast<fs::perms>(0600));
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"service", "ls"}, {"--service", "a", "stat"}}) {
      CliRun r = home(args);
      EXPECT_NE(r.status, 0) << c.text;
      EXPECT_TRUE(Contains(r.err, c.err)) << c.text << "\n" << r.err;
      EXPECT_FALSE(Contains(r.out + r.err, key)) << r.err;
    }
  }
}

// Each change is made under a lock and on the file as it is then, so that
// none made at the same time as another is lost.
TEST(CliServiceFile, ChangesMadeAtOnceAllLand) {
  Home home;
  const std::string key = home.File("key", "k\n");
  TempDir out;
  auto together = [&](const std::vector<std::vector<std::string>>& runs) {
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      std::vector<std::string> argv = {BinDir() + "/varnolt"};
      argv.insert(argv.end(), runs[i].begin(), runs[i].end());
      const std::string n = std::to_string(i);
      children.push_back(std::make_unique<Child>(argv, home.Env(), out.Path() / ("out" + n),
                                                 out.Path() / ("err" + n)));
    }
    for (auto& c : children) EXPECT_EQ(c->Wait(std::chrono::seconds(60)), 0) << c->Err();
  };
  auto add = [&](const std::string& name) {
    return std::vector<std::string>{"service",    "add", name, "http://127.0.0.1:1",
                                    "--key-file", key};
  };
  std::vector<std::vector<std::string>> runs;
  std::set<std::string> want;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(add("s" + std::to_string(i)));
    want.insert("s" + std::to_string(i));
  }
  together(runs);
  std::string listed;
  for (const auto& name : want) listed += name + "\n";
  EXPECT_EQ(home({"service", "ls", "-q"}).out, listed);

  // Removals, additions and a new default, at once.
  runs = {{"service", "default", "s15"}};
  for (int i = 0; i < 10; ++i) {
    runs.push_back({"service", "rm", "s" + std::to_string(i)});
    runs.push_back(add("t" + std::to_string(i)));
    want.erase("s" + std::to_string(i));
    want.insert("t" + std::to_string(i));
  }
  together(runs);
  listed.clear();
  for (const auto& name : want) listed += name + "\n";
  EXPECT_EQ(home({"service", "ls", "-q"}).out, listed);
  EXPECT_TRUE(Contains(home({"service", "ls"}).out, "s15   http://127.0.0.1:1  *"));
}

// What reaches the TOML parser is bounded in size, key length and depth
// (a key of many dotted parts overflows the parser's stack), and the rest
// is refused by line, never with the file's text.
TEST(CliServiceFile, AHostileFileIsRefusedBeforeParsing) {
  Home home;
  std::string parts = "a";
  for (int i = 1; i < 150000; ++i) parts += ".a";  // 300 KB
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    const char* err;
  };
  for (const Case& c : std::vector<Case>{
           {parts + " = 1\n", "line 1: a key of more than 32 dotted parts"},
           {"# services\n[" + parts + "]\n", "line 2: a key of more than 32 dotted parts"},
           {"[services.a]\nurl = \"http://h/\"\nx = { " + parts + " = 1 }\n",
            "line 3: a key of more than 32 dotted parts"},
           {"x = [\n" + repeat("[", 1000) + repeat("]", 1001) + "\n",
            "line 2: arrays or inline tables nested more than 32 deep"},
           {"x = " + repeat("{a.b.c = ", 1000) + "1" + repeat("}", 1000) + "\n",
            "line 1: arrays or inline tables nested more than 32 deep"},
           {"\"" + std::string(2000, 'k') + "\" = 1\n", "line 1: a key longer than 1024 bytes"},
           {"[services.\"" + std::string(2000, 'k') + "\"]\n",
            "line 1: a key longer than 1024 bytes"},
           {"# " + std::string(1 << 20, 'x') + "\n", "larger than 1 MiB"}}) {
    fs::create_directories(home.Config().parent_path());
    fs::permissions(home.Config().parent_path(), static_cast<fs::perms>(0700));
    std::ofstream(home.Config(), std::ios::binary | std::ios::trunc) << c.text;
    fs::permissions(home.Config(), static_cast<fs::perms>(0600));
    for (const auto& args : std::vector<std::vector<std::string>>{{"service", "ls"}, {"stat"}}) {
      CliRun r = home(args);
      EXPECT_TRUE(r.status == 1 || r.status == 2) << c.err << ": status " << r.status;
      EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
      EXPECT_LT(r.err.size(), 500u) << "the file's text is not shown";
    }
  }

  // What a config file of services holds stays well inside the bounds,
  // whatever brackets and dots its strings and comments hold.
  const std::string key(4000, 'K');
  std::ofstream(home.Config(), std::ios::binary | std::ios::trunc)
      << "# [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[ " << repeat("a.", 40) << "\n"
      << "notes = \"\"\"\n"
      << repeat("{[", 40) << repeat(".b", 40) << " \\\"\"\" ''' \"\"\"\"\n"
      << "more = '''" << repeat("[", 40) << "'''\n"
      << "plain = '" << repeat("{", 40) << "' # " << repeat("[", 40) << "\n"
      << "floats = [" << repeat("1.5, ", 40) << "]\n"
      << "deep = " << repeat("[", 30) << repeat("]", 30) << "\n"
      << "default = \"eu.west\"\n"
      << "[services.\"eu.west\"]\nurl = \"http://127.0.0.1:1/[x]\"\nkey = \"" << key << "\"\n";
  CliRun ok = home({"service", "ls", "-q"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "eu.west\n");
}

// Only a regular file, in a directory that only its owner can change, is
// read: a FIFO would hold every command, and whoever may write the
// directory may put a file of their own in place of the user's.
TEST(CliServiceFile, OnlyARegularFileInAPrivateDirectory) {
  Home home;
  const fs::path dir = home.Config().parent_path();
  const std::string key = home.File("key", "k\n");
  const std::vector<std::vector<std::string>> commands = {
      {"service", "ls"},
      {"stat"},
      {"service", "add", "b", "http://127.0.0.1:1", "--key-file", key}};
  fs::create_directories(dir);
  fs::permissions(dir, static_cast<fs::perms>(0700));
  ASSERT_EQ(::mkfifo(home.Config().c_str(), 0600), 0);
  for (const auto& args : commands) {
    CliRun r = Varnolt(args, home.Env(), std::chrono::seconds(10));
    EXPECT_TRUE(r.status == 1 || r.status == 2) << "status " << r.status;
    EXPECT_TRUE(Contains(r.err, "not a regular file")) << r.err;
  }
  fs::remove(home.Config());

  ASSERT_EQ(home({"service", "add", "a", "http://127.0.0.1:1", "--key-file", key}).status, 0);
  for (const mode_t mode : {0777, 0770, 0730, 0707, 0702}) {
    fs::permissions(dir, static_cast<fs::perms>(mode));
    for (const auto& args : commands) {
      CliRun r = home(args);
      EXPECT_TRUE(r.status == 1 || r.status == 2) << mode << ": status " << r.status;
      EXPECT_TRUE(Contains(r.err, "chmod 700 " + dir.string())) << mode << ": " << r.err;
    }
  }
  // Others may look in, as long as they cannot change anything.
  fs::permissions(dir, static_cast<fs::perms>(0755));
  EXPECT_EQ(home({"service", "ls", "-q"}).out, "a\n");
}

TEST(CliServiceSecrets, TheStoredKeyNeverAppears) {
  Sim sim({"--pin-delay", "0"});
  Home home;
  const std::string id_key = home.File("key", sim.Token() + "\n");
  std::vector<CliRun> runs = {
      home.WithInput({"service", "add", "s", sim.Url()}, sim.Token() + "\n"),
      home({"service", "add", "f", sim.Url() + "/x", "--key-file", id_key}),
      home({"service", "ls"}),
      home({"--json", "service", "ls"}),
      home({"service", "ls", "-q"}),
      home({"add", kCid, "--wait"}),
      home({"--json", "ls"}),
      home({"stat"}),
      home({"--service", "f", "ls"}),  // a 404: the service's answer is shown
      home({"status", "no-such-id"}),
      home({"--service", "s", "--url", "http://127.0.0.1:1", "stat"}),
      home({"service", "--help"}),
      home({"service", "add", "--help"}),
  };
  EXPECT_EQ(runs[0].status, 0) << runs[0].err;
  EXPECT_EQ(runs[5].status, 0) << runs[5].err;
  EXPECT_NE(runs[8].status, 0);
  // A config that others can read is refused without showing what is in it.
  fs::permissions(home.Config(), static_cast<fs::perms>(0644));
  runs.push_back(home({"stat"}));
  runs.push_back(home({"service", "ls"}));
  for (const auto& r : runs) {
    EXPECT_FALSE(Contains(r.out, sim.Token())) << r.out;
    EXPECT_FALSE(Contains(r.err, sim.Token())) << r.err;
  }
}

// A URL refused for its shape is quoted with its password masked, whatever
// the shape: typed to service add, or found in the file.
TEST(CliServiceSecrets, AMalformedURLNeverShowsItsPassword) {
  Home home;
  const std::string pw = "Pw" + RandomToken().substr(0, 12);
  const std::string key = home.File("key", "k\n");
  for (const std::string& url : std::vector<std::string>{
           "user:" + pw + "@host", "user:" + pw + "@127.0.0.1:1/api", "http:/user:" + pw + "@host",
           "http//user:" + pw + "@host", "http:user:" + pw + "@host/x",
           "http:///user:" + pw + "@host", "ftp://user:" + pw + "@host/", "http://user:" + pw + "@",
           "http://user:" + pw + "@host:port/", "http://user:" + pw + "@host/a b",
           "http://user:" + pw + "/x@host/", "user:/" + pw + "/x@host"}) {
    CliRun add = home({"service", "add", "m", url, "--key-file", key});
    EXPECT_EQ(add.status, 2) << url << ": " << add.err;
    EXPECT_FALSE(Contains(add.out + add.err, pw)) << add.err;

    fs::create_directories(home.Config().parent_path());
    fs::permissions(home.Config().parent_path(), static_cast<fs::perms>(0700));
    std::ofstream(home.Config(), std::ios::trunc)
        << "[services.m]\nurl = \"" << url << "\"\nkey = \"kkkkkkkkkk\"\n";
    fs::permissions(home.Config(), static_cast<fs::perms>(0600));
    for (const auto& args : std::vector<std::vector<std::string>>{{"service", "ls"}, {"stat"}}) {
      CliRun r = home(args);
      EXPECT_NE(r.status, 0) << url;
      EXPECT_TRUE(Contains(r.err, "the service \"m\"")) << r.err;
      EXPECT_FALSE(Contains(r.out + r.err, pw)) << r.err;
    }
    fs::remove(home.Config());
  }
}

}  // namespace
}  // namespace varnolt::testing
