#include "cmd/varnolt/cli/command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <string_view>
#include <utility>

#include "cmd/varnolt/cli/usage.hpp"

namespace varnolt::cli {

CLI::Option* Repeatable(CLI::Option* opt) {
  return opt->expected(1)->allow_extra_args(false)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* Shown(CLI::Option* opt, std::string placeholder) {
  return opt->option_text(std::move(placeholder));
}

// The program's parser, which can put the help flag back in its place.
class Commands::Parser final : public CLI::App {
 public:
  using CLI::App::App;

  // A subcommand copies its parent's help flag when it is made: the
  // program's flag is taken away while the subcommands are added, so that
  // each gets its own only with the rest of its flags. Given back, it goes
  // first again, where the help and the completion scripts show it.
  void withoutHelp() {
    help_name_ = get_help_ptr()->get_name(false, true);
    help_text_ = get_help_ptr()->get_description();
    set_help_flag();
  }
  void helpBack() {
    set_help_flag(help_name_, help_text_);
    std::rotate(options_.begin(), options_.end() - 1, options_.end());
  }
  const std::string& helpName() const { return help_name_; }
  const std::string& helpText() const { return help_text_; }

 private:
  std::string help_name_;
  std::string help_text_;
};

namespace {

// Not destroyed when the command is done: the process ends right after,
// and taking the tree apart was a good part of its way out. Held until the
// next parser is made (tests run several), so that nothing is lost.
CLI::App* last = nullptr;

}  // namespace

Commands::Commands(int argc, char** argv, const std::string& description,
                   const std::string& version)
    : argc_(argc), argv_(argv), root_(new Parser(description, "varnolt")) {
  delete std::exchange(last, root_);
  root_->require_subcommand(1);
  root_->fallthrough();
  root_->set_version_flag("--version", version, "Print the name and version, and exit");
  // Errors take their JSON form from the start, usage errors included.
  SetJsonErrors(std::any_of(argv + 1, argv + argc,
                            [](const char* arg) { return std::string_view(arg) == "--json"; }));
  flagged_ = std::any_of(argv + 1, argv + argc, [](const char* arg) {
    return arg[0] == '-' || std::string_view(arg) == "completion";
  });
  root_->withoutHelp();
}

Commands::~Commands() = default;

CLI::App& Commands::Root() { return *root_; }

CLI::App* Commands::add(CommandHelp help, std::function<void(CLI::App&)> build,
                        std::function<int()> run, CLI::App* parent) {
  CLI::App* cmd = (parent != nullptr ? parent : root_)->add_subcommand(help.name_, help.summary_);
  // A subcommand says its parent's words too, unless it has its own.
  if (help.more_.empty() && parent != nullptr) {
    if (auto it = more_.find(parent); it != more_.end()) help.more_ = it->second;
  }
  if (!help.more_.empty()) more_.emplace(cmd, help.more_);
  // The examples come first in the help's footer, and the rest after them
  // (see SetUpHelp).
  std::string footer = std::move(help.examples_);
  if (!help.more_.empty()) footer += (footer.empty() ? "" : "\n") + help.more_;
  if (!footer.empty()) cmd->footer(std::move(footer));
  if (help.offline_) offline_.insert(cmd);
  auto once =
      std::make_shared<std::function<void()>>([cmd, root = root_, build = std::move(build)] {
        // First, as a subcommand made with it would have it.
        cmd->set_help_flag(root->helpName(), root->helpText());
        if (build) build(*cmd);
      });
  auto built = [once] {
    if (*once) std::exchange(*once, nullptr)();
  };
  cmd->preparse_callback([built](std::size_t) { built(); });
  builds_.emplace_back(built);
  if (run) cmd->callback([this, run = std::move(run)] { chosen_ = run; });
  return cmd;
}

CLI::App* Commands::Add(CommandHelp help, std::function<int(const Global&)> run, CLI::App* parent) {
  struct none {};
  return Add<none>(
      std::move(help), nullptr, [run = std::move(run)](const Global& g, none&) { return run(g); },
      parent);
}

void Commands::BuildAll() {
  // By place: a build may add subcommands of its own.
  for (std::size_t i = 0; i < builds_.size(); ++i) builds_[i]();
}

int Commands::Run() {
  // Made with the program's help flag, which it copies.
  root_->helpBack();
  SetUpHelp(*root_, [this](const CLI::App* app) { return offline_.contains(app); });
  ResetOutput();
  try {
    root_->parse(argc_, argv_);
  } catch (const CLI::ParseError& e) {
    return FinishOutput(ReportUsage(*root_, e));
  }
  // Run once the parse is done: a run may make a parser of its own (help
  // COMMAND), which takes this one apart. Whatever the command did, output
  // it could not write fails it.
  const std::function<int()> run = std::move(chosen_);
  return FinishOutput(run ? run() : kExitOK);
}

void LsFilterFlags::Add(CLI::App& cmd, LsFlags& f) {
  // The statuses a command's listing takes when --status is not given.
  const std::string& command = cmd.get_name();
  const std::string status_default = command == "ls"     ? "pinned, as the service lists by default"
                                     : command == "copy" ? "every status but failed"
                                                         : "every status";
  auto picks = [this](const auto& value) {
    given_.emplace_back([&value] { return !value.empty(); });
  };
  Shown(Repeatable(cmd.add_option("--cid", f.cids,
                                  "Pins of these CIDs (repeat or separate by commas; at most 10)"))
            ->delimiter(','),
        "CID[,CID]");
  picks(f.cids);
  Shown(cmd.add_option("--name", f.name, "Pins with this name"), "NAME");
  picks(f.name);
  Shown(cmd.add_option("--match", f.match,
                       "How --name compares: exact, iexact, partial or ipartial (i: either "
                       "letter case; default exact)")
            ->check(MatchChoice().Validator()),
        "HOW");
  Shown(Repeatable(cmd.add_option("--status", f.status,
                                  "Pins in these statuses: queued, pinning, pinned, failed "
                                  "(default: " +
                                      status_default + ")"))
            ->delimiter(',')
            ->check(StatusChoice().Validator()),
        "STATUS[,STATUS]");
  picks(f.status);
  Shown(cmd.add_option("--before", f.before, "Pins created before this RFC 3339 time"), "TIME");
  picks(f.before);
  Shown(cmd.add_option("--after", f.after, "Pins created after this RFC 3339 time"), "TIME");
  picks(f.after);
  Shown(
      Repeatable(cmd.add_option("--meta", f.meta, "Pins whose meta holds KEY=VALUE (repeatable)")),
      "KEY=VALUE");
  picks(f.meta);
}

bool LsFilterFlags::Given() const {
  return std::any_of(given_.begin(), given_.end(), [](const auto& given) { return given(); });
}

}  // namespace varnolt::cli
