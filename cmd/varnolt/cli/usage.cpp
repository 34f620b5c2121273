#include "cmd/varnolt/cli/usage.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "cmd/varnolt/cli/common.hpp"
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

}  // namespace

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

int ReportUsage(CLI::App& app, const CLI::ParseError& e) {
  // CLI11 words a misspelt subcommand as a missing one.
  if (const auto rest = app.remaining(); app.get_subcommands().empty() && !rest.empty()) {
    const std::string& word = rest.front();
    if (word.starts_with("-")) {
      Err(unknown("flag", word, flagNames(&app), "varnolt"));
    } else {
      Err(unknown("subcommand", word, subcommandNames(app), "varnolt"));
    }
    return kExitUsage;
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const CLI::App* at = deepest(app);
    std::vector<std::string> extras = at->remaining();
    if (extras.empty()) extras = app.remaining();
    const std::string where = at == &app ? "varnolt" : "varnolt " + at->get_name();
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
        Err(Sprintf("unexpected argument %q (see %s --help)", word, where));
      }
    }
    return kExitUsage;
  }
  const int rc = app.exit(e);
  return rc == 0 ? kExitOK : kExitUsage;
}

}  // namespace varnolt::cli
