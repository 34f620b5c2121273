#include "cmd/varnolt/cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/completion.hpp"
#include "cmd/varnolt/cli/config.hpp"
#include "cmd/varnolt/cli/doctor.hpp"
#include "cmd/varnolt/cli/transfer.hpp"
#include "cmd/varnolt/cli/usage.hpp"
#include "varnolt/base/format.hpp"

namespace {

using varnolt::cli::Number;

// The longest time a flag takes: more than thirty years, and short enough
// that it never overflows a clock.
constexpr double kMaxSeconds = 1e9;

// A repeatable flag that takes one value each time, so that the words
// after it stay arguments ("add --meta a=1 CID").
CLI::Option* once(CLI::Option* opt) {
  return opt->expected(1)->allow_extra_args(false)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
}

// The option's placeholder in the help ("--timeout SECONDS") instead of the
// parser's type and check tags; the description says the default.
CLI::Option* shown(CLI::Option* opt, std::string placeholder) {
  return opt->option_text(std::move(placeholder));
}

// The statuses a command's listing takes when --status is not given.
std::string statusDefault(const std::string& command) {
  if (command == "ls") return "pinned, as the service lists by default";
  if (command == "copy") return "every status but failed";
  return "every status";
}

void addLsFilters(CLI::App* cmd, varnolt::cli::LsFlags& f) {
  shown(once(cmd->add_option("--cid", f.cids,
                             "Pins of these CIDs (repeat or separate by commas; at most 10)"))
            ->delimiter(','),
        "CID[,CID]");
  shown(cmd->add_option("--name", f.name, "Pins with this name"), "NAME");
  shown(cmd->add_option("--match", f.match,
                        "How --name compares: exact, iexact, partial or ipartial (i: either "
                        "letter case; default exact)")
            ->check(varnolt::cli::MatchChoice().Validator()),
        "HOW");
  shown(once(cmd->add_option("--status", f.status,
                             "Pins in these statuses: queued, pinning, pinned, failed (default: " +
                                 statusDefault(cmd->get_name()) + ")"))
            ->delimiter(',')
            ->check(varnolt::cli::StatusChoice().Validator()),
        "STATUS[,STATUS]");
  shown(cmd->add_option("--before", f.before, "Pins created before this RFC 3339 time"), "TIME");
  shown(cmd->add_option("--after", f.after, "Pins created after this RFC 3339 time"), "TIME");
  shown(once(cmd->add_option("--meta", f.meta, "Pins whose meta holds KEY=VALUE (repeatable)")),
        "KEY=VALUE");
}

void addPinOptions(CLI::App* cmd, varnolt::cli::AddFlags& f) {
  shown(cmd->add_option("--name", f.name, "The pin's name (at most 255 bytes)"), "NAME");
  shown(once(cmd->add_option("--origin", f.origins,
                             "A multiaddress that holds the content (repeatable)")),
        "MULTIADDR");
  shown(once(cmd->add_option("--meta", f.meta, "KEY=VALUE stored with the pin (repeatable)")),
        "KEY=VALUE");
  cmd->add_flag("--wait", f.wait, "Wait until the pin ends pinned or failed");
  shown(cmd->add_option("--timeout", f.timeout,
                        "With --wait: seconds the whole command may take, the request that "
                        "makes the pin included (default 300)")
            ->check(Number(false, 0, true, kMaxSeconds)),
        "SECONDS");
}

// The program's parser, which can put the help flag back in its place.
class Root final : public CLI::App {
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

}  // namespace

int RunCli(int argc, char** argv) {
  using namespace varnolt::cli;
  // Not destroyed when the command is done: the process ends right after,
  // and taking the tree apart was a good part of its way out. Held until
  // the next call (tests run several), so that nothing is lost.
  static Root* last = nullptr;
  delete std::exchange(
      last,
      new Root("varnolt: pin content at a remote pinning service; check CIDs and multiaddresses",
               "varnolt"));
  Root& app = *last;
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", "varnolt " VARNOLT_VERSION,
                       "Print the name and version, and exit");

