#include "cmd/varnolt/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/format.hpp"

namespace {

constexpr const char* kFooter = R"(
The service: --url or PS_URL. The API key: PS_KEY, or --key-file (a flag's
value would show in the process list). The key is never printed or logged.

Output: a table; --json writes one JSON object a line (pin requests in the
API's wire form) for scripts. Errors go to standard error.

Exit status:
  0  success
  1  an operation failed, an input did not check, a pin ended "failed",
     or some lines of a bulk add failed
  2  bad usage: unknown flag, bad flag value, no service URL or key
  3  wait: the time ran out before every pin ended)";

void addLsFilters(CLI::App* cmd, varnolt::cli::LsFlags& f) {
  cmd->add_option("--cid", f.cids, "Pins of these CIDs (repeat or separate by commas; at most 10)")
      ->delimiter(',');
  cmd->add_option("--name", f.name, "Pins with this name");
  cmd->add_option("--match", f.match, "How --name compares")
      ->check(CLI::IsMember({"exact", "iexact", "partial", "ipartial"}));
  cmd->add_option("--status", f.status,
                  "Pins in these statuses: queued, pinning, pinned, failed (default: pinned for "
                  "ls, all for rm)")
      ->delimiter(',');
  cmd->add_option("--before", f.before, "Pins created before this RFC 3339 time");
  cmd->add_option("--after", f.after, "Pins created after this RFC 3339 time");
  cmd->add_option("--meta", f.meta, "Pins whose meta holds KEY=VALUE (repeatable)");
}

void addPinOptions(CLI::App* cmd, varnolt::cli::AddFlags& f) {
  cmd->add_option("--name", f.name, "The pin's name (at most 255 bytes)");
  cmd->add_option("--origin", f.origins, "A multiaddress that holds the content (repeatable)");
  cmd->add_option("--meta", f.meta, "KEY=VALUE stored with the pin (repeatable)");
  cmd->add_flag("--wait", f.wait, "Wait until the pin ends pinned or failed");
  cmd->add_option("--timeout", f.timeout, "Seconds --wait waits at most")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
}

}  // namespace

int RunCli(int argc, char** argv) {
  using namespace varnolt::cli;
  CLI::App app{"varnolt: pin content at a remote pinning service; check CIDs and multiaddresses"};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();

  Global g;
  app.add_flag("--json", g.json, "One JSON object a line instead of a table");
  app.add_option("--url", g.url, "The service's base URL (default: PS_URL)");
  app.add_option("--key-file", g.key_file, "Read the API key from this file (default: PS_KEY)");
  app.add_option("--request-timeout", g.request_timeout,
                 "Seconds each HTTP request may take (default: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--retries", g.retries,
                 "Retries of listing, status and delete requests after connection failures, "
                 "429 and 5xx")
      ->capture_default_str()
      ->check(CLI::Range(0, 20));
  app.add_option("--cacert", g.ca_file, "Trust the certificate authorities of this PEM file")
      ->check(CLI::ExistingFile);

  int status = kExitOK;

  LsFlags ls_flags;
  auto* ls = app.add_subcommand("ls", "List pin requests, streaming them as they arrive");
  addLsFilters(ls, ls_flags);
  ls->add_option("--limit", ls_flags.limit, "Pins per page asked of the service (1 to 1000)")
      ->check(CLI::Range(1, 1000));
  ls->add_option("--max", ls_flags.max, "Stop after this many pins")->check(CLI::PositiveNumber);
  ls->callback([&] { status = RunLs(g, ls_flags); });

  AddFlags add_flags;
  std::vector<std::string> add_cids;
  auto* add = app.add_subcommand("add", "Ask the service to pin a CID, or every CID of a file");
  add->add_option("cid", add_cids, "The CID to pin (or several, each with the same options)");
  addPinOptions(add, add_flags);
  add->add_option("--from", add_flags.from,
                  "Pin every CID of FILE (- for standard input): one a line, optionally a "
                  "blank and the pin's name");
  add->add_option("--concurrency", add_flags.concurrency, "Requests at once for --from")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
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
  st->add_option("id", status_ids, "Request ids")->required();
  st->callback([&] { status = RunStatus(g, status_ids); });

  std::vector<std::string> wait_ids;
  double wait_timeout = 300;
  auto* wait = app.add_subcommand("wait", "Wait until pin requests end pinned or failed");
  wait->add_option("id", wait_ids, "Request ids")->required();
  wait->add_option("--timeout", wait_timeout, "Seconds to wait at most")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  wait->callback([&] { status = RunWait(g, wait_ids, wait_timeout); });

  std::vector<std::string> rm_ids;
  LsFlags rm_flags;
  bool rm_force = false;
  auto* rm = app.add_subcommand("rm", "Remove pin requests by id, or every one a filter matches");
  rm->add_option("id", rm_ids, "Request ids");
  addLsFilters(rm, rm_flags);
  rm->add_flag("--force", rm_force, "Remove every match when the filters match more than one");
  rm->callback([&] {
    const bool has_filter = !rm_flags.cids.empty() || !rm_flags.name.empty() ||
                            !rm_flags.status.empty() || !rm_flags.before.empty() ||
                            !rm_flags.after.empty() || !rm_flags.meta.empty();
    status = RunRm(g, rm_ids, rm_flags, has_filter, rm_force);
  });

  std::string replace_id;
  std::string replace_cid;
  AddFlags replace_flags;
  auto* replace = app.add_subcommand("replace", "Replace a pin request by one for another CID");
  replace->add_option("id", replace_id, "The request id to replace")->required();
  replace->add_option("cid", replace_cid, "The CID to pin instead")->required();
  addPinOptions(replace, replace_flags);
  replace->callback([&] { status = RunReplace(g, replace_id, replace_cid, replace_flags); });

  auto* stat = app.add_subcommand("stat", "Count the service's pin requests in each status");
  stat->callback([&] { status = RunStat(g); });

  std::vector<std::string> cid_texts;
  auto* cidc = app.add_subcommand("cid", "Check content identifiers and show their parts");
  cidc->add_option("text", cid_texts, "CIDs")->required();
  cidc->callback([&] { status = RunCid(g, cid_texts); });

  std::vector<std::string> maddr_texts;
  bool maddr_hex = false;
  auto* maddr = app.add_subcommand("maddr", "Check multiaddresses and show their components");
  maddr->add_option("text", maddr_texts, "Multiaddresses (text, or bytes with --hex)")->required();
  maddr->add_flag("--hex", maddr_hex, "The arguments are the binary form in hexadecimal");
  maddr->callback([&] { status = RunMaddr(g, maddr_texts, maddr_hex); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 words a misspelt subcommand as a missing one.
    if (const auto rest = app.remaining(); app.get_subcommands().empty() && !rest.empty()) {
      Err(varnolt::Sprintf("unknown subcommand %q; see varnolt --help", rest.front()));
      return kExitUsage;
    }
    const int rc = app.exit(e);
    return rc == 0 ? kExitOK : kExitUsage;
  }
  std::fflush(stdout);
  return status;
}
