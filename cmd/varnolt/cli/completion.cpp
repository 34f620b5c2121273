/*
 * Writes the completion script for bash, zsh or fish from the CLI11 command tree. Walk flattens
 * that tree into Command records, a parent before its subcommands, and the script writers read
 * only these records. Bash and zsh get lookup functions from ShTables followed by a fixed driver,
 * while fish gets lookup functions, a driver and one "complete" line per candidate. A command path
 * such as "service add" is the key throughout: the drivers work it out from the words typed and
 * look it up. Flags and choices are fixed when the script is written, but service names are asked
 * of the program at completion time.
 */
#include "cmd/varnolt/cli/completion.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "cmd/varnolt/cli/cli.hpp"
#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/common.hpp"

namespace varnolt::cli {
namespace {

// How the value of a flag or an argument is completed.
enum class Kind {
  kNone,     // a flag without a value
  kText,     // a value with nothing to offer (a URL, a number)
  kFile,     // a file name
  kService,  // the name of a configured service
  kChoices,  // one of a fixed set
};

struct Value {
  Kind kind = Kind::kNone;
  // Filled for kChoices only.
  std::vector<std::string> choices;
};

struct Flag {
  std::vector<std::string> names;  // with their dashes: "-q", "--quiet"
  std::string help;
  Value value;
};

// One command of the tree: the program itself (path "") or a subcommand
// ("ls", "service add").
struct Command {
  // The names from the root down, joined by single blanks. The drivers build the same text from
  // the typed words, so both sides must join alike.
  std::string path;
  std::vector<std::pair<std::string, std::string>> subcommands;  // name, help
  std::vector<Flag> flags;
  // Stays kNone for a command that takes no argument.
  Value positional;  // of the first argument
};

// The tables hold one entry a line, so a help text must not bring a line end of its own. A text
// without one is kept whole, since find then gives npos.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  std::replace(line.begin(), line.end(), '\t', ' ');
  return line;
}

// The set of a CLI::IsMember check, whose description is "{a,b,c}".
std::vector<std::string> Choices(CLI::Option& opt) {
  // There is no count of validators to ask for: get_validator throws OptionNotFound past the last
  // one, and that ends the loop.
  for (int i = 0;; ++i) {
    CLI::Validator* v = nullptr;
    try {
      v = opt.get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      return {};
    }
    const std::string d = v->get_description();
    // Some other check, whose description is no set: the next validator is tried.
    if (d.size() < 2 || d.front() != '{' || d.back() != '}') continue;
    std::vector<std::string> out;
    std::string_view rest = std::string_view(d).substr(1, d.size() - 2);
    // "{bash,zsh,fish}" leaves "bash,zsh,fish"; the first comma is at 4, so "bash" is taken and
    // "zsh,fish" remains. The last name has no comma and must empty `rest` explicitly, because
    // npos + 1 wraps to 0 and the loop would never end. A choice that itself contains a comma
    // comes out as two.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      out.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
  }
}

// `name` goes without dashes, as CLI11 keeps long names.
bool HasName(const CLI::Option& opt, std::string_view name) {
  const auto& l = opt.get_lnames();
  return std::find(l.begin(), l.end(), name) != l.end();
}

Value ValueOf(CLI::Option& opt, const std::string& path) {
  // A plain flag takes no value, so the result is kNone and the drivers do not skip the word after
  // it.
  if (opt.get_expected_max() == 0 || opt.get_type_size_max() == 0) return {};
  // A fixed set comes before the guesses from names and labels below. An empty set counts as none.
  if (auto choices = Choices(opt); !choices.empty()) return {Kind::kChoices, std::move(choices)};
  // The label shown in the help, as set by option_text. The tests below depend on its spelling, so
  // renaming a label such as "FILE" changes what is completed.
  const std::string shown = opt.get_option_text();
  // The names of services wherever a stored one is named: --service
  // anywhere, copy's --to, and the argument of the service subcommands that
  // act on one that exists.
  if (HasName(opt, "service") || (HasName(opt, "to") && path == "copy") || shown == "SERVICE" ||
      (opt.get_positional() && path.starts_with("service ") && path != "service add")) {
    return {Kind::kService, {}};
  }
  // "FILE|-": a file, or standard input.
  if (shown.ends_with("FILE") || shown.starts_with("FILE|") || shown == "PATH" || shown == "DIR") {
    return {Kind::kFile, {}};
  }
  return {Kind::kText, {}};
}

// The options and subcommands of `app`, those of its option groups (which
// CLI11 keeps as nameless subcommands) included; hidden ones left out.
void Members(CLI::App& app, std::vector<CLI::Option*>& options, std::vector<CLI::App*>& subs) {
  for (CLI::Option* o : app.get_options()) {
    // CLI11 hides an option by giving it an empty group name.
    if (!o->get_group().empty()) options.push_back(o);
  }
  // get_subcommands() without a filter gives the parsed ones only.
  for (CLI::App* s : app.get_subcommands([](CLI::App*) { return true; })) {
    if (s->get_name().empty()) {
      // The group's members go into the same two lists, so they appear as the enclosing command's
      // own.
      Members(*s, options, subs);
    } else if (!s->get_group().empty() && !s->get_disabled()) {
      subs.push_back(s);
    }
  }
}

// `inherited`: the flags of the enclosing commands, which a subcommand that
// falls through to its parent accepts as well.
void Walk(CLI::App& app, const std::string& path, const std::vector<Flag>& inherited,
          std::vector<Command>& out) {
  std::vector<CLI::Option*> options;
  std::vector<CLI::App*> subs;
  Members(app, options, subs);

  Command c;
  c.path = path;
  // Only the first argument decides, even when it has nothing to offer; a later one never takes
  // its place.
  bool positional_seen = false;
  for (CLI::Option* o : options) {
    if (!o->nonpositional()) {
      if (!positional_seen) c.positional = ValueOf(*o, path);
      positional_seen = true;
      continue;
    }
    Flag f;
    for (const auto& s : o->get_snames()) f.names.push_back("-" + s);
    for (const auto& l : o->get_lnames()) f.names.push_back("--" + l);
    f.help = FirstLine(o->get_description());
    f.value = ValueOf(*o, path);
    c.flags.push_back(std::move(f));
  }
  // An inherited flag is left out when it shares even one name with an own flag, so a name stands
  // for a single flag within a path and the own meaning wins.
  if (app.get_fallthrough()) {
    for (const Flag& f : inherited) {
      const bool shadowed = std::any_of(c.flags.begin(), c.flags.end(), [&](const Flag& own) {
        return std::find_first_of(own.names.begin(), own.names.end(), f.names.begin(),
                                  f.names.end()) != own.names.end();
      });
      if (!shadowed) c.flags.push_back(f);
    }
  }
  for (CLI::App* s : subs) {
    c.subcommands.emplace_back(s->get_name(), FirstLine(s->get_description()));
  }
  // A copy, because `c` is moved away next and the recursion grows `out`, which may move its
  // elements. It includes the inherited flags, so a global flag reaches nested subcommands as long
  // as each level falls through.
  const std::vector<Flag> flags = c.flags;
  // The parent goes in before its subcommands, which makes the root the first record;
  // CompletionScript counts on that.
  out.push_back(std::move(c));
  for (CLI::App* s : subs) {
    Walk(*s, path.empty() ? s->get_name() : path + " " + s->get_name(), flags, out);
  }
}

// --- bash and zsh ------------------------------------------------------------

// A word in single quotes for bash and zsh.
std::string Sh(std::string_view s) {
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// How a value completes, as the scripts' helpers print it: "text",
// "file", "service" or "choices a b c".
std::string KindWord(const Value& v) {
  switch (v.kind) {
    case Kind::kFile:
      return "file";
    case Kind::kService:
      return "service";
    case Kind::kChoices: {
      std::string w = "choices";
      // The drivers split this list at blanks, so a choice must not contain one.
      for (const auto& c : v.choices) w += " " + c;
      return w;
    }
    default:
      return "text";
  }
}

// The shell functions both scripts read the tree from. With `described`
// the subcommand and flag lists are "name:help" lines, for zsh's _describe.
std::string ShTables(const std::vector<Command>& tree, bool described) {
  auto entry = [&](const std::string& name, const std::string& help) {
    // Each entry is one more argument to printf, which repeats its '%s\n' for every argument and
    // so prints one a line. The zsh driver takes the name as what stands before the first colon,
    // so a colon in the help does no harm but one in a name would.
    return " " + Sh(described ? name + ":" + help : name);
  };
  std::string s;
  s += "# The subcommands of the command path $1 (\"\" for varnolt itself).\n";
  s += "__varnolt_subcommands() {\n  case $1 in\n";
  for (const Command& c : tree) {
    // Without a case the function prints nothing, and the drivers go on to the command's argument.
    if (c.subcommands.empty()) continue;
    s += "    " + Sh(c.path) + ") printf '%s\\n'";
    for (const auto& [name, help] : c.subcommands) s += entry(name, help);
    s += " ;;\n";
  }
  s += "  esac\n}\n\n";

  s += "# The flags of the command path $1.\n";
  s += "__varnolt_flags() {\n  case $1 in\n";
  for (const Command& c : tree) {
    s += "    " + Sh(c.path) + ") printf '%s\\n'";
    for (const Flag& f : c.flags) {
      for (const auto& n : f.names) s += entry(n, f.help);
    }
    s += " ;;\n";
  }
  s += "  esac\n}\n\n";

  s += "# How the value of flag $2 of the command path $1 completes: text, file,\n";
  s += "# service or \"choices A B...\"; fails for a flag that takes no value.\n";
  s += "__varnolt_value() {\n  case \"$1|$2\" in\n";
  for (const Command& c : tree) {
    for (const Flag& f : c.flags) {
      // Left to the final "*", which fails: that is how the drivers learn that the next word is
      // not this flag's value.
      if (f.value.kind == Kind::kNone) continue;
      std::string patterns;
      for (const auto& n : f.names) {
        // The bar inside the quotes is part of the key, the one between the quoted words separates
        // patterns: 'ls|-q'|'ls|--quiet'.
        patterns += (patterns.empty() ? "" : "|") + Sh(c.path + "|" + n);
      }
      s += "    " + patterns + ") echo " + Sh(KindWord(f.value)) + " ;;\n";
    }
  }
  s += "    *) return 1 ;;\n  esac\n}\n\n";

  s += "# How the arguments of the command path $1 complete, as __varnolt_value.\n";
  s += "__varnolt_positional() {\n  case $1 in\n";
  for (const Command& c : tree) {
    // Plain text has nothing to offer, so here, unlike for flags, it fails like no argument at
    // all.
    if (c.positional.kind == Kind::kNone || c.positional.kind == Kind::kText) continue;
    s += "    " + Sh(c.path) + ") echo " + Sh(KindWord(c.positional)) + " ;;\n";
  }
  s += "    *) return 1 ;;\n  esac\n}\n\n";
  return s;
}

// The driver finds the command path first, then tries a flag's value, flag names, subcommands and
// the argument, in that order. For "varnolt ls --service=b" the words are varnolt, ls, --service,
// = and b: at --service the loop sees the "=" and jumps over the value, and since the previous
// word is "=", the flag is taken from two words back. __varnolt_complete_value reads `cur` from
// its caller, as bash's local variables are visible to called functions. For "pinned,fa" it
// matches "fa" and puts "pinned," back in front of each candidate.
constexpr const char* kBashDriver = R"sh(__varnolt_is_subcommand() {
  local s
  for s in $(__varnolt_subcommands "$1"); do
    [[ $s == "$2" ]] && return 0
  done
  return 1
}

# Completes the current word as a value of the kind $1.
__varnolt_complete_value() {
  local prog=${COMP_WORDS[0]/#\~/$HOME}
  case $1 in
    file)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur")) ;;
    service)
      COMPREPLY=($(compgen -W "$("$prog" service ls -q 2>/dev/null)" -- "$cur")) ;;
    choices\ *)
      # A list ("pinned,fa"): the word after the last comma.
      local before=
      [[ $cur == *,* ]] && before=${cur%,*},
      COMPREPLY=($(compgen -P "$before" -W "${1#choices }" -- "${cur##*,}")) ;;
  esac
}

