#include "cmd/varnolt/cli/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/url.hpp"

namespace varnolt::cli {

namespace {

// Far above any list of services a person keeps; a bound on what is read.
constexpr std::size_t kMaxConfigSize = 1 << 20;
constexpr std::size_t kMaxNameSize = 64;
// Bounds on the file's structure, far above what a file of services holds
// ("services.NAME.url"): the TOML parser recurses for each dotted part of
// a key and each level of nesting, so that a few hundred KB of dots would
// overflow its stack.
constexpr std::size_t kMaxKeySize = 1024;
constexpr std::size_t kMaxKeyParts = 32;
constexpr std::size_t kMaxNesting = 32;
// How long a change waits for another varnolt's change of the file, which
// takes milliseconds.
constexpr std::chrono::seconds kLockWait{30};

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

// The directory of the file, refused when group or others can change it:
// they could put a file of their own in the file's place. A missing one
// passes; it is made private.
Result<void> checkDirectory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Errorf("cannot read the directory %q: %s", dir.string(), std::strerror(errno)));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Fail(
        Errorf("the directory %q of the config file belongs to another user, who could put a "
               "file of their own in its place; keep the config file in a directory of yours",
               dir.string()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(
        Errorf("the directory %q of the config file can be changed by others (mode %s), who "
               "could put a file of their own in its place; make it private with: chmod 700 %s",
               dir.string(), modeText(st.st_mode), shellWord(dir.string())));
  }
  return {};
}

// The directory of the file and, for a link, that of the file it names.
Result<void> checkDirectories(const std::filesystem::path& path) {
  if (auto ok = checkDirectory(path.parent_path()); !ok) return ok;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    const auto target = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return checkDirectory(target.parent_path());
  }
  return {};
}

// The file's text, refused unless only its owner, the user, can read or
// change it: it holds keys, and whoever may write it may point a stored
// key at a service of their own.
Result<std::optional<std::string>> readPrivate(const std::filesystem::path& path) {
  const std::string p = path.string();
  auto fail = [&](std::string_view why) { return Fail(Errorf("cannot read %q: %s", p, why)); };
  if (auto ok = checkDirectories(path); !ok) return Fail(ok.error());
  // Opened without waiting, so that a FIFO in its place is refused below
  // instead of holding the command until something writes to it.
  closer fd{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (fd.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) {
    return Fail(
        Errorf("the config file %q holds API keys and belongs to another user; "
               "it must be yours and readable only by you",
               p));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Fail(
        Errorf("the config file %q holds API keys but others can read or change it "
               "(mode %s); make it private with: chmod 600 %s",
               p, modeText(st.st_mode), shellWord(p)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigSize) return fail("larger than 1 MiB");
  std::string text;
  char buf[8192];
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

// The index just past the TOML string that starts at `i` (with a quote):
// basic or literal, on one line or on many. One on a line ends at the
// line's end when unclosed, as the parser's error will say.
std::size_t stringEnd(std::string_view text, std::size_t i) {
  const char q = text[i];
  const bool basic = q == '"';
  const std::string_view triple = basic ? "\"\"\"" : "'''";
  if (text.substr(i, 3) == triple) {
    for (std::size_t j = i + 3; j < text.size();) {
      if (basic && text[j] == '\\') {
        j += 2;
      } else if (text.substr(j, 3) == triple) {
        // Up to two more quotes are the string's own, before the closing three.
        j += 3;
        for (int extra = 0; extra < 2 && j < text.size() && text[j] == q; ++extra) ++j;
        return j;
      } else {
        ++j;
      }
    }
    return text.size();
  }
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != '\n') {
    if (text[j] == q) return j + 1;
    j += basic && text[j] == '\\' && j + 1 < text.size() && text[j + 1] != '\n' ? 2 : 1;
  }
  return j;
}

// Where the text first passes a bound on keys or nesting, as "line N:
// what"; empty when it stays within them. A pass over TOML's lexical shape
// only: strings and comments are skipped, since what they hold is neither
// key nor nesting; a key is measured where one stands (a line's start, a
// table header, after "{" or "," in an inline table); arrays and inline
// tables are counted as they open. What is not TOML is left to the parser
// to refuse.
std::string beyondBounds(std::string_view text) {
  std::size_t line = 1;
  std::vector<char> open;  // the arrays ('[') and inline tables ('{') not yet closed
  bool in_key = true;
  bool header = false;
  std::size_t key_size = 0, key_parts = 1;
  const auto start_key = [&] {
    in_key = true;
    key_size = 0;
    key_parts = 1;
  };
  const auto over = [&](std::string_view what) {
    return Sprintf("line %d: %s", static_cast<int>(line), what);
  };
  const std::string too_long = Sprintf("a key longer than %d bytes", static_cast<int>(kMaxKeySize));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (open.empty()) {
        start_key();
        header = false;
      }
    } else if (c == '#') {
      i = std::min(text.find('\n', i), text.size()) - 1;
    } else if (c == '"' || c == '\'') {
      const std::size_t end = stringEnd(text, i);
      if (in_key && (key_size += end - i) > kMaxKeySize) return over(too_long);
      line += static_cast<std::size_t>(std::count(text.begin() + i, text.begin() + end, '\n'));
      i = end - 1;
    } else if (in_key) {
      if (c == '.') {
        if (++key_parts > kMaxKeyParts) {
          return over(
              Sprintf("a key of more than %d dotted parts", static_cast<int>(kMaxKeyParts)));
        }
      } else if (c == '=' || (header && c == ']')) {
        in_key = false;
      } else if (c == '[' && open.empty() && key_size == 0 && key_parts == 1) {
        header = true;
      } else if (c == '}' && !open.empty()) {
        open.pop_back();  // an empty inline table
        in_key = false;
      } else if (c != ' ' && c != '\t' && c != '\r' && ++key_size > kMaxKeySize) {
        return over(too_long);
      }
    } else if (c == '[' || c == '{') {
      open.push_back(c);
      if (open.size() > kMaxNesting) {
        return over(Sprintf("arrays or inline tables nested more than %d deep",
                            static_cast<int>(kMaxNesting)));
      }
      if (c == '{') start_key();
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      start_key();
    }
  }
  return {};
}

}  // namespace

