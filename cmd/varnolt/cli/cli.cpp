/*
 * Builds the command line and runs it: one Commands object holds the parser and the global values,
 * the groups register their subcommands on it, and Run parses the arguments and calls the handler
 * they chose. Registering a subcommand only records how to build its flags, which wait until they
 * are needed. The global flags write into the Global that handlers later receive, so they must be
 * in place before Run.
 */
#include "cmd/varnolt/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/usage.hpp"

namespace {

using namespace varnolt::cli;

// The flags that go before or after any subcommand.
void addGlobalFlags(Commands& r) {
  // "cid X" stops here and "ls --json" goes on, so a default has to live in Global, not in an
  // option below.
  if (!r.Flagged()) return;
  CLI::App& app = r.Root();
  // The options keep references into this object, so r must outlive the parse.
  Global& g = r.Globals();
  app.add_flag("--json", g.json, "One JSON object a line instead of a table");
  app.add_flag("-q,--quiet", g.quiet, "Only the request ids of the pins shown, one a line");
  app.add_flag("--no-headers", g.no_headers, "Tables without their header line");
  // As a flag it takes a value only after "=": in "--debug body", the second word stays an
  // argument.
  Shown(app.add_flag("--debug", g.debug,
                     "Trace each HTTP exchange on standard error, the key masked (also "
                     "VARNOLT_DEBUG=1); --debug=body adds the bodies"),
        "[=body]");
  Shown(app.add_option("--url", g.url,
                       "The service's base URL (default: PS_URL, or a stored service's)"),
        "URL");
  Shown(app.add_option(
            "--key-file", g.key_file,
            "Read the API key from the first line of this file (default: PS_KEY with PS_URL, a "
            "stored service's key with its URL)"),
        "FILE");
  Shown(app.add_option("--request-timeout", g.request_timeout,
                       "Seconds each HTTP request may take in all (default: no limit)")
            ->check(Number(false, 0, false, kMaxSeconds)),
        "SECONDS");
  Shown(app.add_option("--stall-timeout", g.stall_timeout,
                       "Seconds a request may receive nothing, or once its reply started "
                       "less than 1024 bytes/s, before it fails (default 30; 0 for no limit)")
            ->check(Number(false, 0, false, kMaxSeconds)),
        "SECONDS");
  Shown(app.add_option("--connect-timeout", g.connect_timeout,
                       "Seconds making a connection may take, TLS included (default 10)")
            ->check(Number(false, 0, true, kMaxSeconds)),
        "SECONDS");
  // The bound, 1e15, is below 2^53 (about 9.007e15), so it is exact as a double.
  Shown(app.add_option("--max-body-size", g.max_body_size,
                       "The largest reply body taken; a longer one fails the request (default "
                       "67108864, 64 MiB; 0 for no limit; a reply to a bulk add or removal "
                       "takes at most 1 MiB)")
            ->check(Number(true, 0, false, 1e15)),
        "BYTES");
  Shown(app.add_option("--retries", g.retries,
                       "Retries of listing, status and delete requests after connection "
                       "failures, 429 and 5xx (0 to 20; default 3)")
            ->check(Number(true, 0, false, 20)),
        "N");
  // The path is checked while parsing, so a missing file is a usage error before any command runs.
  Shown(app.add_option("--cacert", g.ca_file, "Trust the certificate authorities of this PEM file")
            ->check(CLI::ExistingFile),
        "FILE");
}

}  // namespace

// argc must be at least 1: the arguments are scanned from argv + 1 to argv + argc.
int RunCli(int argc, char** argv) {
  Commands r(argc, argv,
             "varnolt: pin content at a remote pinning service; check CIDs and multiaddresses",
             "varnolt " VARNOLT_VERSION);
  addGlobalFlags(r);
  // The subcommands in the order the help lists them.
  AddPinCommands(r);
  AddTransferCommands(r);
  AddInspectCommands(r);
  AddDoctorCommand(r);
  AddServiceCommands(r);
  AddHelpCommand(r);
  // Last, so that the scripts know every subcommand.
  AddCompletion(r);
  return r.Run();
}