_varnolt() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local cmdpath= flag kind subs w i
  COMPREPLY=()
  # The subcommands given so far; flags' values are skipped ("=" is a word
  # of its own in COMP_WORDS).
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      -*)
        if [[ ${COMP_WORDS[i+1]-} == = ]]; then
          i=$((i + 2))
        elif __varnolt_value "$cmdpath" "$w" >/dev/null; then
          i=$((i + 1))
        fi ;;
      *)
        if __varnolt_is_subcommand "$cmdpath" "$w"; then
          cmdpath=${cmdpath:+$cmdpath }$w
        fi ;;
    esac
  done

  flag=$prev
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    flag=${COMP_WORDS[COMP_CWORD-2]}
  fi
  if [[ $flag == -* ]] && kind=$(__varnolt_value "$cmdpath" "$flag"); then
    __varnolt_complete_value "$kind"
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(__varnolt_flags "$cmdpath")" -- "$cur"))
  elif subs=$(__varnolt_subcommands "$cmdpath") && [[ -n $subs ]]; then
    COMPREPLY=($(compgen -W "$subs" -- "$cur"))
  elif kind=$(__varnolt_positional "$cmdpath"); then
    __varnolt_complete_value "$kind"
  fi
  return 0
}

complete -F _varnolt varnolt
)sh";