namespace {

bool isSlash(char c) { return c == '/' || c == '\\'; }

// The message for a URL whose scheme is mistyped ("http:/host",
// "https//host", "http:\\host") or missing, with the form to give; empty
// when it has "://".
std::string schemeFault(std::string_view url, const std::string& shown) {
  if (url.find("://") != std::string_view::npos) return {};
  for (const std::string_view scheme : {"https", "http"}) {
    if (url.size() <= scheme.size() || !ascii::EqualFold(url.substr(0, scheme.size()), scheme)) {
      continue;
    }
    std::string_view rest = url.substr(scheme.size());
    if (!rest.starts_with(':') && !isSlash(rest.front())) continue;
    if (rest.starts_with(':')) rest.remove_prefix(1);
    if (rest.empty() || !isSlash(rest.front())) continue;
    while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);
    // The masked text past the same number of bytes.
    const std::string_view shown_rest =
        std::string_view(shown).substr(std::min(shown.size(), url.size() - rest.size()));
    return Sprintf("the service URL %q has a mistyped scheme: give it as %s://%s", shown,
                   ascii::ToLower(url.substr(0, scheme.size())), shown_rest);
  }
  return Sprintf("the service URL %q has no scheme: give it as https://%s", shown, shown);
}

}  // namespace

Result<std::string> CheckServiceURL(std::string_view url) {
  const std::string shown = MaskedURL(url);
  if (!printableASCII(url, false)) {
    return Fail(
        Errorf("the service URL %q: only printable ASCII (escape the rest as %%XX)", shown));
  }
  if (const std::string fault = schemeFault(url, shown); !fault.empty()) return Fail(fault);
  auto u = ParseURL(url);
  if (!u) {
    // The parser's words quote the URL they were given: those for the
    // masked one say the same where the fault is not in the password.
    auto masked = ParseURL(shown);
    if (!masked) return Fail(masked.error());
    return Fail(
        Errorf("the service URL %q is not a valid URL: escape what its user name and password hold "
               "as %%XX",
               shown));
  }
  switch (HttpURLFaultOf(*u)) {
    case HttpURLFault::kNotHttp:
      return Fail(Errorf("the service URL %q is not http or https: give an http:// or https:// URL",
                         shown));
    case HttpURLFault::kNoHost:
      return Fail(Errorf("the service URL %q has no host", shown));
    case HttpURLFault::kNone:
      break;
  }
  // Every request's path and query follow the base URL: one of its own
  // would end up in the middle ("?x=1/pins").
  if (!u->RawQuery.empty() || u->ForceQuery) {
    return Fail(
        Errorf("the service URL %q has a query (\"?...\"), which the requests' paths would follow: "
               "give the base URL without it",
               shown));
  }
  if (!u->Fragment.empty() || url.find('#') != std::string_view::npos) {
    return Fail(Errorf("the service URL %q has a fragment (\"#...\"): give it without", shown));
  }
  // Every path starts with "/": a base URL ending with one would give
  // "//pins", which services answer with 404.
  std::string out(url);
  while (out.ends_with('/')) out.pop_back();
  return out;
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
  if (!*text) return config;
  const std::string p = path.string();
  if (const std::string over = beyondBounds(**text); !over.empty()) {
    return Fail(Errorf("the config file %q is refused at %s", p, over));
  }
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
      const auto url = fields ? fields->get_as<std::string>("url") : nullptr;
      const auto key_value = fields ? fields->get_as<std::string>("key") : nullptr;
      if (url == nullptr || key_value == nullptr) {
        return bad(Sprintf("the service %q needs a url and a key, each a string", entry.name));
      }
      entry.url = url->get();
      entry.key = key_value->get();
      auto url_ok = CheckServiceURL(entry.url);
      if (!url_ok) return bad(Sprintf("the service %q: %s", entry.name, url_ok.error().Text()));
      entry.url = std::move(*url_ok);
      if (!IsUsableKey(entry.key) || !printableASCII(entry.key, true)) {
        return bad(Sprintf(
            "the key of the service %q is empty, or holds a control character or a byte that is "
            "not printable ASCII",
            entry.name));
      }
      config.services_.push_back(std::move(entry));
    }
  }
  std::ranges::sort(config.services_, {}, &ServiceEntry::name);
  if (const toml::node* def = doc.get("default")) {
    const auto* name = def->as_string();
    if (name == nullptr) return bad("\"default\" is not a string");
    if (config.Lookup(name->get()) == nullptr) {
      return bad(Sprintf("the default service %q is not among its services", name->get()));
    }
    config.default_ = name->get();
  }
  return config;
}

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
  if (auto ok = checkDirectories(path); !ok) return ok;

  toml::table doc;
  if (!default_.empty()) doc.insert("default", default_);
  toml::table services;
  for (const auto& s : services_) {
    services.insert(s.name, toml::table{{"url", s.url}, {"key", s.key}});
  }
  doc.insert("services", std::move(services));
  std::ostringstream text;
  text << "# varnolt's stored services; it holds API keys, so keep it private (mode 0600).\n"
       << doc << "\n";

  std::string temp = (dir / ".config.toml.XXXXXX").string();
  closer fd{::mkstemp(temp.data())};
  if (fd.fd < 0) return fail(std::strerror(errno));
  auto abandon = [&](std::string_view why) {
    ::unlink(temp.c_str());
    return fail(why);
  };
  if (::fchmod(fd.fd, 0600) != 0) return abandon(std::strerror(errno));
  if (auto ok = writeAll(fd.fd, text.str()); !ok) return abandon(ok.error().Text());
  if (::fsync(fd.fd) != 0) return abandon(std::strerror(errno));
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