  Global g;
  // Errors take their JSON form from the start, usage errors included.
  SetJsonErrors(std::any_of(argv + 1, argv + argc,
                            [](const char* arg) { return std::string_view(arg) == "--json"; }));
  // The global flags matter only to arguments that hold a flag, and to the
  // help and completion scripts, which are reached by one ("--help") or by
  // name; a command given none ("cid X", "status ID") is parsed without
  // them, and what it does is what their defaults say.
  const bool flagged = std::any_of(argv + 1, argv + argc, [](const char* arg) {
    return arg[0] == '-' || std::string_view(arg) == "completion";
  });
  if (flagged) {
    app.add_flag("--json", g.json, "One JSON object a line instead of a table");
    app.add_flag("-q,--quiet", g.quiet, "Only the request ids of the pins shown, one a line");
    app.add_flag("--no-headers", g.no_headers, "Tables without their header line");
    shown(app.add_flag("--debug", g.debug,
                       "Trace each HTTP exchange on standard error, the key masked (also "
                       "VARNOLT_DEBUG=1); --debug=body adds the bodies"),
          "[=body]");
    shown(app.add_option("--url", g.url,
                         "The service's base URL (default: PS_URL, or a stored service's)"),
          "URL");
    shown(app.add_option(
              "--key-file", g.key_file,
              "Read the API key from the first line of this file (default: PS_KEY with PS_URL, a "
              "stored service's key with its URL)"),
          "FILE");
    shown(app.add_option("--request-timeout", g.request_timeout,
                         "Seconds each HTTP request may take in all (default: no limit)")
              ->check(Number(false, 0, false, kMaxSeconds)),
          "SECONDS");
    shown(app.add_option("--stall-timeout", g.stall_timeout,
                         "Seconds a request may receive nothing, or once its reply started "
                         "less than 1024 bytes/s, before it fails (default 30; 0 for no limit)")
              ->check(Number(false, 0, false, kMaxSeconds)),
          "SECONDS");
    shown(app.add_option("--connect-timeout", g.connect_timeout,
                         "Seconds making a connection may take, TLS included (default 10)")
              ->check(Number(false, 0, true, kMaxSeconds)),
          "SECONDS");
    shown(app.add_option("--max-body-size", g.max_body_size,
                         "The largest reply body taken; a longer one fails the request (default "
                         "67108864, 64 MiB; 0 for no limit; a reply to a bulk add or removal "
                         "takes at most 1 MiB)")
              ->check(Number(true, 0, false, 1e15)),
          "BYTES");
    shown(app.add_option("--retries", g.retries,
                         "Retries of listing, status and delete requests after connection "
                         "failures, 429 and 5xx (0 to 20; default 3)")
              ->check(Number(true, 0, false, 20)),
          "N");
    shown(
        app.add_option("--cacert", g.ca_file, "Trust the certificate authorities of this PEM file")
            ->check(CLI::ExistingFile),
        "FILE");
  }

  int status = kExitOK;

  // A subcommand's flags and arguments are added only once the arguments
  // reach it (its pre-parse step), or when the completion scripts need the
  // whole tree: building every subcommand's parser was most of what a
  // one-shot command did itself before its request.
  std::vector<std::function<void()>> fills;
  app.withoutHelp();
  const BuildLater later = [&fills, &app](CLI::App* cmd, std::function<void()> fill) {
    auto once = std::make_shared<std::function<void()>>([cmd, &app, fill = std::move(fill)] {
      // First, as a subcommand made with it would have it.
      cmd->set_help_flag(app.helpName(), app.helpText());
      fill();
    });
    auto run = [once] {
      if (*once) std::exchange(*once, nullptr)();
    };
    cmd->preparse_callback([run](std::size_t) { run(); });
    fills.emplace_back(run);
  };

  LsFlags ls_flags;
  auto* ls = app.add_subcommand("ls", "List pin requests, streaming them as they arrive");
  later(ls, [&] {
    addLsFilters(ls, ls_flags);
    shown(ls->add_option("--limit", ls_flags.limit, "Show at most this many pins (default: all)")
              ->check(Number(true, 1, false, 1e12)),
          "N");
    shown(ls->add_option("--page-size", ls_flags.page_size,
                         "Pins asked of the service a request (1 to 1000; default 1000, or "
                         "--limit when smaller)")
              ->check(Number(true, 1, false, 1000)),
          "N");
    shown(ls->add_option("--max", ls_flags.limit,
                         "The same as --limit (its older name, kept for scripts)")
              ->check(Number(true, 1, false, 1e12)),
          "N");
  });
  ls->callback([&] { status = RunLs(g, ls_flags); });

  AddFlags add_flags;
  std::vector<std::string> add_cids;
  auto* add = app.add_subcommand("add", "Ask the service to pin a CID, or every CID of a file");
  later(add, [&] {
    shown(
        add->add_option("CID", add_cids, "The CID to pin (or several, each with the same options)"),
        "CID...");
    addPinOptions(add, add_flags);
    shown(add->add_option("--from", add_flags.from,
                          "Pin every CID of FILE (- for standard input): one a line, optionally "
                          "a blank and the pin's name; lines starting with # are comments"),
          "FILE");
    shown(add->add_option("--concurrency", add_flags.concurrency,
                          "Requests at once for --from (1 to 256; default 8)")
              ->check(Number(true, 1, false, 256)),
          "N");
  });
  add->callback([&] {
    if (add_flags.from.empty() == add_cids.empty()) {
      Err("add: give one CID or --from FILE");
      status = kExitUsage;
    } else if (!add_flags.from.empty()) {
      status = RunAddFrom(g, add_flags);
    } else {
      status = RunAdd(g, add_cids, add_flags);
    }
  });

  std::vector<std::string> status_ids;
  auto* st = app.add_subcommand("status", "Show pin requests by request id");
  later(st, [&] {
    shown(st->add_option("ID", status_ids,
                         "Request ids (- reads them from standard input, one a line)")
              ->required(),
          "ID...");
  });
  st->callback([&] { status = RunStatus(g, status_ids); });