// The same steps as in bash, with two differences. Arrays count from 1, so the loop starts at 2 to
// pass over the program's name, and "--flag=value" is a single word, which skips nothing after it.
// When such a word is being completed, compset moves the part up to "=" out of the way so that
// only the value is matched. The word before the cursor counts as a flag only from the third word
// on, as before that it is the program itself.
constexpr const char* kZshDriver = R"sh(__varnolt_is_subcommand() {
  local s
  for s in ${(f)"$(__varnolt_subcommands "$1")"}; do
    [[ ${s%%:*} == "$2" ]] && return 0
  done
  return 1
}

# Completes the current word as a value of the kind $1.
__varnolt_complete_value() {
  local -a names
  case $1 in
    file) _files ;;
    service)
      names=(${(f)"$(${~words[1]} service ls -q 2>/dev/null)"})
      compadd -a names ;;
    choices\ *) compset -P '*,'; compadd -- ${=${1#choices }} ;;
    *) _message value ;;
  esac
}

_varnolt() {
  local cur=${words[CURRENT]} cmdpath= flag= kind w
  local -a items
  local -i i=2
  # The subcommands given so far; flags' values are skipped.
  while (( i < CURRENT )); do
    w=${words[i]}
    case $w in
      -*=*) ;;
      -*) __varnolt_value "$cmdpath" "$w" >/dev/null && (( i++ )) ;;
      *) __varnolt_is_subcommand "$cmdpath" "$w" && cmdpath=${cmdpath:+$cmdpath }$w ;;
    esac
    (( i++ ))
  done

  if [[ $cur == -*=* ]]; then
    flag=${cur%%=*}
    compset -P '*='
  elif (( CURRENT > 2 )); then
    flag=${words[CURRENT-1]}
  fi
  if [[ $flag == -* ]] && kind=$(__varnolt_value "$cmdpath" "$flag"); then
    __varnolt_complete_value "$kind"
    return
  fi
  if [[ $cur == -* ]]; then
    items=(${(f)"$(__varnolt_flags "$cmdpath")"})
    _describe -t options flag items
    return
  fi
  items=(${(f)"$(__varnolt_subcommands "$cmdpath")"})
  if (( ${#items} )); then
    _describe -t commands subcommand items
  elif kind=$(__varnolt_positional "$cmdpath"); then
    __varnolt_complete_value "$kind"
  fi
}

# Autoloaded from $fpath, or sourced (source <(varnolt completion zsh)).
if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _varnolt "$@"
else
  compdef _varnolt varnolt
fi
)sh";

// --- fish --------------------------------------------------------------------

// A word in single quotes for fish, where \ and ' are escaped.
std::string Fish(std::string_view s) {
  // Unlike in sh, a backslash escapes within the quotes: it's becomes 'it\'s', and a\b becomes
  // 'a\\b'.
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// Needs __varnolt_subcommands and __varnolt_valued, which FishScript writes ahead of it.
// __varnolt_at is the condition of every candidate line and holds only for exactly the same path,
// so a parent's candidates vanish once a subcommand is given; this is why inherited flags are
// repeated for each command. The closing "complete -c varnolt -f" turns file names off, and -F
// brings them back where a file is wanted.
constexpr const char* kFishDriver =
    R"sh(# The command path of the command line before the cursor ("" for varnolt
# itself, "service add" for a nested subcommand); flags' values are skipped.
function __varnolt_path
    set -l words (commandline -opc)
    set -e words[1]
    set -l p ''
    set -l skip 0
    for w in $words
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $w
            case '-*=*'
            case '-*'
                __varnolt_valued "$p" $w; and set skip 1
            case '*'
                if contains -- $w (__varnolt_subcommands "$p")
                    if test -z "$p"
                        set p $w
                    else
                        set p "$p $w"
                    end
                end
        end
    end
    echo $p
end

function __varnolt_at
    set -l p (__varnolt_path)
    test "$p" = "$argv[1]"
end

function __varnolt_services
    set -l prog (commandline -opc)[1]
    $prog service ls -q 2>/dev/null
end

complete -c varnolt -f
)sh";

std::string FishScript(const std::vector<Command>& tree) {
  std::string s;
  s += "function __varnolt_subcommands\n    switch $argv[1]\n";
  for (const Command& c : tree) {
    if (c.subcommands.empty()) continue;
    s += "        case " + Fish(c.path) + "\n            printf '%s\\n'";
    for (const auto& sub : c.subcommands) s += " " + Fish(sub.first);
    s += "\n";
  }
  s += "    end\nend\n\n";

  s += "# Whether flag $argv[2] of the command path $argv[1] takes a value.\n";
  // One case lists every "path|flag" key that takes a value; any other key falls through to
  // "return 1".
  s += "function __varnolt_valued\n    switch \"$argv[1]|$argv[2]\"\n        case";
  for (const Command& c : tree) {
    for (const Flag& f : c.flags) {
      if (f.value.kind == Kind::kNone) continue;
      for (const auto& n : f.names) s += " " + Fish(c.path + "|" + n);
    }
  }
  s += "\n            return 0\n    end\n    return 1\nend\n\n";
  s += kFishDriver;

  // What a value may be: -F files, -f no files, -a the candidates.
  auto candidates = [](const Value& v) -> std::string {
    switch (v.kind) {
      case Kind::kNone:
        return "";
      case Kind::kFile:
        return " -F";
      case Kind::kService:
        // Quoted, so fish runs the function when completing and not when it loads the script.
        return " -f -a '(__varnolt_services)'";
      case Kind::kChoices: {
        std::string words;
        for (const auto& c : v.choices) words += (words.empty() ? "" : " ") + c;
        // One quoted argument: fish splits the list of -a at blanks itself.
        return " -f -a " + Fish(words);
      }
      default:
        return " -f";
    }
  };
  for (const Command& c : tree) {
    // Quoted twice, once as an argument within the condition and again as the condition itself:
    // "ls" gives '__varnolt_at \'ls\''. For the root the inner word is a pair of empty quotes,
    // without which the test would have no argument.
    const std::string at = "complete -c varnolt -n " + Fish("__varnolt_at " + Fish(c.path));
    s += "\n";
    for (const auto& [name, help] : c.subcommands) {
      s += at + " -a " + Fish(name) + " -d " + Fish(help) + "\n";
    }
    for (const Flag& f : c.flags) {
      s += at;
      // All names go on one line, so fish knows them as one flag; it wants them without dashes:
      // "-q" becomes -s 'q' and "--quiet" becomes -l 'quiet'.
      for (const auto& n : f.names) {
        s += n.starts_with("--") ? " -l " + Fish(n.substr(2)) : " -s " + Fish(n.substr(1));
      }
      // -r: the flag takes a value.
      if (f.value.kind != Kind::kNone) s += " -r";
      s += candidates(f.value) + " -d " + Fish(f.help) + "\n";
    }
    // Where there are subcommands, their names take this place, as they come before the argument
    // in the other two drivers.
    if (c.positional.kind != Kind::kNone && c.positional.kind != Kind::kText &&
        c.subcommands.empty()) {
      s += at + candidates(c.positional) + "\n";
    }
  }
  return s;
}

}  // namespace

