#include "cmd/varnolt/cli/common.hpp"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cmd/varnolt/cli/config.hpp"
#include "cmd/varnolt/cli/debug.hpp"
#include "cmd/varnolt/cli/pin_row.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/base/url.hpp"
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

// The secrets that Masked hides: the passwords of the service URLs Connect
// and ConnectWith were given, in every form a message may show them, and
// their keys. Kept for every service of the command (a copy has two).
struct secrets {
  std::vector<std::string> passwords;  // longest first
  std::vector<std::string> keys;
};

secrets& knownSecrets() {
  static secrets s;
  return s;
}

void remember(std::vector<std::string>& list, std::string secret) {
  if (secret.empty() || std::find(list.begin(), list.end(), secret) != list.end()) return;
  list.push_back(std::move(secret));
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

bool isSlash(char c) { return c == '/' || c == '\\'; }

// The user information of a URL whatever its shape: after a scheme and
// slashes however mistyped ("http://", "http:/", "http//", "ftp://"), after
// leading slashes, or from the start ("user:pw@host"), up to the "@" before
// the host. A password that holds a raw "/", "?" or "#" ends the host part
// early for a parser, which then reads what precedes it as a port: when
// that is no number, the first "@" after it ends the user information.
// Empty when there is none.
std::string_view userInfo(std::string_view url) {
  // "user:/pw/x@host": a password that starts with "/" reads as a scheme
  // and a path, and no URL without a "//" has user information there, so
  // all up to the last "@" is it.
  const auto without_slashes = [url]() -> std::string_view {
    const std::size_t at = url.rfind('@');
    if (url.find("//") != std::string_view::npos || at == std::string_view::npos ||
        url.substr(0, at).find(':') == std::string_view::npos) {
      return {};
    }
    return url.substr(0, at);
  };
  std::size_t start = 0;
  while (start < url.size() && (ascii::IsLetter(url[start]) || ascii::IsDigit(url[start]) ||
                                url[start] == '+' || url[start] == '.' || url[start] == '-')) {
    ++start;
  }
  if (start > 0 && start < url.size() && url[start] == ':') ++start;
  if (start < url.size() && isSlash(url[start])) {
    while (start < url.size() && isSlash(url[start])) ++start;
  } else {
    start = 0;
  }
  const std::size_t host_end = std::min(url.find_first_of("/\\?#", start), url.size());
  const std::string_view host = url.substr(start, host_end - start);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    return host.substr(0, at);
  }
  const std::size_t colon = host.find(':');
  const std::size_t at = url.find('@', host_end);
  if (colon == std::string_view::npos || colon + 1 == host.size() || at == std::string_view::npos ||
      std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                  [](char c) { return ascii::IsDigit(c); })) {
    return without_slashes();
  }
  return url.substr(start, at - start);
}

// Remembers the URL's password in each form a message may show it: as
// given, unescaped, escaped as %q escapes it, and cut where a parser would
// cut it (at a raw "/", "?" or "#"). The transport's reading of a well-formed
// URL is among them, so that the two agree on what the password is.
void rememberPassword(std::string_view url) {
  auto& passwords = knownSecrets().passwords;
  std::vector<std::string> found;
  if (const std::string_view info = userInfo(url); info.find(':') != std::string_view::npos) {
    found.emplace_back(info.substr(info.find(':') + 1));
  }
  if (const std::optional<std::string_view> raw = URLPassword(url)) found.emplace_back(*raw);
  for (std::size_t n = found.size(), i = 0; i < n; ++i) {
    const std::string password = found[i];
    if (auto plain = PathUnescape(password)) found.push_back(std::move(*plain));
    if (const std::size_t cut = password.find_first_of("/\\?#"); cut != std::string::npos) {
      found.push_back(password.substr(0, cut));
    }
  }
  for (std::size_t n = found.size(), i = 0; i < n; ++i) {
    const std::string quoted = Quote(found[i]);
    found.push_back(quoted.substr(1, quoted.size() - 2));
  }
  for (auto& password : found) remember(passwords, std::move(password));
}

