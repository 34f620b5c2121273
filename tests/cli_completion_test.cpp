// --version of both programs, and varnolt's completion scripts: accepted by
// their shells, and completing subcommands, flags, flag values and the
// names of configured services when the shell runs them.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/varnolt/cli/completion.hpp"
#include "tests/support/process.hpp"

namespace varnolt::testing {
namespace {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs a program to its end, with 20 seconds allowed, and collects its output through files. The
// result is built before the temporary directory is destroyed, so the files can still be read.
Ran Start(const std::vector<std::string>& argv) {
  TempDir dir;
  Child child(argv, {}, dir.Path() / "out", dir.Path() / "err");
  const int status = child.Wait(std::chrono::seconds(20));
  return {status, child.Out(), child.Err()};
}

// The shell's path; the tests need all three (scripts/install-deps).
std::string Shell(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (std::filesystem::exists(dir + name)) return dir + name;
  }
  // ADD_FAILURE records the failure without leaving the function, so a path is still needed;
  // /bin/false lets the caller go on to a nonzero status.
  ADD_FAILURE() << name << " is not installed; scripts/install-deps installs it";
  return "/bin/false";
}

// The words a completion offers, sorted.
std::vector<std::string> Offered(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // fish prints "word<TAB>description".
    line = line.substr(0, line.find('\t'));
    // With no candidates, bash's printf still prints one empty line, which must not count as an
    // offer.
    if (!line.empty()) lines.push_back(line);
  }
  // Sorting makes the comparisons independent of the order in which a shell lists its candidates,
  // so expected lists must be written in sorted order too.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::filesystem::path Write(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before a shell reads it.
  std::ofstream(path) << text;
  return path;
}

