/*
 * Reads, checks, edits and rewrites the per-user list of named services, and picks the one a
 * command will talk to. Load takes the text from readPrivate, parses it as TOML and puts every
 * entry through the same name, URL and key checks that Add uses, so a loaded list obeys the rules
 * of an edited one. Add, Remove and SetDefault change only the object in memory; nothing reaches
 * the disk until Save replaces the file. LookupService and ChosenService load the file afresh on
 * each call and hand back a copy of the entry.
 */
#include "cmd/varnolt/cli/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/url.hpp"

namespace varnolt::cli {

namespace {

// Far above any list of services a person keeps; a bound on what is read.
constexpr std::size_t kMaxConfigSize = 1 << 20;
// The message in CheckServiceName spells this limit out as 64, so the two must change together.
constexpr std::size_t kMaxNameSize = 64;

// Closes the descriptor on every return path. A negative fd means there is nothing to close, which
// covers both a failed open and a descriptor that was already closed by hand.
struct closer {
  int fd;
  ~closer() {
    if (fd >= 0) ::close(fd);
  }
};

// The mask drops the file type bits that st_mode also carries: 0100644 becomes "0644".
std::string modeText(mode_t mode) { return Sprintf("%04o", mode & 07777); }

// The path as a shell word, for a command the message suggests.
std::string shellWord(const std::string& path) {
  // The cast to unsigned char is needed because isalnum is undefined for negative values, which
  // bytes above 0x7f are where char is signed.
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%", c) != nullptr;
  });
  if (plain) return path;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The file's text, refused unless only its owner, the user, can read or
// change it: it holds keys, and whoever may write it may point a stored
// key at a service of their own.
Result<std::optional<std::string>> readPrivate(const std::filesystem::path& path) {
  const std::string p = path.string();
  auto fail = [&](std::string_view why) { return Fail(Errorf("cannot read %q: %s", p, why)); };
  closer fd{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (fd.fd < 0) {
    // A missing file is not an error: the empty optional lets Load return an empty configuration,
    // as on a first run.
    if (errno == ENOENT) return std::nullopt;
    return fail(std::strerror(errno));
  }
  struct stat st {};
  // The checks look at the open descriptor, not the path, so the file that is checked is the one
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) {
    return Fail(
        Errorf("the config file %q holds API keys and belongs to another user; "
               "it must be yours and readable only by you",
               p));
  }
  // Any group or other bit refuses the file: 0640 leaves 040 and fails, while 0600 and 0400 leave
  // 0 and pass.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Fail(
        Errorf("the config file %q holds API keys but others can read or change it "
               "(mode %s); make it private with: chmod 600 %s",
               p, modeText(st.st_mode), shellWord(p)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigSize) return fail("larger than 1 MiB");
  std::string text;
  char buf[8192];
  // A read may return fewer bytes than asked for, so the loop runs until it returns 0, and one
  // interrupted by a signal is tried again. The size is tested again here because the file can
  // grow after fstat; the text overshoots the limit by at most one buffer before it is refused.
  while (true) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigSize) return fail("larger than 1 MiB");
  }
  return text;
}

// Makes the missing directories of `dir`, each private to the user, as a
// directory of keys should be.
Result<void> makeDirs(const std::filesystem::path& dir) {
  // Works from the top down by recursion: the parent is made first, since mkdir creates one level
  // only. An empty path, reached from a relative one, or an existing directory ends the recursion.
  // EEXIST is accepted because another process may make the same directory between the test and
  // the mkdir.
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (auto up = makeDirs(dir.parent_path()); !up) return up;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("cannot make the directory %q: %s", dir.string(), std::strerror(errno)));
  }
  return {};
}

// Writes all of `data`, going on after a partial write with what is left and retrying when a
// signal interrupts. The error is the bare system text; Save adds the file's name.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Only ASCII goes in the file: TOML text is UTF-8, and a byte that is not
// would come back as another key than the one stored.
bool printableASCII(std::string_view text, bool space) {
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7e). `space` admits the blank, which keys may hold and URLs may not.
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return (c > 0x20 && c < 0x7f) || (space && c == ' '); });
}

}  // namespace

// The character check comes before parsing, so ParseURL sees only printable ASCII without blanks.
// The messages made here show the URL through RedactURL.
Result<void> CheckServiceURL(std::string_view url) {
  if (!printableASCII(url, false)) {
    return Fail(
        Errorf("service URL %q: only printable ASCII (escape the rest as %%XX)", RedactURL(url)));
  }
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Fail(Errorf("service URL %q: give an http:// or https:// URL", RedactURL(url)));
  }
  if (u->Host.empty()) return Fail(Errorf("service URL %q has no host", RedactURL(url)));
  return {};
}

