// The JSON texts a scripted service answers with: a pin status, a page of
// them, a failure. Members come in the order a service writes them, and
// strings are escaped by the library's writer, so that a test may put any
// text in a field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/cids.hpp"
#include "varnolt/base/json.hpp"

namespace varnolt::testing {

// A pin status's fields; a field without a value has no member.
struct StatusFields {
  std::string id = {};
  std::string status = "pinned";
  std::string created = "2026-01-01T00:00:00Z";
  std::string cid = kCidV1;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::vector<std::pair<std::string, std::string>>> meta = std::nullopt;
  std::optional<std::vector<std::string>> delegates = std::nullopt;
};

inline std::string PinStatusJson(const StatusFields& f) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("requestid").String(f.id).Key("status").String(f.status);
  w.Key("created").String(f.created).Key("pin").BeginObject().Key("cid").String(f.cid);
  if (f.name) w.Key("name").String(*f.name);
  if (f.meta) {
    w.Key("meta").BeginObject();
    for (const auto& [key, value] : *f.meta) w.Key(key).String(value);
    w.EndObject();
  }
  w.EndObject();
  if (f.delegates) {
    w.Key("delegates").BeginArray();
    for (const auto& d : *f.delegates) w.String(d);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// A page of a listing: `count` as the service says it, and the statuses'
// JSON texts as they are.
inline std::string PageJson(std::int64_t count, const std::vector<std::string>& statuses) {
  std::string out = "{\"count\":" + std::to_string(count) + ",\"results\":[";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) out += ",";
    out += statuses[i];
  }
  return out + "]}";
}

// A failure's body, without details or with them.
inline std::string FailureJson(std::string_view reason,
                               std::optional<std::string_view> details = std::nullopt) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("error").BeginObject().Key("reason").String(reason);
  if (details) w.Key("details").String(*details);
  w.EndObject().EndObject();
  return out;
}

}  // namespace varnolt::testing