  std::vector<std::string> wait_ids;
  double wait_timeout = 300;
  auto* wait = app.add_subcommand("wait", "Wait until pin requests end pinned or failed");
  later(wait, [&] {
    shown(wait->add_option("ID", wait_ids,
                           "Request ids (- reads them from standard input, one a line)")
              ->required(),
          "ID...");
    shown(wait->add_option("--timeout", wait_timeout,
                           "Seconds the command may take at most, every request included "
                           "(default 300)")
              ->check(Number(false, 0, true, kMaxSeconds)),
          "SECONDS");
  });
  wait->callback([&] { status = RunWait(g, wait_ids, wait_timeout); });

  std::vector<std::string> rm_ids;
  LsFlags rm_flags;
  RmFlags rm_more;
  auto* rm = app.add_subcommand("rm", "Remove pin requests by id, or every one a filter matches");
  later(rm, [&] {
    shown(
        rm->add_option("ID", rm_ids, "Request ids (- reads them from standard input, one a line)"),
        "ID...");
    addLsFilters(rm, rm_flags);
    rm->add_flag("--force", rm_more.force,
                 "Remove every match when the filters match more than one");
    rm->add_flag("--dry-run", rm_more.dry_run,
                 "List what would be removed (every match of the filters), remove nothing");
  });
  rm->callback([&] {
    const bool has_filter = !rm_flags.cids.empty() || !rm_flags.name.empty() ||
                            !rm_flags.status.empty() || !rm_flags.before.empty() ||
                            !rm_flags.after.empty() || !rm_flags.meta.empty();
    status = RunRm(g, rm_ids, rm_flags, has_filter, rm_more);
  });

  std::string replace_id;
  std::string replace_cid;
  AddFlags replace_flags;
  auto* replace = app.add_subcommand("replace", "Replace a pin request by one for another CID");
  later(replace, [&] {
    shown(replace->add_option("ID", replace_id, "The request id to replace")->required(), "ID");
    shown(replace->add_option("CID", replace_cid, "The CID to pin instead")->required(), "CID");
    addPinOptions(replace, replace_flags);
  });
  replace->callback([&] { status = RunReplace(g, replace_id, replace_cid, replace_flags); });

  auto* stat = app.add_subcommand("stat", "Count the service's pin requests in each status");
  later(stat, [] {});
  stat->callback([&] { status = RunStat(g); });

  varnolt::cli::TransferFlags transfer_flags;
  varnolt::cli::AddTransferCommands(app, g, status, transfer_flags, &addLsFilters, later);

  std::vector<std::string> cid_texts;
  auto* cidc = app.add_subcommand("cid", "Check content identifiers and show their parts");
  later(cidc, [&] { shown(cidc->add_option("CID", cid_texts, "CIDs")->required(), "CID..."); });
  cidc->callback([&] { status = RunCid(g, cid_texts); });

  std::vector<std::string> maddr_texts;
  bool maddr_hex = false;
  auto* maddr = app.add_subcommand("maddr", "Check multiaddresses and show their components");
  later(maddr, [&] {
    shown(maddr->add_option("MULTIADDR", maddr_texts, "Multiaddresses (text, or bytes with --hex)")
              ->required(),
          "MULTIADDR...");
    maddr->add_flag("--hex", maddr_hex, "The arguments are the binary form in hexadecimal");
  });
  maddr->callback([&] { status = RunMaddr(g, maddr_texts, maddr_hex); });

  DoctorFlags doctor_flags;
  AddDoctorCommand(app, g, status, doctor_flags, later);

  AddServiceCommands(app, g, status, later, flagged);

  // help [COMMAND...]: the command's --help, answered once the parse is
  // done by a parse of its own.
  std::vector<std::string> help_words;
  bool help_asked = false;
  auto* help = app.add_subcommand("help", "Show the help of varnolt or of a subcommand");
  later(help, [&] {
    shown(help->add_option("COMMAND", help_words,
                           "The subcommand (and its subcommand: help service add)"),
          "COMMAND...");
  });
  help->callback([&] { help_asked = true; });
  // Made with the program's help flag, which it copies.
  app.helpBack();
  // Last, so that the scripts know every subcommand.
  AddCompletion(app, status);
  // The scripts describe every subcommand's flags.
  app.get_subcommand("completion")->preparse_callback([&fills](std::size_t) {
    for (const auto& fill : fills) fill();
  });

  SetUpHelp(app);
  ResetOutput();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return FinishOutput(ReportUsage(app, e));
  }
  if (help_asked) {
    // A parser of its own: this one is taken apart by it.
    std::vector<std::string> words = {argv[0]};
    words.insert(words.end(), help_words.begin(), help_words.end());
    words.emplace_back("--help");
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    return RunCli(static_cast<int>(args.size()), args.data());
  }
  // Whatever the command did, output it could not write fails it.
  return FinishOutput(status);
}