std::chrono::milliseconds millis(double seconds) {
  if (seconds <= 0) return std::chrono::milliseconds(0);
  // A positive bound stays one: rounding never turns it into "none".
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000)));
}

}  // namespace

std::string MaskedURL(std::string_view url) {
  const std::string_view info = userInfo(url);
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  const auto begin = static_cast<std::size_t>(info.data() - url.data()) + colon + 1;
  const auto end = static_cast<std::size_t>(info.data() - url.data()) + info.size();
  std::string out(url.substr(0, begin));
  out.append("xxxxx").append(url.substr(end));
  return out;
}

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

namespace {

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// PS_KEY's key: blanks and the line end dropped, as from a key file.
Result<std::string> keyOfEnvironment(std::string key) {
  trimKey(key);
  if (key.empty()) {
    return Fail("PS_KEY is set but empty: set it to the API key, or give --key-file");
  }
  if (hasControl(key)) return Fail("the API key of PS_KEY holds a control character");
  return key;
}

// The URL with its trailing "/" dropped, for telling whether two name the
// same service.
std::string_view withoutSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

// Which service a command talks to, and with which key. A flag on the
// command line beats the environment, which beats the config file, and a
// service named by --service (or VARNOLT_SERVICE) is taken whole, its URL
// with its stored key, over PS_URL and PS_KEY:
//
//   the URL  --url, the stored service of --service, that of
//            VARNOLT_SERVICE, PS_URL, the config file's default service;
//   the key  --key-file, else the one given with the URL: a stored
//            service's own key with its URL, PS_KEY with PS_URL (or with
//            --url when PS_URL is not set).
//
// A key goes only to the URL it was given for, so a mix is a usage error
// that names both sources: --url beside --service without --key-file (the
// stored key is for the service's URL), PS_KEY without PS_URL beside a
// stored service's URL, PS_KEY with a --url other than PS_URL. Empty
// variables count as unset, but PS_KEY where it would be the key.
Result<ServiceChoice> ChooseService(const Global& g) {
  const std::optional<std::string> ps_url = environment("PS_URL");
  const bool has_ps_url = ps_url && !ps_url->empty();
  std::optional<std::string> ps_key = environment("PS_KEY");
  if (has_ps_url) rememberPassword(*ps_url);
  if (!g.url.empty()) rememberPassword(g.url);
  std::string named = g.service;
  std::string named_by = "--service";
  if (named.empty()) {
    if (auto v = environment("VARNOLT_SERVICE"); v && !v->empty()) {
      named = std::move(*v);
      named_by = "VARNOLT_SERVICE";
    }
  }

  ServiceChoice c;
  std::optional<ServiceEntry> stored;
  if (!g.url.empty()) {
    c.url = g.url;
    c.url_from = "--url";
  } else if (!named.empty()) {
    auto entry = LookupService(named);
    if (!entry) return Fail(entry.error());
    stored = std::move(*entry);
    c.url_from = named_by;
  } else if (has_ps_url) {
    c.url = *ps_url;
    c.url_from = "PS_URL";
  } else {
    auto entry = DefaultService();
    if (!entry) return Fail(entry.error());
    if (!*entry) {
      return Fail(
          "no pinning service URL: give --url or set PS_URL, or pick a stored service with "
          "--service NAME (\"varnolt service add\" stores one)");
    }
    stored = std::move(**entry);
    c.url_from = "the default service";
  }
  if (stored) {
    rememberPassword(stored->url);
    c.url = stored->url;
    c.service = stored->name;
  }

  const bool has_ps_key = ps_key && !ps_key->empty();
  if (!g.key_file.empty()) {
    auto k = ReadKeyFile(g.key_file);
    if (!k) return Fail(k.error());
    c.key = std::move(*k);
    c.key_from = "--key-file";
  } else if (stored) {
    if (has_ps_key && !has_ps_url) {
      return Fail(Errorf(
          "PS_KEY is set, but the URL is the stored service %q's (%s), which has its own key: a "
          "key goes only to the URL it was given for; unset PS_KEY to use %s's key, or give "
          "the URL for PS_KEY with PS_URL or --url",
          stored->name, c.url_from, stored->name));
    }
    c.key = stored->key;
    c.key_from = "stored";
  } else if (c.url_from == "--url" && !g.service.empty()) {
    return Fail(
        Errorf("--url with --service %s: the key stored for %s goes only to its own URL; give "
               "--key-file for --url, or leave --url out",
               g.service, g.service));
  } else if (!ps_key) {
    return Fail(c.url_from == "--url"
                    ? "no API key for --url: set PS_KEY or give --key-file (a stored service's "
                      "key goes only to its own URL)"
                    : "no API key for PS_URL: set PS_KEY or give --key-file (a stored service's "
                      "key goes only to its own URL)");
  } else {
    if (c.url_from == "--url" && has_ps_url && withoutSlash(*ps_url) != withoutSlash(g.url)) {
      return Fail(
          Errorf("PS_KEY goes with PS_URL (%s), not with --url (%s): give --key-file for --url, or "
                 "leave --url out",
                 *ps_url, g.url));
    }
    auto k = keyOfEnvironment(std::move(*ps_key));
    if (!k) return Fail(k.error());
    c.key = std::move(*k);
    c.key_from = "PS_KEY";
  }
  auto url = CheckServiceURL(c.url);
  if (!url) return Fail(url.error());
  c.url = std::move(*url);
  return c;
}

std::string ServiceChoice::URLSource() const {
  if (url_from == "--service") return "--service " + service;
  if (url_from == "VARNOLT_SERVICE") return "VARNOLT_SERVICE=" + service;
  if (url_from == "the default service") return url_from + " " + service;
  return url_from;
}

std::string ServiceChoice::KeySource() const {
  return key_from == "stored" ? "the key stored with " + service : key_from;
}

std::string DescribeChoice(const ServiceChoice& c) {
  return Sprintf("%s (from %s), key from %s", MaskedURL(c.url), c.URLSource(), c.KeySource());
}

Result<Client> Connect(const Global& g) {
  auto choice = ChooseService(g);
  if (!choice) return Fail(choice.error());
  DebugNote(g, Sprintf("service %s", DescribeChoice(*choice)));
  return ConnectWith(g, std::move(choice->url), std::move(choice->key));
}

Result<Client> ConnectWith(const Global& g, std::string url, std::string key) {
  rememberPassword(url);
  remember(knownSecrets().keys, key);
  auto checked = CheckServiceURL(url);
  if (!checked) return Fail(checked.error());
  url = std::move(*checked);
  ClientOptions o;
  o.RequestTimeout = millis(g.request_timeout);
  o.Retries = g.retries;
  o.CAFile = g.ca_file;
  o.UserAgentSuffix = "cli";
  o.MaxBodySize = static_cast<std::size_t>(g.max_body_size);
  o.StallTimeout = millis(g.stall_timeout);
  o.ConnectTimeout = millis(g.connect_timeout);
  o.Trace = DebugTrace(g);
  return NewClientWithOptions(std::move(url), std::move(key), std::move(o));
}

namespace {

// Printable's text appended to `out`, so that a table line takes its cells
// without a text of their own each; the number of runes appended. Most
// cells are plain ASCII, whose runes are its bytes, counted at no cost.
std::size_t appendPrintable(std::string& out, std::string_view text) {
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7f; };
  if (std::all_of(text.begin(), text.end(), plain)) {
    out.append(text);
    return text.size();
  }
  const std::size_t start = out.size();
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
  return utf8::RuneCount(std::string_view(out).substr(start));
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  appendPrintable(out, text);
  return out;
}

namespace {

// Whether the character may stand in a URL's password, so that a short
// password is masked only where it is one: after ":" and up to a character
// that cannot continue it.
bool inPassword(char c) {
  return ascii::IsLetter(c) || ascii::IsDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%:").find(c) != std::string_view::npos;
}

// Replaces each `secret` in `out` for which `hidden` holds.
template <class Where>
void maskEach(std::string& out, std::string_view secret, Where hidden) {
  for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
    if (!hidden(at, at + secret.size())) {
      ++at;
      continue;
    }
    out.replace(at, secret.size(), "xxxxx");
    at += 5;
  }
}

}  // namespace

