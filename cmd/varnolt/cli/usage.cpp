#include "cmd/varnolt/cli/usage.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"

namespace varnolt::cli {

namespace {

// Edits that turn one word into the other: a letter put in, left out or
// changed, or two neighbours swapped ("--nmae" is one from "--name").
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> subcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// The long flags of the subcommand and of every command above it, as
// they may be given to it.
std::vector<std::string> flagNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* opt : app->get_options()) {
      for (const auto& name : opt->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

// The subcommand the arguments went furthest into.
const CLI::App* deepest(const CLI::App& app) {
  const CLI::App* at = &app;
  for (;;) {
    const auto parsed = at->get_subcommands();
    if (parsed.empty()) return at;
    at = parsed.front();
  }
}

// "unknown flag "--nmae": did you mean --name? (see varnolt ls --help)"
std::string unknown(std::string_view what, std::string_view word,
                    const std::vector<std::string>& candidates, std::string_view where) {
  // "--nmae=x" is the flag "--nmae" with a value.
  const std::string near = Nearest(word.substr(0, word.find('=')), candidates);
  if (near.empty()) return Sprintf("unknown %s %q (see %s --help)", what, word, where);
  return Sprintf("unknown %s %q: did you mean %s? (see %s --help)", what, word, near, where);
}

// --- help ---------------------------------------------------------------------

constexpr const char* kNoArguments =
    R"(With no arguments varnolt runs a demonstration against PS_URL with the
key PS_KEY: it lists the pins, pins one CID under the name "p2p", polls
until it is pinned, removes it, and lists again.
)";

constexpr const char* kService = R"(
The service: --url or PS_URL, with its scheme (https://pins.example/api;
no query or fragment, a trailing / dropped). The API key: PS_KEY, or
--key-file (a flag's value would show in the process list). Or a service
stored by name, URL and key, picked with --service or VARNOLT_SERVICE: see
varnolt service --help. A flag beats the environment, which beats the
config file; a named service beats PS_URL and PS_KEY; a key goes only to
the URL it was given for, and a mix is refused. varnolt service current
says which service and which key a command would use. The key is never
printed or logged, and a password in the URL is masked in every message.

Output: a table (-q: request ids only; --no-headers: no header line);
--json writes one JSON object a line (pin requests in the API's wire form)
for scripts, and each error as an object on standard error: "input" (the
CID or id it is about), "error", and the service's "http_status",
"reason" and "details" (null where there is none); otherwise errors go to
standard error as text. Control characters from the service are shown
escaped ("\x1b") in tables and messages. --debug traces each HTTP exchange
on standard error (VARNOLT_DEBUG=1 alike), after a line on the service and
key chosen; --debug=body adds the bodies.
)";

constexpr const char* kExitStatus = R"(
Exit status:
  0  success
  1  an operation failed, an input did not check (cid, maddr, a line of a
     bulk add or an import), a pin ended "failed",
     some lines of a bulk add failed, or the output could not be written
  2  bad usage: unknown flag, bad flag value, an input that is no CID or
     status, no service URL or key, a key beside a URL it was not given
     for, a key file that cannot be read
  3  wait: the time ran out before every pin ended (also add --wait and
     replace --wait, whose --timeout covers the add itself)
  4  the service refused the key (401 or 403)
130  a bulk command (add --from, import, copy, export, rm by filter)
     stopped by Ctrl-C)";

constexpr const char* kOfflineExitStatus = R"(
Needs no service.

Exit status:
  0  every input checked
  1  an input did not check, or the output could not be written
  2  bad usage)";

// The footer of a subcommand's help: its own words (its examples first),
// the global flags (which go before or after the subcommand), what the
// service flags mean and the exit statuses; the offline ones get neither
// service text nor service flags.
class helpFormatter final : public CLI::Formatter {
 public:
  explicit helpFormatter(std::function<bool(const CLI::App*)> offline)
      : offline_(std::move(offline)) {}

  // A positional's name is its placeholder ("CID"): nothing after it but
  // "..." when it takes several.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->get_positional()) return CLI::Formatter::make_option_opts(opt);
    return opt->get_items_expected_max() > 1 ? " ..." : "";
  }

  std::string make_footer(const CLI::App* app) const override {
    if (app->get_parent() == nullptr) {
      return std::string(kNoArguments) + kService + kExitStatus + "\n";
    }
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    std::string out;
    if (!app->get_footer().empty()) out += app->get_footer() + "\n";
    const bool local = offline_(app);
    std::vector<const CLI::Option*> global;
    for (const CLI::Option* opt : root->get_options()) {
      if (opt->get_lnames().empty()) continue;
      if (const std::string& name = opt->get_lnames().front();
          name == "help" || name == "version") {
        continue;
      }
      if (local && opt->get_lnames().front() != "json") continue;
      global.push_back(opt);
    }
    out += make_group("Global flags (before or after the subcommand)", false, global);
    out += local ? kOfflineExitStatus : std::string(kService) + kExitStatus;
    return out + "\n";
  }

 private:
  std::function<bool(const CLI::App*)> offline_;
};

