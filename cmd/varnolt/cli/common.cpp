#include "cmd/varnolt/cli/common.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "varnolt/base/format.hpp"
#include "varnolt/multiaddr/multiaddr.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::cli {

namespace {

// The key file's first line; keys never hold blanks or line breaks.
Result<std::string> readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("cannot read the key file %q: %s", path, std::strerror(errno)));
  std::string key;
  std::getline(in, key);
  while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
    key.pop_back();
  }
  return key;
}

}  // namespace

Result<Client> Connect(const Global& g) {
  std::string url = g.url;
  if (url.empty()) {
    const char* env = std::getenv("PS_URL");
    if (env == nullptr || *env == '\0') {
      return Fail("no pinning service URL: give --url or set PS_URL");
    }
    url = env;
  }
  std::string key;
  if (!g.key_file.empty()) {
    auto k = readKeyFile(g.key_file);
    if (!k) return Fail(k.error());
    key = std::move(*k);
  } else if (const char* env = std::getenv("PS_KEY"); env != nullptr) {
    key = env;
  } else {
    return Fail("no API key: set PS_KEY or give --key-file");
  }
  ClientOptions o;
  o.RequestTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(g.request_timeout * 1000));
  o.Retries = g.retries;
  o.CAFile = g.ca_file;
  o.UserAgentSuffix = "cli";
  return NewClientWithOptions(std::move(url), std::move(key), std::move(o));
}

std::string PinStatusJSON(const PinStatusGetter& ps) {
  openapi::PinStatus w;
  w.SetRequestid(ps.GetRequestId());
  w.SetStatus(openapi::Status(ps.GetStatus().Text()));
  w.SetCreated(ps.GetCreated());
  auto pin = ps.GetPin();
  openapi::Pin p(pin->GetCid().Defined() ? pin->GetCid().String() : std::string());
  if (std::string name = pin->GetName(); !name.empty()) p.SetName(std::move(name));
  if (auto origins = pin->GetOrigins()) p.SetOrigins(std::move(*origins));
  if (auto meta = pin->GetMeta()) p.SetMeta(std::move(*meta));
  w.SetPin(std::move(p));
  StringList delegates;
  for (const auto& d : ps.GetDelegates()) delegates.push_back(d->String());
  w.SetDelegates(std::move(delegates));
  if (auto info = ps.GetInfo()) w.SetInfo(std::move(*info));
  auto json = w.MarshalJSON();
  return json ? *json : std::string("{}");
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
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    if (i + 1 == cells.size()) break;
    const std::size_t width = i < columns_.size() ? columns_[i].second : 0;
    line.append(cells[i].size() < width ? width - cells[i].size() : 0, ' ');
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
  return PinTable().Line({ps.GetRequestId(), ps.GetStatus().Text(),
                          ps.GetCreated().UTC().FormatRFC3339(), c.Defined() ? c.String() : "-",
                          pin->GetName()});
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
  text.append(line);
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