std::string Masked(std::string_view text) {
  std::string out(text);
  // Secrets long enough to be told from other text are masked wherever
  // they appear: a service may echo the key (in its error details, say), a
  // parser quote a piece of a password. A key too short for that is left
  // alone; a short password is masked where it stands as one.
  for (const auto& key : knownSecrets().keys) {
    if (key.size() >= 8) maskEach(out, key, [](std::size_t, std::size_t) { return true; });
  }
  for (const auto& password : knownSecrets().passwords) {
    const bool anywhere = password.size() >= 8;
    maskEach(out, password, [&](std::size_t begin, std::size_t end) {
      return anywhere ||
             (begin > 0 && out[begin - 1] == ':' && (end == out.size() || !inPassword(out[end])));
    });
  }
  return out;
}

Table::Table(std::vector<std::pair<std::string, std::size_t>> columns)
    : columns_(std::move(columns)) {}

Table Table::Fitted(const std::vector<std::vector<std::string>>& rows) const {
  auto fitted = columns_;
  for (auto& [name, width] : fitted) width = name.size();
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < fitted.size(); ++i) {
      fitted[i].second = std::max(fitted[i].second, utf8::RuneCount(Printable(row[i])));
    }
  }
  return Table(std::move(fitted));
}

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
  AppendLine(line, cells);
  return line;
}