// A number's text as people write it: no exponent, no trailing zeros.
std::string plain(double v) {
  std::string s = Sprintf("%.6f", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

Choice::Choice(std::string what, std::vector<std::string> words)
    : what_(std::move(what)), words_(std::move(words)) {}

std::string Choice::Check(std::string_view value) const {
  if (std::find(words_.begin(), words_.end(), value) != words_.end()) return {};
  std::string list;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    list += i == 0 ? "" : i + 1 == words_.size() ? " or " : ", ";
    list += words_[i];
  }
  const std::string near = Nearest(ascii::ToLower(value), words_);
  if (near.empty()) return Sprintf("%q is not %s (give %s)", value, what_, list);
  return Sprintf("%q is not %s: did you mean %s? (give %s)", value, what_, near, list);
}

CLI::Validator Choice::Validator() const {
  std::string description = "{";
  for (const auto& w : words_) description += (description.size() > 1 ? "," : "") + w;
  description += "}";
  return CLI::Validator([this](std::string& value) { return Check(value); },
                        std::move(description));
}

const Choice& StatusChoice() {
  static const Choice c("a status", {"queued", "pinning", "pinned", "failed"});
  return c;
}

const Choice& MatchChoice() {
  static const Choice c("a way to compare", {"exact", "iexact", "partial", "ipartial"});
  return c;
}

CLI::Validator Number(bool integer, double low, bool above, double high) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || std::isnan(v)) {
          return Sprintf("%q is not a number", text);
        }
        if (integer && (v != std::floor(v) || text.find_first_of(".eE") != std::string::npos)) {
          return Sprintf("%q is not a whole number", text);
        }
        if (above ? !(v > low) : !(v >= low)) {
          return Sprintf("%s must be %s %s", text, above ? "more than" : "at least", plain(low));
        }
        if (!(v <= high) || errno == ERANGE) {
          return Sprintf("%s must be at most %s", text, plain(high));
        }
        return std::string();
      },
      "");
}

void SetUpHelp(CLI::App& app, std::function<bool(const CLI::App*)> offline) {
  auto formatter = std::make_shared<helpFormatter>(std::move(offline));
  app.formatter(formatter);
  app.footer("");
  // Each subcommand, and each of theirs.
  std::vector<CLI::App*> todo = app.get_subcommands({});
  while (!todo.empty()) {
    CLI::App* sub = todo.back();
    todo.pop_back();
    sub->formatter(formatter);
    for (CLI::App* inner : sub->get_subcommands({})) todo.push_back(inner);
  }
}

std::string Nearest(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = 0;
  for (const auto& c : candidates) {
    const std::size_t d = distance(word, c);
    if (best.empty() || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  const std::size_t letters = word.starts_with("--") ? word.size() - 2 : word.size();
  const std::size_t allowed = std::min<std::size_t>(3, std::max<std::size_t>(1, letters / 3));
  return !best.empty() && best_distance <= allowed ? best : std::string();
}

// "varnolt service" for the service subcommand.
std::string pathOf(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

int ReportUsage(CLI::App& app, const CLI::ParseError& e) {
  const CLI::App* at = deepest(app);
  // CLI11 words a misspelt subcommand as a missing one.
  std::vector<std::string> rest = at->remaining();
  if (rest.empty()) rest = app.remaining();
  if (!at->get_subcommands({}).empty() && at->get_subcommands().empty() && !rest.empty()) {
    const std::string& word = rest.front();
    if (word.starts_with("-")) {
      Err(unknown("flag", word, flagNames(at), pathOf(at)));
    } else {
      Err(unknown("subcommand", word, subcommandNames(*at), pathOf(at)));
    }
    return kExitUsage;
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::vector<std::string> extras = at->remaining();
    if (extras.empty()) extras = app.remaining();
    const std::string where = pathOf(at);
    // After an unknown flag, the words that follow are most likely its
    // value: the flag alone is worth a line.
    bool flagged = false;
    for (const auto& word : extras) {
      if (word.starts_with("-") && word != "-") {
        Err(unknown("flag", word, flagNames(at), where));
        flagged = true;
      }
    }
    if (!flagged) {
      for (const auto& word : extras) {
        // "varnolt servce ls": a subcommand misspelt before a real one.
        if (!Nearest(word, subcommandNames(app)).empty()) {
          Err(unknown("subcommand", word, subcommandNames(app), "varnolt"));
          continue;
        }
        Err(Sprintf("unexpected argument %q (see %s --help)", word, where));
      }
    }
    return kExitUsage;
  }
  // Help (and the like) as the parser writes it; complaints in the
  // program's own form, with the parser's type tags left out.
  if (e.get_exit_code() == 0) {
    // Through the checked writes, as every command's output goes.
    std::ostringstream help;
    app.exit(e, help);
    WriteOut(help.str());
    return kExitOK;
  }
  const std::string where = pathOf(at);
  std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // "--limit: 1 required INT:INT in [1 - 1000] missing"
    what = what.substr(0, what.find(':')) + " needs a value";
  } else if (what.starts_with("--") && what.find(": ") != std::string::npos) {
    // A check's message after the flag's name: "--limit: x is not a number".
    const std::size_t colon = what.find(": ");
    std::string why = what.substr(colon + 2);
    if (why.starts_with("Value ") || why.find(" not in range ") != std::string::npos) {
      why = "out of range";
    }
    what = what.substr(0, colon) + ": " + why;
  }
  Err(Sprintf("%s (see %s --help)", what, where));
  return kExitUsage;
}

void AddHelpCommand(Commands& r) {
  // The command's --help, answered once the parse is done by a parse of its
  // own.
  r.Add<std::vector<std::string>>(
      CommandHelp("help", "Show the help of varnolt or of a subcommand")
          .Examples(R"(Examples:
  varnolt help ls
  varnolt help service add)")
          .Offline(),
      [](CLI::App& cmd, std::vector<std::string>& words) {
        Shown(cmd.add_option("COMMAND", words,
                             "The subcommand (and its subcommand: help service add)"),
              "COMMAND...");
      },
      [program = std::string(r.Program())](const Global&, std::vector<std::string>& asked) {
        std::vector<std::string> words = {program};
        words.insert(words.end(), asked.begin(), asked.end());
        words.emplace_back("--help");
        std::vector<char*> args;
        for (auto& w : words) args.push_back(w.data());
        return RunCli(static_cast<int>(args.size()), args.data());
      });
}

}  // namespace varnolt::cli