// What bash's completion offers for `words`, the last one being the word
// under the cursor.
std::vector<std::string> BashComplete(const std::filesystem::path& script,
                                      const std::vector<std::string>& words) {
  // The argument after the -c text becomes $0, so the completion script is $1, and after the shift
  // only the words are left. COMP_CWORD is the index of the last word: 1 for "varnolt" and "st".
  // The function is called directly, without readline, so a test must split words as bash would.
  std::vector<std::string> argv = {
      Shell("bash"), "-c",
      R"(source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
         _varnolt; printf '%s\n' "${COMPREPLY[@]}")",
      "bash", script.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  const Ran r = Start(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return Offered(r.out);
}

// What fish's completion offers for the command line `line`.
std::vector<std::string> FishComplete(const std::filesystem::path& script,
                                      const std::string& line) {
  // --no-config keeps the user's own fish setup out of the result. `complete -C` treats the end of
  // the line as the cursor, so a trailing space asks for a new word.
  const Ran r = Start({Shell("fish"), "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                       script.string(), line});
  EXPECT_EQ(r.status, 0) << r.err;
  return Offered(r.out);
}

// What zsh's completion offers for `words`, the last one being the word
// under the cursor. Outside a completion widget zsh's completion builtins
// do nothing, so stand-ins print what the script hands them, unfiltered.
std::vector<std::string> ZshComplete(const std::filesystem::path& script,
                                     const std::vector<std::string>& words) {
  std::vector<std::string> argv = {Shell("zsh"), "-f", "-c", R"(
compdef() { }
source $1; shift
compadd() { if [[ $1 == -a ]]; then print -l -- ${(P)2}; else print -l -- ${@[${@[(i)--]}+1,-1]}; fi }
_describe() { print -l -- ${${(P)4}%%:*}; }
_files() { print FILES; }
_message() { }
compset() { }
words=("$@"); CURRENT=$#words
_varnolt)", "zsh", script.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  const Ran r = Start(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return Offered(r.out);
}

// Takes the script from the built program itself. A failed run is reported, but the test goes on
// with whatever was printed.
std::string Script(const std::string& shell) {
  const Ran r = Start({BinDir() + "/varnolt", "completion", shell});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

using Words = std::vector<std::string>;

// Used where the full list is long and a test cares only about some members; short lists are
// compared whole.
bool Has(const Words& offered, const std::string& word) {
  return std::find(offered.begin(), offered.end(), word) != offered.end();
}

TEST(Version, BothProgramsPrintTheirNameAndTheProjectVersion) {
  for (const std::string program : {"varnolt", "varnolt-sim"}) {
    const Ran r = Start({BinDir() + "/" + program, "--version"});
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    // The version macro is joined to the literals around it at compile time, so it must be a
    // string literal. Comparing the whole output also rules out extra lines.
    EXPECT_EQ(r.out, program + " " VARNOLT_VERSION "\n");
  }
}

TEST(Completion, EachShellAcceptsItsScript) {
  TempDir dir;
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    const std::string script = Script(shell);
    // An empty script would pass the syntax check below, so this makes sure that there is
    // something to check.
    EXPECT_NE(script.find("__varnolt_"), std::string::npos) << shell;
    const auto path = Write(dir.Path() / shell, script);
    // In all three shells -n parses the file without running it.
    const Ran r = Start({Shell(shell), "-n", path.string()});
    EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
  }
  // An unknown shell must give status 2 and leave standard output empty, so that nothing reaches a
  // shell that sources the output.
  const Ran bad = Start({BinDir() + "/varnolt", "completion", "tcsh"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
}

TEST(Completion, BashCompletesSubcommandsFlagsAndValues) {
  TempDir dir;
  const auto script = Write(dir.Path() / "varnolt.bash", Script("bash"));
  std::filesystem::create_directory(dir.Path() / "keys");
  // The only file in its directory, so completing the path up to "/p" has exactly one answer.
  Write(dir.Path() / "keys" / "prod.key", "k\n");
  const std::string keys = (dir.Path() / "keys").string();
  struct Case {
    Words words;
    Words offered;  // exactly these
  };
  const Case cases[] = {
      {{"varnolt", "st"}, {"stat", "status"}},
      {{"varnolt", "completion", ""}, {"bash", "fish", "zsh"}},
      {{"varnolt", "ls", "--match", "i"}, {"iexact", "ipartial"}},
      // A global flag's value before the subcommand is skipped, and "="
      // is a word of its own in bash.
      {{"varnolt", "--url", "http://x", "rm", "--match", "=", "p"}, {"partial"}},
      {{"varnolt", "add", "--from", keys + "/p"}, {keys + "/prod.key"}},
      {{"varnolt", "add", "--sk"}, {"--skip-existing"}},
      // The value of a flag is not a subcommand: nothing to offer.
      {{"varnolt", "ls", "--name", ""}, {}},
  };
  for (const Case& c : cases) {
    // The last word names the case in a failure message; it is the word being completed.
    EXPECT_EQ(BashComplete(script, c.words), c.offered) << c.words.back();
  }
  // Global flags on a subcommand, beside its own.
  const Words flags = BashComplete(script, {"varnolt", "wait", "--"});
  EXPECT_TRUE(Has(flags, "--timeout"));
  EXPECT_TRUE(Has(flags, "--url"));
  EXPECT_TRUE(Has(flags, "--version"));
  // --hex is a flag of maddr, as the fish and zsh tests show, so it must not turn up under wait.
  EXPECT_FALSE(Has(flags, "--hex"));
}

TEST(Completion, FishCompletesSubcommandsFlagsAndValues) {
  TempDir dir;
  const auto script = Write(dir.Path() / "varnolt.fish", Script("fish"));
  EXPECT_EQ(FishComplete(script, "varnolt completion "), (Words{"bash", "fish", "zsh"}));
  // The global flag before the subcommand must not be taken for it. "iexact" contains an "e" but
  // does not start with one, so only "exact" is left.
  EXPECT_EQ(FishComplete(script, "varnolt --json ls --match e"), (Words{"exact"}));
  const Words subs = FishComplete(script, "varnolt ");
  EXPECT_TRUE(Has(subs, "ls"));
  EXPECT_TRUE(Has(subs, "completion"));
  const Words flags = FishComplete(script, "varnolt maddr --");
  EXPECT_TRUE(Has(flags, "--hex"));
  EXPECT_TRUE(Has(flags, "--json"));
  EXPECT_FALSE(Has(flags, "--force"));
}

TEST(Completion, ZshCompletesSubcommandsFlagsAndValues) {
  TempDir dir;
  const auto script = Write(dir.Path() / "_varnolt", Script("zsh"));
  EXPECT_EQ(ZshComplete(script, {"varnolt", "completion", ""}), (Words{"bash", "fish", "zsh"}));
  EXPECT_EQ(ZshComplete(script, {"varnolt", "--url=http://x", "rm", "--match=p"}),
            (Words{"exact", "iexact", "ipartial", "partial"}));
  EXPECT_EQ(ZshComplete(script, {"varnolt", "add", "--from", "x"}), (Words{"FILES"}));
  // The value of --name is free text, so nothing is offered, and above all no subcommands.
  EXPECT_EQ(ZshComplete(script, {"varnolt", "ls", "--name", ""}), (Words{}));
  const Words subs = ZshComplete(script, {"varnolt", "--json", ""});
  EXPECT_TRUE(Has(subs, "ls"));
  EXPECT_TRUE(Has(subs, "completion"));
  const Words flags = ZshComplete(script, {"varnolt", "maddr", "--"});
  EXPECT_TRUE(Has(flags, "--hex"));
  EXPECT_TRUE(Has(flags, "--json"));
  EXPECT_FALSE(Has(flags, "--force"));
}

// The names of services come from the program at completion time. A
// command line of that shape, and a stand-in program that prints names.
TEST(Completion, ServiceNamesComeFromTheProgram) {
  CLI::App app{"varnolt"};
  // Lets a subcommand accept its parent's options, which makes --service valid after "ls" as in
  // the first check below.
  app.fallthrough();
  std::string service, url, name;
  app.add_option("--service", service, "A configured service");
  auto* svc = app.add_subcommand("service", "The configured services");
  auto* add = svc->add_subcommand("add", "Add one");
  // Both `add` and `rm` show NAME for their first argument, yet stored names are expected only for
  // `rm`, since `add` is given a new one.
  add->add_option("name", name, "Its name")->option_text("NAME");
  add->add_option("url", url, "Its URL")->option_text("URL");
  svc->add_subcommand("rm", "Remove one")->add_option("name", name)->option_text("NAME");
  app.add_subcommand("ls", "List");

  TempDir dir;
  const auto program = Write(dir.Path() / "varnolt", R"(#!/bin/sh
[ "$*" = "service ls -q" ] && printf 'prod\nstaging\n'
)");
  // The completion scripts execute this file, so it needs the execute permission that a newly
  // written file lacks.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto bash = Write(dir.Path() / "bash", cli::CompletionScript(app, "bash"));
  const auto fish = Write(dir.Path() / "fish", cli::CompletionScript(app, "fish"));
  const auto zsh = Write(dir.Path() / "zsh", cli::CompletionScript(app, "zsh"));
  const std::string p = program.string();

  EXPECT_EQ(BashComplete(bash, {p, "ls", "--service", ""}), (Words{"prod", "staging"}));
  // bash narrows the names by the typed "s", while the zsh check for the same command gets both.
  EXPECT_EQ(BashComplete(bash, {p, "service", "rm", "s"}), (Words{"staging"}));
  EXPECT_EQ(BashComplete(bash, {p, "service", "add", ""}), (Words{}));
  EXPECT_EQ(BashComplete(bash, {p, "service", ""}), (Words{"add", "rm"}));
  EXPECT_EQ(FishComplete(fish, p + " --service "), (Words{"prod", "staging"}));
  EXPECT_EQ(FishComplete(fish, p + " service rm "), (Words{"prod", "staging"}));
  EXPECT_EQ(ZshComplete(zsh, {p, "--service", ""}), (Words{"prod", "staging"}));
  EXPECT_EQ(ZshComplete(zsh, {p, "service", "rm", ""}), (Words{"prod", "staging"}));
}

// The program's own scripts: status values (after a comma too), files for
// import, subcommands for help, and stored service names wherever a service
// is named, from a stand-in that prints names.
TEST(Completion, StatusesFilesAndServicesWhereverNamed) {
  TempDir dir;
  const auto bash = Write(dir.Path() / "bash", Script("bash"));
  const auto zsh = Write(dir.Path() / "zsh", Script("zsh"));
  const auto fish = Write(dir.Path() / "fish", Script("fish"));
  const auto program = Write(dir.Path() / "varnolt", R"(#!/bin/sh
[ "$*" = "service ls -q" ] && printf 'prod\nstaging\n'
)");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string p = program.string();
  std::filesystem::create_directory(dir.Path() / "in");
  Write(dir.Path() / "in" / "pins.jsonl", "");
  const std::string in = (dir.Path() / "in").string();
  const Words statuses = {"failed", "pinned", "pinning", "queued"};

  EXPECT_EQ(BashComplete(bash, {p, "ls", "--status", "pi"}), (Words{"pinned", "pinning"}));
  // Only the part after the comma is completed, but the offer repeats "pinned," because the shell
  // replaces the whole word.
  EXPECT_EQ(BashComplete(bash, {p, "export", "--status", "pinned,f"}), (Words{"pinned,failed"}));
  EXPECT_EQ(BashComplete(bash, {p, "import", in + "/p"}), (Words{in + "/pins.jsonl"}));
  EXPECT_EQ(BashComplete(bash, {p, "help", "st"}), (Words{"stat", "status"}));
  EXPECT_EQ(BashComplete(bash, {p, "copy", "--to", ""}), (Words{"prod", "staging"}));
  EXPECT_EQ(BashComplete(bash, {p, "service", "check", "p"}), (Words{"prod"}));
  // The list is whole and sorted here: the word is empty, and Offered sorts what the shell prints.
  EXPECT_EQ(ZshComplete(zsh, {p, "rm", "--status", ""}), statuses);
  EXPECT_EQ(ZshComplete(zsh, {p, "import", ""}), (Words{"FILES"}));
  EXPECT_EQ(ZshComplete(zsh, {p, "copy", "--to", ""}), (Words{"prod", "staging"}));
  EXPECT_EQ(FishComplete(fish, p + " ls --status "), statuses);
  EXPECT_EQ(FishComplete(fish, p + " copy --to "), (Words{"prod", "staging"}));
}

}  // namespace
}  // namespace varnolt::testing