void Table::AppendLine(std::string& line, std::span<const std::string_view> cells) const {
  const std::size_t begin = line.size();
  std::size_t room = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    room += std::max(cells[i].size(), i < columns_.size() ? columns_[i].second : 0) + 2;
  }
  line.reserve(begin + room);
  std::size_t runes = 0;  // the line's width so far
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t start = line.size();
    const std::size_t size = appendPrintable(line, cells[i]);
    if (i + 1 == cells.size()) {
      // The last cell gives way to the terminal's edge, with a mark that
      // it was cut. Asked once: a listing writes many rows.
      static const std::size_t cols = TerminalColumns(STDOUT_FILENO);
      // Nothing is cut from an empty cell, however far the others reach.
      if (cols > 0 && size > 0 && runes + size > cols) {
        const std::size_t keep = cols > runes + 1 ? cols - runes - 1 : 0;
        line.resize(start + utf8::PrefixOfRunes(std::string_view(line).substr(start), keep));
        line += "~";
      }
      break;
    }
    const std::size_t width = i < columns_.size() ? columns_[i].second : 0;
    const std::size_t pad = (size < width ? width - size : 0) + 2;
    line.append(pad, ' ');
    runes += size + pad;
  }
  while (line.size() > begin && line.back() == ' ') line.pop_back();
}