// The ranges are written out so that the locale cannot widen what counts as a letter. The
// emptiness test must stay ahead of front(), which is undefined on an empty view. "prod-2" passes;
// "-prod" and ".prod" fail on their first character.
Result<void> CheckServiceName(std::string_view name) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || name.size() > kMaxNameSize || !alnum(name.front()) ||
      !std::all_of(name.begin(), name.end(),
                   [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; })) {
    return Fail(Errorf(
        "service name %q: use 1 to 64 letters, digits, \"-\", \"_\" and \".\", starting with a "
        "letter or digit",
        name));
  }
  return {};
}

Result<ServiceConfig> ServiceConfig::Load(const std::filesystem::path& path) {
  auto text = readPrivate(path);
  if (!text) return Fail(text.error());
  ServiceConfig config;
  // `text` is a Result around an optional: the first test was for failure, this one is for a file
  // that does not exist. An empty file goes on to the parser and yields no services.
  if (!*text) return config;
  const std::string p = path.string();
  toml::table doc;
  try {
    doc = toml::parse(**text, p);
  } catch (const toml::parse_error& e) {
    // The parser's own words may quote the text around the fault, a key
    // perhaps; the place is enough to find it.
    return Fail(Errorf("the config file %q is not valid TOML (line %d, column %d)", p,
                       static_cast<int>(e.source().begin.line),
                       static_cast<int>(e.source().begin.column)));
  }
  auto bad = [&](std::string_view why) { return Fail(Errorf("the config file %q: %s", p, why)); };
  if (const toml::node* services = doc.get("services")) {
    const toml::table* table = services->as_table();
    if (table == nullptr) return bad("\"services\" is not a table");
    for (const auto& [key, node] : *table) {
      ServiceEntry entry{std::string(key.str()), "", ""};
      if (auto ok = CheckServiceName(entry.name); !ok) return bad(ok.error().Text());
      const toml::table* fields = node.as_table();
      // get_as gives nullptr both for an absent field and for one of another type, so the single
      // test below covers an entry that is not a table, a missing field and, say, a numeric key.
      const auto url = fields ? fields->get_as<std::string>("url") : nullptr;
      const auto key_value = fields ? fields->get_as<std::string>("key") : nullptr;
      if (url == nullptr || key_value == nullptr) {
        return bad(Sprintf("the service %q needs a url and a key, each a string", entry.name));
      }
      entry.url = url->get();
      entry.key = key_value->get();
      if (auto ok = CheckServiceURL(entry.url); !ok) {
        return bad(Sprintf("the service %q: %s", entry.name, ok.error().Text()));
      }
      // The message names the service and the kind of fault but leaves the key's text out; keep it
      // so when adding checks.
      if (!IsUsableKey(entry.key) || !printableASCII(entry.key, true)) {
        return bad(Sprintf(
            "the key of the service %q is empty, or holds a control character or a byte that is "
            "not printable ASCII",
            entry.name));
      }
      config.services_.push_back(std::move(entry));
    }
  }
  // Add finds its place by binary search, so the list must be in name order from here on. Names
  // are unique already, as TOML refuses a repeated key.
  std::ranges::sort(config.services_, {}, &ServiceEntry::name);
  if (const toml::node* def = doc.get("default")) {
    const auto* name = def->as_string();
    if (name == nullptr) return bad("\"default\" is not a string");
    // Runs after the services are loaded because it searches them. It upholds the rule that a
    // non-empty default names an entry in the list, which ChosenService relies on when it
    // dereferences the lookup.
    if (config.Lookup(name->get()) == nullptr) {
      return bad(Sprintf("the default service %q is not among its services", name->get()));
    }
    config.default_ = name->get();
  }
  return config;
}

// The new text goes to a temporary file that is synced and then renamed over the target, so a
// failure before the rename leaves the old file as it was.
Result<void> ServiceConfig::Save(const std::filesystem::path& path) const {
  // A link to the file (a dotfile kept elsewhere) stays one: the file it
  // names is the one replaced.
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::is_symlink(path, ec) ? std::filesystem::weakly_canonical(path, ec) : path;
  const std::filesystem::path dir = target.parent_path();
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("cannot write %q: %s", target.string(), why));
  };
  if (auto ok = makeDirs(dir); !ok) return ok;

  toml::table doc;
  // An empty default is left out rather than written as "", which Load would refuse as a name not
  // among the services.
  if (!default_.empty()) doc.insert("default", default_);
  toml::table services;
  for (const auto& s : services_) {
    services.insert(s.name, toml::table{{"url", s.url}, {"key", s.key}});
  }
  doc.insert("services", std::move(services));
  std::ostringstream text;
  text << "# varnolt's stored services; it holds API keys, so keep it private (mode 0600).\n"
       << doc << "\n";

  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. mkstemp overwrites the X's in place, so `temp` holds the real name afterwards.
  std::string temp = (dir / ".config.toml.XXXXXX").string();
  closer fd{::mkstemp(temp.data())};
  if (fd.fd < 0) return fail(std::strerror(errno));
  // For failures once the temporary file exists: removes it, then reports. The callers pass
  // strerror's text as an argument, so errno is read before unlink can change it.
  auto abandon = [&](std::string_view why) {
    ::unlink(temp.c_str());
    return fail(why);
  };
  if (::fchmod(fd.fd, 0600) != 0) return abandon(std::strerror(errno));
  if (auto ok = writeAll(fd.fd, text.str()); !ok) return abandon(ok.error().Text());
  // Synced before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd.fd) != 0) return abandon(std::strerror(errno));
  // Closed by hand because the destructor cannot report an error. The descriptor is set to -1 on
  // both outcomes so that `closer` does not close the number again.
  if (::close(fd.fd) != 0) {
    fd.fd = -1;
    return abandon(std::strerror(errno));
  }
  fd.fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(std::strerror(errno));
  // The rename itself reaches the disk with the directory.
  if (closer d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; d.fd >= 0) {
    ::fsync(d.fd);
  }
  return {};
}

