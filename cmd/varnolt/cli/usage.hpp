// How the command line answers bad usage: a mistyped subcommand or flag
// gets the nearest one the program knows ("did you mean ...?").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace varnolt::cli {

// The candidate nearest to `word` by edit distance, when it is near enough
// to be the one meant (at most a third of its letters wrong, and never
// more than 3); empty otherwise.
std::string Nearest(std::string_view word, const std::vector<std::string>& candidates);

// Writes the parser's complaint about the arguments, with a suggestion
// where one fits, and returns the exit status (0 for --help).
int ReportUsage(CLI::App& app, const CLI::ParseError& e);

}  // namespace varnolt::cli