std::size_t TerminalColumns(int fd) {
  if (isatty(fd) != 1) return 0;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

const Table& PinTable() {
  static const Table table(
      {{"REQUESTID", 32}, {"STATUS", 7}, {"CREATED", 20}, {"CID", 59}, {"NAME", 0}});
  return table;
}

void PinRow(const PinStatusGetter& ps) { Out(PinLine(ps)); }

namespace {

// A row's cells: an undefined CID shows as "-".
std::array<std::string_view, 5> PinCellTexts(const PinRowTexts& t) {
  return {t.requestid, t.status, t.created, t.cid.empty() ? std::string_view("-") : t.cid, t.name};
}

}  // namespace

std::array<std::string, 5> PinCells(const PinStatusGetter& ps) {
  std::array<std::string, 5> scratch;
  const auto cells = PinCellTexts(PinRowOf(ps, scratch));
  return {std::string(cells[0]), std::string(cells[1]), std::string(cells[2]),
          std::string(cells[3]), std::string(cells[4])};
}

void AppendPinLine(std::string& line, const PinStatusGetter& ps,
                   std::array<std::string, 5>& scratch) {
  const auto cells = PinCellTexts(PinRowOf(ps, scratch));
  PinTable().AppendLine(line, cells);
}

std::string PinLine(const PinStatusGetter& ps) {
  std::string line;
  std::array<std::string, 5> scratch;
  AppendPinLine(line, ps, scratch);
  return line;
}

bool WantsHeader(const Global& g) { return !g.json && !g.quiet && !g.no_headers; }

std::string PinText(const Global& g, const PinStatusGetter& ps) {
  if (g.quiet) return Printable(ps.GetRequestId());
  if (g.json) return WireJSON(ps);
  return PinLine(ps);
}

PinOutput::PinOutput(const Global& g, bool streaming)
    : g_(g), streaming_(streaming || g.json || g.quiet), header_due_(WantsHeader(g)) {}

void PinOutput::End() {
  if (streaming_ && header_due_) PinTable().Header();
  header_due_ = false;
}

void PinOutput::Add(const PinStatusGetter& ps) {
  // The header waits for the first row: a command that fails before it
  // leaves no table behind.
  if (streaming_) End();
  if (streaming_ && g_.json && !g_.quiet) {
    // As Out writes it, in one call, from one buffer kept for every line.
    line_.clear();
    AppendWireJSON(line_, ps);
    line_.push_back('\n');
    WriteOut(line_);
  } else if (streaming_ && !g_.quiet) {
    // As above; the row's texts are read in place or made in buffers kept
    // for every row.
    line_.clear();
    AppendPinLine(line_, ps, cells_);
    line_.push_back('\n');
    WriteOut(line_);
  } else if (streaming_) {
    Out(PinText(g_, ps));
  } else {
    const std::array<std::string, 5> cells = PinCells(ps);
    held_.emplace_back(cells.begin(), cells.end());
  }
}

void PinOutput::Flush() {
  // No rows, no header: every request failed, and said so.
  if (streaming_ || held_.empty()) return;
  const Table table = PinTable().Fitted(held_);
  if (header_due_) table.Header();
  header_due_ = false;
  for (const auto& row : held_) table.Row(row);
  held_.clear();
  FlushOut();
}

void Out(std::string_view line) {
  // One call, so that lines written from several threads never mix.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  WriteOut(text);
}

namespace {
void writeError(std::string_view text);
void errorObject(std::optional<std::string_view> input, std::string_view text, const Error* e);
}  // namespace

void Err(std::string_view line) {
  if (JsonErrors()) {
    errorObject(std::nullopt, line, nullptr);
    return;
  }
  std::string text = "varnolt: ";
  text.append(Printable(Masked(line)));
  text.push_back('\n');
  writeError(text);
}

namespace {

// The errno of standard output's first failure; 0 while it has none.
std::atomic<int> outputErrno{0};

void outputFails(int err) {
  int none = 0;
  if (!outputErrno.compare_exchange_strong(none, err != 0 ? err : EIO)) return;
  // What the buffer still holds must not go out later (at the exit's flush,
  // once the disk has room again) after the lines that were lost.
  flockfile(stdout);
  __fpurge(stdout);
  funlockfile(stdout);
}

}  // namespace

bool OutputFailed() { return outputErrno.load(std::memory_order_relaxed) != 0; }

bool WriteOut(std::string_view bytes) {
  if (OutputFailed()) return false;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) return true;
  outputFails(errno);
  return false;
}

bool FlushOut() {
  if (OutputFailed()) return false;
  errno = 0;
  if (std::fflush(stdout) == 0) return true;
  outputFails(errno);
  return false;
}