Result<void> ServiceConfig::Update(const std::filesystem::path& path,
                                   const std::function<Result<void>(ServiceConfig&)>& change) {
  const std::string lock_path = path.string() + ".lock";
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("cannot lock %q: %s", lock_path, why));
  };
  if (auto ok = makeDirs(path.parent_path()); !ok) return ok;
  if (auto ok = checkDirectories(path); !ok) return ok;
  // The lock file is never removed: a process waiting on a removed one
  // would hold a lock that no longer keeps anyone out.
  closer lock{::open(lock_path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600)};
  if (lock.fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(lock.fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("not a regular file of yours; remove it");
  }
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(std::strerror(errno));
    if (std::chrono::steady_clock::now() > until) {
      return fail(Sprintf("another varnolt has been changing the config file for %d s",
                          static_cast<int>(kLockWait.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Read again under the lock: what another process changed meanwhile is
  // kept. The lock goes with the descriptor, once the file is renamed.
  auto config = Load(path);
  if (!config) return Fail(config.error());
  if (auto ok = change(*config); !ok) return ok;
  return config->Save(path);
}

// The pointer leads into the vector, so a later Add or Remove can invalidate it.
const ServiceEntry* ServiceConfig::Lookup(std::string_view name) const {
  auto it = std::ranges::find(services_, name, &ServiceEntry::name);
  return it == services_.end() ? nullptr : &*it;
}

Result<void> ServiceConfig::Add(ServiceEntry entry) {
  if (auto ok = CheckServiceName(entry.name); !ok) return ok;
  auto url = CheckServiceURL(entry.url);
  if (!url) return Fail(url.error());
  entry.url = std::move(*url);
  if (!IsUsableKey(entry.key)) return Fail("the API key is empty or holds a control character");
  if (!printableASCII(entry.key, true)) {
    return Fail("the API key holds a byte that is not printable ASCII");
  }
  if (services_.empty()) default_ = entry.name;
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

Result<std::optional<ServiceEntry>> DefaultService() {
  auto path = ConfigPath();
  if (!path) return std::nullopt;
  auto config = ServiceConfig::Load(*path);
  if (!config) return Fail(config.error());
  if (config->Default().empty()) return std::nullopt;
  return *config->Lookup(config->Default());
}

}  // namespace varnolt::cli
