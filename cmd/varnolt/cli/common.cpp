#include "cmd/varnolt/cli/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/varnolt/cli/config.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/url.hpp"
#include "varnolt/base/utf8.hpp"
#include "varnolt/multiaddr/multiaddr.hpp"

namespace varnolt::cli {

namespace {

// Only a key file's first line counts; a longer one is no key.
constexpr std::size_t kMaxKeyLine = 64 << 10;

// Trailing blanks and line ends are not part of a key (an editor or `echo`
// leaves them).
void trimKey(std::string& key) {
  while (!key.empty() &&
         (key.back() == '\n' || key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
    key.pop_back();
  }
}

bool hasControl(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

// Read by descriptor, so that a directory (which a stream opens without
// complaint) is refused by name, and a pipe such as a shell's process
// substitution still serves.
Result<std::string> ReadKeyFile(const std::string& path) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("cannot read the key file %q: %s", path, why));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("is a directory");
  return ReadKeyLine(fd, Sprintf("the key file %q", path));
}

namespace {

// The password of the service URL as it stands in the URL and, when it
// holds escapes, unescaped; each masked where it follows ":" and precedes
// "@", as in a URL's user information.
std::vector<std::string>& urlPasswords() {
  static std::vector<std::string> passwords;
  return passwords;
}

// Found as the transport's redaction finds it, so that the two agree on
// what the password is.
void rememberPassword(std::string_view url) {
  auto& passwords = urlPasswords();
  passwords.clear();
  const std::optional<std::string_view> raw = URLPassword(url);
  if (!raw || raw->empty()) return;
  passwords.emplace_back(*raw);
  if (auto plain = PathUnescape(*raw); plain && *plain != *raw) {
    passwords.push_back(std::move(*plain));
  }
}

std::chrono::milliseconds millis(double seconds) {
  if (seconds <= 0) return std::chrono::milliseconds(0);
  // A positive bound stays one: rounding never turns it into "none".
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000)));
}

}  // namespace