std::string CompletionScript(CLI::App& app, std::string_view shell) {
  std::vector<Command> tree;
  Walk(app, "", {}, tree);
  // help's words are the subcommands' names.
  for (Command& c : tree) {
    if (c.path != "help") continue;
    c.positional = {Kind::kChoices, {}};
    // The first record is the root, so these are the top-level names only.
    for (const auto& [name, help] : tree.front().subcommands) c.positional.choices.push_back(name);
  }
  const std::string head = "# " + std::string(shell) +
                           " completion for varnolt, written by `varnolt completion " +
                           std::string(shell) + "`.\n";
  if (shell == "bash") return head + "\n" + ShTables(tree, false) + kBashDriver;
  // zsh's compinit looks for "#compdef" on the first line of the file, so it has to stand before
  // the heading.
  if (shell == "zsh") return "#compdef varnolt\n" + head + "\n" + ShTables(tree, true) + kZshDriver;
  // Any other name ends up here; the check on the command's argument lets only "fish" through.
  return head + "\n" + FishScript(tree);
}

void AddCompletion(Commands& r) {
  r.Add<std::string>(
      CommandHelp("completion",
                  "Print the completion script for bash, zsh or fish (subcommands, flags, the "
                  "names of configured services)")
          .Examples(R"(Examples:
  source <(varnolt completion bash)        # in ~/.bashrc
  varnolt completion zsh > ~/.zfunc/_varnolt   # a directory of $fpath
  varnolt completion fish > ~/.config/fish/completions/varnolt.fish)")
          .More(R"(An installed varnolt has these in share/bash-completion/completions,
share/zsh/site-functions and share/fish/vendor_completions.d already.)"),
      [&r](CLI::App& cmd, std::string& shell) {
        // The check does two jobs: it keeps unknown shells from CompletionScript, and Choices
        // reads its set, so the script completes this argument too.
        cmd.add_option("shell", shell, "The shell")
            ->required()
            ->check(CLI::IsMember({"bash", "zsh", "fish"}))
            ->option_text("bash|zsh|fish");
        // The scripts describe every subcommand's flags.
        r.BuildAll();
      },
      [&r](const Global&, std::string& shell) {
        // The result is not looked at, since WriteOut remembers a failure for FinishOutput to
        // report.
        WriteOut(CompletionScript(r.Root(), shell));
        return kExitOK;
      });
}

}  // namespace varnolt::cli