// The pointer leads into the vector, so a later Add or Remove can invalidate it.
const ServiceEntry* ServiceConfig::Lookup(std::string_view name) const {
  auto it = std::ranges::find(services_, name, &ServiceEntry::name);
  return it == services_.end() ? nullptr : &*it;
}

// All checks come before the first change, so a refused entry leaves the configuration untouched.
Result<void> ServiceConfig::Add(ServiceEntry entry) {
  if (auto ok = CheckServiceName(entry.name); !ok) return ok;
  if (auto ok = CheckServiceURL(entry.url); !ok) return ok;
  if (!IsUsableKey(entry.key)) return Fail("the API key is empty or holds a control character");
  if (!printableASCII(entry.key, true)) {
    return Fail("the API key holds a byte that is not printable ASCII");
  }
  // Must come before the insertion, while the list is still empty, and before `entry` is moved
  // from. Adding to a list that has services but no default does not set one.
  if (services_.empty()) default_ = entry.name;
  // Gives the first name not less than the new one: either the entry to replace or the place that
  // keeps the order. With "dev" and "prod" stored, "live" goes in before "prod".
  auto it = std::ranges::lower_bound(services_, entry.name, {}, &ServiceEntry::name);
  if (it != services_.end() && it->name == entry.name) {
    *it = std::move(entry);
  } else {
    services_.insert(it, std::move(entry));
  }
  return {};
}

bool ServiceConfig::Remove(std::string_view name) {
  const auto removed = std::erase_if(services_, [&](const auto& s) { return s.name == name; });
  // No other service takes over as default; until SetDefault is called, or a service is added to
  // an empty list, there is none.
  if (removed != 0 && default_ == name) default_.clear();
  return removed != 0;
}

Result<void> ServiceConfig::SetDefault(std::string_view name) {
  if (Lookup(name) == nullptr) {
    return Fail(Errorf("no service %q; see \"varnolt service ls\"", name));
  }
  default_ = std::string(name);
  return {};
}

// Only works out the path from the environment; it neither looks for the file nor creates
// anything.
Result<std::filesystem::path> ConfigPath() {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME counts as unset, as the convention says.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return Fail("no place for the config file: set HOME or XDG_CONFIG_HOME");
  }
  return base / "varnolt" / "config.toml";
}

Result<ServiceEntry> LookupService(const std::string& name) {
  if (auto ok = CheckServiceName(name); !ok) return Fail(ok.error());
  auto path = ConfigPath();
  if (!path) return Fail(path.error());
  auto config = ServiceConfig::Load(*path);
  if (!config) return Fail(config.error());
  const ServiceEntry* entry = config->Lookup(name);
  if (entry == nullptr) {
    return Fail(Errorf("no service %q in %q; see \"varnolt service ls\"", name, path->string()));
  }
  // Returned as a copy, since `entry` points into `config`, which ends with this function.
  return *entry;
}

Result<std::optional<ServiceEntry>> ChosenService(const Global& g) {
  std::string name = g.service;
  if (name.empty()) {
    // A variable set to the empty string leaves `name` empty and so counts as unset.
    if (const char* env = std::getenv("VARNOLT_SERVICE"); env != nullptr) name = env;
  }
  if (!name.empty()) {
    auto entry = LookupService(name);
    if (!entry) return Fail(entry.error());
    return std::move(*entry);
  }
  auto path = ConfigPath();
  // With no service named, having no place for a config file just means no service. When one was
  // named, LookupService turns the same condition into an error.
  if (!path) return std::nullopt;
  auto config = ServiceConfig::Load(*path);
  if (!config) return Fail(config.error());
  if (config->Default().empty()) return std::nullopt;
  return *config->Lookup(config->Default());
}

}  // namespace varnolt::cli