Result<std::string> ReadKeyLine(int fd, std::string_view what) {
  std::string text;
  char buf[4096];
  while (text.find('\n') == std::string::npos && text.size() <= kMaxKeyLine) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("cannot read %s: %s", what, std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = text.find('\n');
  if (end == std::string::npos && text.size() > kMaxKeyLine) {
    return Fail(Errorf("cannot read %s: its first line is longer than any key", what));
  }
  if (end != std::string::npos) text.resize(end);
  trimKey(text);
  if (text.empty()) return Fail(Errorf("%s holds no key", what));
  if (hasControl(text)) return Fail(Errorf("the key in %s holds a control character", what));
  return text;
}

bool IsUsableKey(std::string_view key) { return !key.empty() && !hasControl(key); }

Result<Client> Connect(const Global& g) {
  std::string url = g.url;
  if (url.empty()) {
    if (const char* env = std::getenv("PS_URL"); env != nullptr) url = env;
  }
  std::optional<std::string> key;
  if (!g.key_file.empty()) {
    auto k = ReadKeyFile(g.key_file);
    if (!k) return Fail(k.error());
    key = std::move(*k);
  } else if (const char* env = std::getenv("PS_KEY"); env != nullptr) {
    key = env;
    trimKey(*key);
    if (hasControl(*key)) return Fail("the API key of PS_KEY holds a control character");
  }
  // A stored service is the last resort for the URL, and its key goes only
  // with its own URL, never to one given by hand.
  if (url.empty()) {
    auto service = ChosenService(g);
    if (!service) return Fail(service.error());
    if (!*service) {
      return Fail(
          "no pinning service URL: give --url or set PS_URL, or pick a stored service "
          "with --service NAME (\"varnolt service add\" stores one)");
    }
    url = (*service)->url;
    if (!key) key = std::move((*service)->key);
  }
  rememberPassword(url);
  if (!key) {
    const char* named = std::getenv("VARNOLT_SERVICE");
    return Fail(!g.service.empty() || (named != nullptr && *named != '\0')
                    ? "no API key: set PS_KEY or give --key-file (with --url or PS_URL, no "
                      "stored service is used)"
                    : "no API key: set PS_KEY or give --key-file");
  }
  return ConnectWith(g, std::move(url), std::move(*key));
}

Result<Client> ConnectWith(const Global& g, std::string url, std::string key) {
  rememberPassword(url);
  ClientOptions o;
  o.RequestTimeout = millis(g.request_timeout);
  o.Retries = g.retries;
  o.CAFile = g.ca_file;
  o.UserAgentSuffix = "cli";
  o.MaxBodySize = static_cast<std::size_t>(g.max_body_size);
  o.StallTimeout = millis(g.stall_timeout);
  o.ConnectTimeout = millis(g.connect_timeout);
  return NewClientWithOptions(std::move(url), std::move(key), std::move(o));
}

namespace {

// Printable's text appended to `out`, so that a table line takes its cells
// without a text of their own each.
void appendPrintable(std::string& out, std::string_view text) {
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7f; };
  if (std::all_of(text.begin(), text.end(), plain)) {
    out.append(text);
    return;
  }
  out.reserve(out.size() + text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (plain(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    const auto [rune, size] = utf8::Decode(text.substr(i));
    if (size != 0 && IsPrintableRune(rune)) {
      out.append(text.substr(i, size));
      i += size;
      continue;
    }
    // Quote's escape of the one rune (or byte that is not UTF-8), without
    // its quotes.
    const std::size_t n = size == 0 ? 1 : size;
    const std::string quoted = Quote(text.substr(i, n));
    out.append(quoted, 1, quoted.size() - 2);
    i += n;
  }
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  appendPrintable(out, text);
  return out;
}

std::string Masked(std::string_view text) {
  std::string out(text);
  for (const auto& password : urlPasswords()) {
    const std::string secret = ":" + password + "@";
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + 7)) {
      out.replace(at, secret.size(), ":xxxxx@");
    }
  }
  return out;
}

Table::Table(std::vector<std::pair<std::string, std::size_t>> columns)
    : columns_(std::move(columns)) {}

void Table::Header() const {
  std::vector<std::string> names;
  for (const auto& [name, width] : columns_) names.push_back(name);
  Row(names);
}

void Table::Row(const std::vector<std::string>& cells) const { Out(Line(cells)); }

std::string Table::Line(const std::vector<std::string>& cells) const {
  const std::vector<std::string_view> views(cells.begin(), cells.end());
  return Line(std::span<const std::string_view>(views));
}

std::string Table::Line(std::span<const std::string_view> cells) const {
  std::string line;
  std::size_t room = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    room += std::max(cells[i].size(), i < columns_.size() ? columns_[i].second : 0) + 2;
  }
  line.reserve(room);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t start = line.size();
    appendPrintable(line, cells[i]);
    if (i + 1 == cells.size()) break;
    const std::size_t size = line.size() - start;
    const std::size_t width = i < columns_.size() ? columns_[i].second : 0;
    line.append(size < width ? width - size : 0, ' ');
    line += "  ";
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

const Table& PinTable() {
  static const Table table(
      {{"REQUESTID", 32}, {"STATUS", 7}, {"CREATED", 20}, {"CID", 59}, {"NAME", 0}});
  return table;
}

void PinRow(const PinStatusGetter& ps) { Out(PinLine(ps)); }

std::string PinLine(const PinStatusGetter& ps) {
  auto pin = ps.GetPin();
  const cid::Cid c = pin->GetCid();
  const std::string id = ps.GetRequestId();
  const Status status = ps.GetStatus();
  const std::string created = ps.GetCreated().UTC().FormatRFC3339();
  const std::string cid = c.Defined() ? c.String() : "-";
  const std::string name = pin->GetName();
  const std::string_view cells[] = {id, status.Text(), created, cid, name};
  return PinTable().Line(cells);
}

void Out(std::string_view line) {
  // One call, so that lines written from several threads never mix.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void Err(std::string_view line) {
  std::string text = "varnolt: ";
  text.append(Printable(Masked(line)));
  text.push_back('\n');
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

Result<StringMap> ParseMeta(const std::vector<std::string>& entries) {
  StringMap meta;
  for (const auto& e : entries) {
    const auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Fail(Errorf("meta entry %q is not key=value", e));
    }
    meta[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return meta;
}

Result<std::vector<std::shared_ptr<const multiaddr::Multiaddr>>> ParseOrigins(
    const std::vector<std::string>& texts) {
  std::vector<std::shared_ptr<const multiaddr::Multiaddr>> out;
  for (const auto& t : texts) {
    auto m = multiaddr::NewMultiaddr(t);
    if (!m) return Fail(Error::Wrap(Sprintf("origin %q", t), m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace varnolt::cli
