// How a command group puts its subcommands on the program's parser: one
// call a subcommand, its help, examples, flags and what it runs together,
// so that a new subcommand touches its group's file and the list in RunCli.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace varnolt::cli {

// The longest time a flag takes: more than thirty years, and short enough
// that it never overflows a clock.
inline constexpr double kMaxSeconds = 1e9;

// A repeatable flag that takes one value each time, so that the words
// after it stay arguments ("add --meta a=1 CID").
CLI::Option* Repeatable(CLI::Option* opt);
// The option's placeholder in the help ("--timeout SECONDS") instead of the
// parser's type and check tags; the description says the default.
CLI::Option* Shown(CLI::Option* opt, std::string placeholder);

// A subcommand's words besides its flags: its name and the line that
// sums it up in its parent's list, then what its help says after the
// flags.
class CommandHelp {
 public:
  CommandHelp(std::string name, std::string summary)
      : name_(std::move(name)), summary_(std::move(summary)) {}
  // "Examples:\n  varnolt ...", first after the flags.
  CommandHelp& Examples(std::string text) {
    examples_ = std::move(text);
    return *this;
  }
  // What else it says, after the examples; its subcommands say it too,
  // unless they have words of their own.
  CommandHelp& More(std::string text) {
    more_ = std::move(text);
    return *this;
  }
  // It needs no service: no service flags or words in its help.
  CommandHelp& Offline() {
    offline_ = true;
    return *this;
  }

 private:
  friend class Commands;
  std::string name_;
  std::string summary_;
  std::string examples_;
  std::string more_;
  bool offline_ = false;
};

class Commands {
 public:
  // The program's parser, for these arguments. The global flags are put on
  // it only when an argument holds a flag (see Flagged).
  Commands(int argc, char** argv, const std::string& description, const std::string& version);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  CLI::App& Root();
  // The program's path as it was run (argv[0]).
  const char* Program() const { return argv_[0]; }
  // The global flags' values, which every subcommand's run is given.
  Global& Globals() { return g_; }
  // Whether the global flags are wanted: by arguments that hold a flag, and
  // by the help and the completion scripts, which are reached by one
  // ("--help") or by name; a command given none ("cid X", "status ID") is
  // parsed without them, and what it does is what their defaults say.
  bool Flagged() const { return flagged_; }

  // Adds a subcommand under `parent` (the program when null). `build` puts
  // its flags and arguments on it, bound to an Args of its own, once the
  // arguments reach it (or the completion scripts need every command):
  // building every subcommand's parser was most of what a one-shot command
  // did itself before its request. `run` does the command once the whole
  // parse is done and gives its exit status; a command that only holds
  // subcommands has none.
  template <class Args>
  CLI::App* Add(CommandHelp help, std::function<void(CLI::App&, Args&)> build,
                std::function<int(const Global&, Args&)> run, CLI::App* parent = nullptr) {
    auto args = std::make_shared<Args>();
    std::function<void(CLI::App&)> built;
    if (build) built = [build = std::move(build), args](CLI::App& cmd) { build(cmd, *args); };
    std::function<int()> ran;
    if (run) ran = [run = std::move(run), args, &g = g_] { return run(g, *args); };
    return add(std::move(help), std::move(built), std::move(ran), parent);
  }
  // One with no flags or arguments of its own.
  CLI::App* Add(CommandHelp help, std::function<int(const Global&)> run,
                CLI::App* parent = nullptr);

  // Builds every subcommand added so far, and those their building adds.
  void BuildAll();

  // Parses the arguments and runs the subcommand they name: its exit
  // status, with standard output's failure combined in.
  int Run();

 private:
  CLI::App* add(CommandHelp help, std::function<void(CLI::App&)> build, std::function<int()> run,
                CLI::App* parent);

  class Parser;
  int argc_;
  char** argv_;
  Parser* root_;
  Global g_;
  bool flagged_;
  std::vector<std::function<void()>> builds_;
  std::set<const CLI::App*> offline_;
  std::map<const CLI::App*, std::string> more_;  // CommandHelp::More of each
  std::function<int()> chosen_;                  // the run of the subcommand parsed
};

// The listing filters as flags (--cid, --name, --match, --status, --before,
// --after, --meta), for every command that lists pins: ls, rm, export,
// copy.
class LsFilterFlags {
 public:
  // Puts them on `cmd`, bound to `f`, which outlives the parse.
  void Add(CLI::App& cmd, LsFlags& f);
  // Whether any of them that picks pins holds a value (--match alone only
  // says how a --name compares).
  bool Given() const;

 private:
  std::vector<std::function<bool()>> given_;
};

// The command groups, each in its own file, in the order the program lists
// them.
void AddPinCommands(Commands& r);       // pins.cpp: ls, add, status, wait, rm, replace, stat
void AddTransferCommands(Commands& r);  // transfer.cpp: export, import, copy
void AddInspectCommands(Commands& r);   // inspect.cpp: cid, maddr
void AddDoctorCommand(Commands& r);     // doctor.cpp: doctor
void AddServiceCommands(Commands& r);   // service.cpp: --service and service ...
void AddHelpCommand(Commands& r);       // usage.cpp: help [COMMAND]
void AddCompletion(Commands& r);        // completion.cpp: completion bash|zsh|fish

}  // namespace varnolt::cli