int FinishOutput(int status) {
  FlushOut();
  // A write that went round these (a library's own) leaves the stream's
  // error mark.
  if (!OutputFailed() && std::ferror(stdout) != 0) outputFails(EIO);
  if (!OutputFailed()) return status;
  Err(Sprintf("cannot write standard output: %s", std::strerror(outputErrno.load())));
  // Said once: the output of a command that ran another parse (help
  // COMMAND) is finished by both.
  ResetOutput();
  return Combine(status, kExitFailed);
}

void ResetOutput() {
  outputErrno = 0;
  std::clearerr(stdout);
}

void Warn(std::string_view what, std::string_view text) {
  if (!JsonErrors()) {
    Err(Sprintf("%s: warning: %s", what, text));
    return;
  }
  std::string line;
  json::Writer w(line);
  w.BeginObject().Key("warning").String(Masked(Sprintf("%s: %s", what, text))).EndObject();
  line.push_back('\n');
  writeError(line);
}

void WarnOfListing(std::string_view what, const ListingReport& report, std::string_view undone) {
  for (const auto& w : report.warnings) Warn(what, w);
  if (report.nothingSent && !undone.empty()) {
    Warn(what, Sprintf("the service answered the listing with an empty body, not even an empty "
                       "list: nothing to %s",
                       undone));
  }
}

std::string Explained(const Error& e) {
  std::string text = e.Text();
  if (FailureOf(e)) return text;
  // Nothing answered: say what kept the answer away where the transport's
  // words tell it, which "empty response" alone does not.
  constexpr std::string_view kEmpty = "empty response from remote pinning service";
  const std::size_t at = text.find(kEmpty);
  if (at == std::string::npos) return text;
  if (text.find("Failed to connect to") != std::string::npos ||
      text.find("Couldn't connect to server") != std::string::npos) {
    text.replace(at, kEmpty.size(), "cannot connect to the service (is it running at that URL?)");
  } else if (text.find("Could not resolve host") != std::string::npos) {
    text.replace(at, kEmpty.size(), "cannot find the service's host (is the URL right?)");
  }
  return text;
}

int FailedWith(const Error& e) {
  const auto f = FailureOf(e);
  return f && (f->Status == 401 || f->Status == 403) ? kExitKeyRefused : kExitFailed;
}

