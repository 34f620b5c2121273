// service: the named services of the config file (add, ls, rm, default),
// and the global --service flag that picks one.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/config.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/url.hpp"

namespace varnolt::cli {

namespace {

// The terminal's settings while the key is typed without echo, put back
// also when a signal ends the program halfway, or the shell would be left
// without echo.
termios savedTerminal;

// Raising the signal again with the default action makes the program end by that signal, so the
// parent process sees the true cause and not an ordinary exit.
void restoreTerminal(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The key typed on the terminal, not shown, after a prompt on standard
// error; else the first line of standard input, as a pipe or file gives it.
Result<std::string> readKeyFromInput(const std::string& name) {
  // A pipe or file gets no prompt and no change of settings. On a terminal this call also fills
  // savedTerminal, which has to happen before the handlers below are installed, since they write
  // it back.
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    return ReadKeyLine(STDIN_FILENO, "standard input");
  }
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  // The handlers go in before echo is turned off, so there is no moment at which a signal could
  // end the program with the terminal still silent.
  for (int sig : kSignals) ::signal(sig, restoreTerminal);
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // With ECHO off, ECHONL still shows the newline of the Enter key, so later output starts on a
  // line of its own below the prompt.
  quiet.c_lflag |= ECHONL;
  // Echo is off before the prompt shows, so that nothing typed after it
  // is echoed.
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::fprintf(stderr, "API key for %s (not shown): ", name.c_str());
  std::fflush(stderr);
  // The result is held, not returned at once, so that the terminal is put back after a failed read
  // as well.
  auto key = ReadKeyLine(STDIN_FILENO, "standard input");
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  // Only after the settings are back: in the other order, a signal between the two steps would end
  // the program without echo.
  for (int sig : kSignals) ::signal(sig, SIG_DFL);
  return key;
}

// The config file loaded, or absent once the error is on standard error.
struct Loaded {
  // Kept with the config so that save() writes to the same file that was read.
  std::filesystem::path path;
  ServiceConfig config;
};

std::optional<Loaded> load() {
  auto path = OrReport(ConfigPath());
  if (!path) return std::nullopt;
  auto config = OrReport(ServiceConfig::Load(*path));
  if (!config) return std::nullopt;
  return Loaded{std::move(*path), std::move(*config)};
}

// The exit status of a step that has no value: `status` once its error is
// on standard error.
int statusOf(const Result<void>& r, int status) {
  if (r) return kExitOK;
  Err(r.error().Text());
  return status;
}

// The change made to the config file as it is once locked (see Update).
int update(const std::function<Result<void>(ServiceConfig&)>& change) {
  auto path = OrReport(ConfigPath());
  if (!path) return kExitFailed;
  return statusOf(ServiceConfig::Update(*path, change), kExitFailed);
}

// Tries the key with one listing request (a page of one) and says what the
// service answered; the exit status (kExitKeyRefused for a refused key).
// `then` says what follows a failure ("nothing stored").
int check(const Global& g, const ServiceEntry& s, const std::string& what,
          std::string_view then = {}) {
  auto c = OrReport(ConnectWith(g, s.url, s.key));
  if (!c) return kExitUsage;
  auto n = c->Count(Background());
  if (!n) {
    std::string told =
        what + (FailedWith(n.error()) == kExitKeyRefused ? ": the service refused the key"
                                                         : ": the key could not be tried");
    if (!then.empty()) told.append(", ").append(then);
    return ReportFailure(told, n.error());
  }
  if (g.json) {
    std::string line;
    json::Writer w(line);
    w.BeginObject().Key("name").String(s.name).Key("url").String(RedactURL(s.url));
    w.Key("key_accepted").Bool(true).Key("pinned").Int(*n).EndObject();
    Out(line);
  } else {
    Out(Sprintf("%s: the service accepted the key; it lists %d pinned pin%s", s.name, *n,
                *n == 1 ? "" : "s"));
  }
  return kExitOK;
}

int runAdd(const Global& g, const std::string& name, const std::string& url,
           const std::string& key_file, bool try_key) {
  if (const int rc = statusOf(CheckServiceName(name), kExitUsage); rc != kExitOK) return rc;
  auto checked = CheckServiceURL(url);
  if (const int rc = statusOf(checked ? Result<void>() : Fail(checked.error()), kExitUsage);
      rc != kExitOK) {
    return rc;
  }
  // A file that cannot be used is reported before the key is asked for,
  // and the key is read before the file is locked: no one waits on a
  // person typing.
  auto l = load();
  if (!l) return kExitFailed;
  auto key = OrReport(key_file.empty() ? readKeyFromInput(name) : ReadKeyFile(key_file));
  if (!key) return kExitUsage;
  const ServiceEntry entry{name, *checked, std::move(*key)};
  if (const int rc = statusOf(l->config.Add(entry), kExitUsage); rc != kExitOK) return rc;
  // A key the service refuses is not worth keeping.
  if (try_key) {
    if (const int rc = check(g, entry, "service add " + name, "nothing stored"); rc != kExitOK) {
      return rc;
    }
  }
  return update([&](ServiceConfig& c) { return c.Add(entry); });
}

int runCheck(const Global& g, const std::string& name) {
  auto s = OrReport(LookupService(name));
  if (!s) return kExitUsage;
  return check(g, *s, "service check " + name);
}

int runCurrent(const Global& g) {
  auto c = OrReport(ChooseService(g));
  if (!c) return kExitUsage;
  if (g.json) {
    std::string line;
    json::Writer w(line);
    w.BeginObject().Key("url").String(MaskedURL(c->url)).Key("url_from").String(c->url_from);
    w.Key("service");
    if (c->service.empty()) {
      w.Null();
    } else {
      w.String(c->service);
    }
    w.Key("key_from").String(c->key_from).EndObject();
    Out(line);
    return kExitOK;
  }
  const Table table({{"", 4}, {"", 0}});
  table.Row({"url", MaskedURL(c->url)});
  table.Row({"from", c->URLSource()});
  table.Row({"key", c->KeySource()});
  return kExitOK;
}

int runLs(const Global& g, bool quiet) {
  auto l = load();
  if (!l) return kExitFailed;
  const auto& services = l->config.Services();
  if (quiet) {
    for (const auto& s : services) Out(s.name);
    return kExitOK;
  }
  if (g.json) {
    for (const auto& s : services) {
      std::string line;
      json::Writer w(line);
      w.BeginObject()
          .Key("name")
          .String(s.name)
          .Key("url")
          .String(RedactURL(s.url))
          .Key("default")
          .Bool(s.name == l->config.Default())
          .EndObject();
      Out(line);
    }
    return kExitOK;
  }
  std::size_t name_width = 4, url_width = 3;
  for (const auto& s : services) {
    name_width = std::max(name_width, s.name.size());
    url_width = std::max(url_width, RedactURL(s.url).size());
  }
  const Table table({{"NAME", name_width}, {"URL", url_width}, {"DEFAULT", 0}});
  if (!g.no_headers) table.Header();
  for (const auto& s : services) {
    table.Row({s.name, RedactURL(s.url), s.name == l->config.Default() ? "*" : ""});
  }
  return kExitOK;
}

int runRm(const std::string& name) {
  return update([&](ServiceConfig& c) -> Result<void> {
    if (!c.Remove(name)) return Fail(Errorf("no service %q; see \"varnolt service ls\"", name));
    return {};
  });
}

int runDefault(const std::string& name) {
  return update([&](ServiceConfig& c) { return c.SetDefault(name); });
}

// The subcommands of `service`.
void addServiceSubcommands(Commands& r, CLI::App& svc) {
  struct addArgs {
    std::string name, url, key_file;
    bool check = false;
  };
  r.Add<addArgs>(
      CommandHelp(
          "add",
          "Store a service, or replace the URL and key of one (the first becomes the default)")
          .Examples(R"(Examples:
  varnolt service add prod https://pinning.example   asks for the key
  varnolt service add local http://127.0.0.1:5000 --key-file local.key --check)"),
      [](CLI::App& cmd, addArgs& a) {
        cmd.add_option("name", a.name, "The service's name: letters, digits, - _ .")
            ->required()
            ->option_text("NAME");
        cmd.add_option("url", a.url, "Its base URL")->required()->option_text("URL");
        cmd.add_option("--key-file", a.key_file,
                       "Read the API key from the first line of this file (default: standard "
                       "input, not echoed on a terminal)")
            ->option_text("FILE");
        cmd.add_flag("--check", a.check,
                     "Try the key with one listing request first; store nothing if it fails");
      },
      [](const Global& g, addArgs& a) { return runAdd(g, a.name, a.url, a.key_file, a.check); },
      &svc);

  r.Add<bool>(
      CommandHelp("ls", "List the stored services (password in URLs masked)").Examples(R"(Examples:
  varnolt service ls
  varnolt service ls -q                          the names, one a line
  varnolt --json service ls | jq -r 'select(.default).name')"),
      [](CLI::App& cmd, bool& quiet) {
        cmd.add_flag("-q,--quiet", quiet, "Only the names, one a line");
      },
      [](const Global& g, bool& quiet) { return runLs(g, quiet); }, &svc);

  // A stored service's name, the one argument of the rest.
  auto named = [](CLI::App& cmd, std::string& name) {
    cmd.add_option("name", name, "The service's name")->required()->option_text("NAME");
  };
  r.Add<std::string>(
      CommandHelp("rm", "Remove a stored service").Examples(R"(Examples:
  varnolt service rm prod)"),
      named, [](const Global&, std::string& name) { return runRm(name); }, &svc);
  r.Add<std::string>(
      CommandHelp("default", "Make a stored service the default").Examples(R"(Examples:
  varnolt service default local
  varnolt ls                                     now at local)"),
      named, [](const Global&, std::string& name) { return runDefault(name); }, &svc);
  r.Add<std::string>(
      CommandHelp("check",
                  "Try a stored service's key with one listing request and say what it answered")
          .Examples(R"(Examples:
  varnolt service check prod                     exit 4 when the key is refused)"),
      named, [](const Global& g, std::string& name) { return runCheck(g, name); }, &svc);
  r.Add(
      CommandHelp("current",
                  "Say which service a command would use, and where its URL and key come from "
                  "(the key itself never)")
          .Examples(R"(Examples:
  varnolt service current
  varnolt --service prod service current
  PS_URL=https://pins.example PS_KEY=... varnolt service current)"),
      [](const Global& g) { return runCurrent(g); }, &svc);
}

}  // namespace

void AddServiceCommands(Commands& r) {
  if (r.Flagged()) {
    r.Root()
        .add_option("--service", r.Globals().service,
                    "Use this stored service, its URL with its key (beats VARNOLT_SERVICE, "
                    "PS_URL and PS_KEY; --url and --key-file beat it)")
        ->option_text("NAME");
  }

  struct none {};
  CLI::App* svc = r.Add<none>(
      CommandHelp("service",
                  "Store services by name (URL and API key) in the config file; pick one with "
                  "--service NAME")
          .Examples(R"(Examples:
  varnolt service add prod https://pinning.example --check
  varnolt service ls
  varnolt --service prod ls
  varnolt service current                       which service, which key)")
          .More(R"(
The config file: ${XDG_CONFIG_HOME:-$HOME/.config}/varnolt/config.toml,
private to you (mode 0600, in a directory of mode 0700); one that others
can read, or whose directory they can change, is refused. Keys are
never shown.

Which service a command uses: a flag beats the environment, which beats
the config file. The URL: --url, then the service of --service, of
VARNOLT_SERVICE, then PS_URL, then the default service. The key:
--key-file, else the one given with the URL (a stored service's own key,
PS_KEY with PS_URL). A key goes only to the URL it was given for: a mix
(--url with --service, PS_KEY without PS_URL beside a stored service) is
refused, naming both. "varnolt service current" says what a command
would use.)"),
      [&r](CLI::App& svc, none&) { addServiceSubcommands(r, svc); }, nullptr);
  svc->require_subcommand(1);
}

}  // namespace varnolt::cli
