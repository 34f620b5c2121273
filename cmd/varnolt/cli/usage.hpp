// How the command line explains itself: the help of every command (what
// no arguments do, examples, the global flags on each subcommand), checks
// of flag values whose messages say what to give, and answers to bad usage
// (a mistyped subcommand or flag gets the nearest one the program knows).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt::cli {

// The candidate nearest to `word` by edit distance, when it is near enough
// to be the one meant (at most a third of its letters wrong, and never
// more than 3); empty otherwise.
std::string Nearest(std::string_view word, const std::vector<std::string>& candidates);

// A check of a number flag: `integer` for whole numbers only; `low` is the
// least value, or the bound it must be above when `above` holds; `high`
// the most. The message names the bounds as a person would ("must be more
// than 0", "must be at most 1000").
CLI::Validator Number(bool integer, double low, bool above, double high);

// A value that must be one of a few words: its check for the parser, whose
// description ("{a,b,c}") the completion scripts offer, and for code that
// takes the value itself. The message lists the words, with the nearest
// one when it is near enough: "\"pined\" is not a status: did you mean
// pinned? (give queued, pinning, pinned or failed)".
class Choice {
 public:
  Choice(std::string what, std::vector<std::string> words);
  // Empty when the value is one of the words, else why not.
  std::string Check(std::string_view value) const;
  CLI::Validator Validator() const;
  const std::vector<std::string>& Words() const { return words_; }

 private:
  std::string what_;
  std::vector<std::string> words_;
};

// The pin statuses of --status; the ways --match compares.
const Choice& StatusChoice();
const Choice& MatchChoice();

// Sets the help of the app and of every subcommand registered so far:
// call once they all are. A subcommand's footer is its own words (its
// examples first); `offline` tells the subcommands that need no service.
void SetUpHelp(CLI::App& app, std::function<bool(const CLI::App*)> offline);

// Writes the parser's complaint about the arguments, with a suggestion
// where one fits, and returns the exit status (0 for --help).
int ReportUsage(CLI::App& app, const CLI::ParseError& e);

}  // namespace varnolt::cli