namespace {

std::atomic<bool> jsonErrors{false};

// The members of an error object after "input": "error", then the
// service's answer ("http_status", "reason", "details"), null where there
// is none, so that every object has the same members.
void errorMembers(json::Writer& w, std::string_view text, const Error* e) {
  w.Key("error").String(Masked(text));
  const auto f = e != nullptr ? FailureOf(*e) : std::nullopt;
  w.Key("http_status");
  if (f) {
    w.Int(f->Status);
  } else {
    w.Null();
  }
  // The service's own words may echo the key or the URL.
  w.Key("reason");
  if (f && !f->Reason.empty()) {
    w.String(Masked(f->Reason));
  } else {
    w.Null();
  }
  w.Key("details");
  if (f && f->HasDetails) {
    w.String(Masked(f->Details));
  } else {
    w.Null();
  }
}

void writeError(std::string_view text) {
  FlushOut();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// One error object a line on standard error.
void errorObject(std::optional<std::string_view> input, std::string_view text, const Error* e) {
  std::string line;
  json::Writer w(line);
  w.BeginObject().Key("input");
  if (input) {
    w.String(Masked(*input));
  } else {
    w.Null();
  }
  errorMembers(w, text, e);
  w.EndObject();
  line.push_back('\n');
  writeError(line);
}

}  // namespace

void SetJsonErrors(bool on) { jsonErrors = on; }
bool JsonErrors() { return jsonErrors.load(std::memory_order_relaxed); }

void FailureMembers(json::Writer& w, const Error& e) { errorMembers(w, Explained(e), &e); }

void ErrAbout(std::string_view what, std::string_view input, std::string_view text) {
  if (JsonErrors()) {
    errorObject(input, text, nullptr);
  } else {
    Err(Sprintf("%s %s: %s", what, input, text));
  }
}

int ReportItem(std::string_view what, std::string_view input, const Error& e) {
  if (JsonErrors()) {
    errorObject(input, Explained(e), &e);
  } else {
    Err(Sprintf("%s %s: %s", what, input, Explained(e)));
  }
  return FailedWith(e);
}

int ReportFailure(std::string_view what, const Error& e) {
  if (JsonErrors()) {
    errorObject(std::nullopt, Explained(e), &e);
  } else {
    Err(Sprintf("%s: %s", what, Explained(e)));
  }
  return FailedWith(e);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

// A request id is short (the service's own run to a few dozen bytes); a
// longer one would only be sent as a URL that cannot be asked for.
constexpr std::size_t kMaxRequestId = 1024;

// The first bytes of a text too long to show whole, as import shows a line:
// "<first 80 bytes>..." (N bytes), cut on a character's edge; with JSON
// errors the same unquoted, the object's string quoting it.
std::string shownStart(std::string_view text, std::size_t size, bool quoted) {
  constexpr std::size_t kShown = 80;
  std::size_t keep = std::min(text.size(), kShown);
  while (keep > 0 && keep < text.size() &&
         (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  std::string shown =
      quoted ? Sprintf("%q", text.substr(0, keep)) : std::string(text.substr(0, keep));
  shown.insert(quoted ? shown.size() - 1 : shown.size(), "...");
  return Sprintf("%s (%d bytes)", shown, size);
}

// Refuses an id longer than any request id, as `label` names it.
void tooLong(std::string_view what, std::string_view label, std::string_view start,
             std::size_t size) {
  const std::string why = Sprintf("not a request id: longer than %d bytes", kMaxRequestId);
  if (JsonErrors()) {
    ErrAbout(what, shownStart(start, size, false), Sprintf("%s: %s: %s", what, label, why));
  } else {
    Err(Sprintf("%s: %s: %s is %s", what, label, shownStart(start, size, true), why));
  }
}

}  // namespace

Result<std::vector<std::string>> ExpandIds(std::string_view what,
                                           const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::size_t refused = 0;
  bool read = false;
  for (const auto& id : ids) {
    if (id != "-") {
      if (id.size() > kMaxRequestId) {
        tooLong(what, "argument", id, id.size());
        ++refused;
      } else {
        out.push_back(id);
      }
      continue;
    }
    if (read) continue;
    read = true;
    // Read a byte at a time, keeping no more of a line than an id may be:
    // a line of megabytes is counted, not held.
    std::string line;
    std::size_t size = 0;
    std::size_t line_no = 0;
    auto take = [&] {
      ++line_no;
      if (size > kMaxRequestId) {
        tooLong(what, Sprintf("standard input line %d", line_no), line, size);
        ++refused;
        return;
      }
      const std::size_t first = line.find_first_not_of(" \t\r");
      // Blank lines carry nothing; "#" starts a comment line, as in every
      // list the program reads.
      if (first == std::string::npos || line[first] == '#') return;
      const std::size_t last = line.find_last_not_of(" \t\r");
      out.push_back(line.substr(first, last - first + 1));
    };
    for (int c; (c = getc_unlocked(stdin)) != EOF;) {
      if (c == '\n') {
        take();
        line.clear();
        size = 0;
        continue;
      }
      if (size++ <= kMaxRequestId) line.push_back(static_cast<char>(c));
    }
    if (std::ferror(stdin) != 0)
      return Fail(Errorf("%s: cannot read request ids from standard input", what));
    if (size > 0) take();
  }
  if (refused > 0) {
    return Fail(Errorf("%s: %d of the ids given %s too long for a request id; nothing sent", what,
                       refused, refused == 1 ? "is" : "are"));
  }
  return out;
}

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

Result<cid::Cid> ParseCid(std::string_view text) {
  auto c = cid::Parse(text);
  if (!c) {
    return Fail(Errorf(
        "not a CID: %q (%s); a CID reads Qm... (version 0) or, in version 1, bafy..., bafk... "
        "and the like",
        text, c.error().Text()));
  }
  return c;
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
