// `varnolt completion bash|zsh|fish`: the shell's completion script, read
// off the command line's own definition so that it never drifts from it.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace varnolt::cli {

// The completion script of every subcommand and flag of `app` for `shell`
// ("bash", "zsh" or "fish").
std::string CompletionScript(CLI::App& app, std::string_view shell);

}  // namespace varnolt::cli
