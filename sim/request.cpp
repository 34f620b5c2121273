#include "sim/request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "sim/service.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json_reader.hpp"
#include "varnolt/base/time.hpp"

namespace varnolt::sim {

namespace {

// The values given for `key`; repeated single-valued parameters are refused
// by the callers rather than silently picking one.
std::vector<std::string_view> ParamValues(const QueryParams& params, const std::string& key) {
  std::vector<std::string_view> out;
  auto [first, last] = params.equal_range(key);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Nanoseconds since 1970, saturated at the ends of 64 bits: a bound beyond
// them excludes everything or nothing, as it should.
std::int64_t SaturatedNanos(const Time& t) {
  constexpr std::int64_t kGiga = 1'000'000'000;
  std::int64_t sec = t.UnixSeconds();
  if (sec >= INT64_MAX / kGiga) return INT64_MAX;
  if (sec <= INT64_MIN / kGiga) return INT64_MIN;
  return sec * kGiga + t.Nanosecond();
}

// The service takes less than the JSON reader does, as it always has: text
// that is UTF-8 throughout, integers within 64 bits, numbers within a
// double's range and nesting at most this deep, where a scalar is one level
// more than the container it is in. Anything else is not JSON to it,
// wherever it stands, even in a member it ignores.
constexpr std::size_t kMaxNesting = 1024;

// Whether `v` nests within `room` levels. `edge` is set by a number the
// reader may have clamped: one at the end of its range.
bool NestsWithin(json::Value v, std::size_t room, bool& edge) {
  if (room == 0) return false;
  switch (v.type()) {
    case json::Type::kArray:
      for (const json::Value item : v.AsArray()) {
        if (!NestsWithin(item, room - 1, edge)) return false;
      }
      return true;
    case json::Type::kObject:
      for (const auto [key, value] : v.AsObject()) {
        if (!NestsWithin(value, room - 1, edge)) return false;
      }
      return true;
    case json::Type::kInt64:
      edge |= v.Int64() == std::numeric_limits<std::int64_t>::min();
      return true;
    case json::Type::kUint64:
      edge |= v.Uint64() == std::numeric_limits<std::uint64_t>::max();
      return true;
    case json::Type::kDouble:
      edge |= std::fabs(v.Double()) == std::numeric_limits<double>::max();
      return true;
    default:
      return true;
  }
}

// Whether the JSON number `token` is within range. The reader clamps what
// is beyond, so only the text tells a clamped number from one at the end.
bool NumberFits(std::string_view token) {
  const char* first = token.data();
  const char* last = first + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    return (token.front() == '-' ? std::from_chars(first, last, i).ec
                                 : std::from_chars(first, last, u).ec) == std::errc();
  }
  double d = 0;
  if (std::from_chars(first, last, d).ec != std::errc::result_out_of_range) return true;
  // Too large or too small for a double: the reader's clamp tells which,
  // and too small is fine, it reads as zero.
  json::Document doc;
  auto v = doc.Parse(token);
  return v && std::fabs(v->Double()) != std::numeric_limits<double>::max();
}

bool IsNumberSign(char c) { return c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether every number in the JSON text `text` is within range.
bool NumbersFit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      for (++i; text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
    } else if (text[i] == '-' || ascii::IsDigit(text[i])) {
      const std::size_t start = i;
      while (i < text.size() && (ascii::IsDigit(text[i]) || IsNumberSign(text[i]))) ++i;
      if (!NumberFits(text.substr(start, i - start))) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// The value of `text` if it is JSON the service takes. It lasts until the
// next call on this thread, and its strings may be views into `text`.
std::optional<json::Value> ReadJSON(std::string_view text) {
  thread_local json::Document doc;
  auto v = doc.Parse(text);
  if (!v || doc.Replaced()) return std::nullopt;
  bool edge = false;
  if (!NestsWithin(*v, kMaxNesting, edge) || (edge && !NumbersFit(text))) return std::nullopt;
  return *v;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A JSON object of texts, sorted by key; a key given twice keeps its later
// value, as JSON readers commonly do.
std::expected<Pairs, std::string> ReadTextObject(json::Value value) {
  if (value.type() != json::Type::kObject) return std::unexpected("must be a JSON object of texts");
  std::map<std::string, std::string> sorted;
  for (const auto [key, v] : value.AsObject()) {
    if (v.type() != json::Type::kString) {
      return std::unexpected(Sprintf("the value of %q must be a text", key));
    }
    sorted[std::string(key)] = std::string(v.String());
  }
  return Pairs(sorted.begin(), sorted.end());
}

// The form varnolt's own transport writes, "map[k:v k2:v2]"; a value with a
// blank in it cannot be told apart from the next entry there.
std::expected<Pairs, std::string> ReadMapText(std::string_view s) {
  s.remove_prefix(4);
  if (s.empty() || s.back() != ']') return std::unexpected("map form must end with \"]\"");
  s.remove_suffix(1);
  std::map<std::string, std::string> sorted;
  while (!s.empty()) {
    std::size_t blank = s.find(' ');
    std::string_view entry = s.substr(0, blank);
    s = blank == std::string_view::npos ? std::string_view() : s.substr(blank + 1);
    std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(Sprintf("entry %q has no \":\"", entry));
    }
    sorted[std::string(entry.substr(0, colon))] = std::string(entry.substr(colon + 1));
  }
  return Pairs(sorted.begin(), sorted.end());
}

}  // namespace

std::expected<Query, std::string> ParseListQuery(const QueryParams& params) {
  Query q;
  auto single =
      [&](const char* key) -> std::expected<std::optional<std::string_view>, std::string> {
    auto values = ParamValues(params, key);
    if (values.empty()) return std::nullopt;
    if (values.size() > 1) return std::unexpected(Sprintf("%s: given more than once", key));
    return values.front();
  };
  auto list = [&](const char* key) {
    std::vector<std::string_view> items;
    for (std::string_view v : ParamValues(params, key)) {
      for (std::string_view item : SplitCommas(v)) items.push_back(item);
    }
    return items;
  };

  auto cids = list("cid");
  if (cids.size() > kMaxCidFilters) {
    return std::unexpected(
        Sprintf("cid: at most %d CIDs may be given, got %d", kMaxCidFilters, cids.size()));
  }
  for (std::string_view c : cids) {
    auto key = CidKey(c);
    if (!key) return std::unexpected(Sprintf("cid: %q is not a CID: %s", c, key.error().Text()));
    q.cid_keys.push_back(std::move(*key));
  }

  auto name = single("name");
  if (!name) return std::unexpected(name.error());
  if (*name) {
    if ((*name)->size() > kMaxNameBytes) {
      return std::unexpected(
          Sprintf("name: at most %d bytes, got %d", kMaxNameBytes, (*name)->size()));
    }
    q.name = std::string(**name);
  }

  auto match = single("match");
  if (!match) return std::unexpected(match.error());
  if (*match) {
    static constexpr std::pair<std::string_view, MatchMode> kModes[] = {
        {"exact", MatchMode::kExact},
        {"iexact", MatchMode::kIexact},
        {"partial", MatchMode::kPartial},
        {"ipartial", MatchMode::kIpartial}};
    auto it = std::find_if(std::begin(kModes), std::end(kModes),
                           [&](const auto& m) { return m.first == **match; });
    if (it == std::end(kModes)) {
      return std::unexpected(
          Sprintf("match: must be exact, iexact, partial or ipartial, got %q", **match));
    }
    q.match = it->second;
  }

  if (!params.contains("status")) {
    q.status_mask = static_cast<unsigned>(PinState::kPinned);
  } else {
    q.status_mask = 0;
    for (std::string_view s : list("status")) {
      auto state = ParseState(s);
      if (!state) {
        return std::unexpected(
            Sprintf("status: must be queued, pinning, pinned or failed, got %q", s));
      }
      q.status_mask |= static_cast<unsigned>(*state);
    }
  }

  for (const char* key : {"before", "after"}) {
    auto v = single(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    auto t = Time::ParseRFC3339(**v);
    if (!t) {
      return std::unexpected(Sprintf("%s: %q is not an RFC 3339 time", key, **v));
    }
    (key[0] == 'b' ? q.before_ns : q.after_ns) = SaturatedNanos(*t);
  }

  auto limit = single("limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit) {
    std::string_view text = **limit;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 ||
        n > kMaxLimit) {
      return std::unexpected(
          Sprintf("limit: must be an integer from 1 to %d, got %q", kMaxLimit, text));
    }
    q.limit = n;
  }

  auto meta = single("meta");
  if (!meta) return std::unexpected(meta.error());
  if (*meta) {
    std::string_view text = **meta;
    std::expected<Pairs, std::string> pairs;
    if (text.starts_with("map[")) {
      pairs = ReadMapText(text);
    } else {
      auto doc = ReadJSON(text);
      pairs = doc ? ReadTextObject(*doc) : std::unexpected("not valid JSON");
    }
    if (!pairs) return std::unexpected("meta: " + pairs.error());
    q.meta = std::move(*pairs);
  }
  return q;
}

std::expected<PinData, std::string> ParsePinBody(std::string_view body) {
  auto doc = ReadJSON(body);
  if (!doc) return std::unexpected("body: not valid JSON");
  if (doc->type() != json::Type::kObject) {
    return std::unexpected("body: must be a JSON object (a Pin)");
  }
  PinData pin;
  bool has_cid = false;
  for (const auto [key, value] : doc->AsObject()) {
    if (key == "cid") {
      if (value.type() != json::Type::kString) return std::unexpected("cid: must be a text");
      const std::string_view text = value.String();
      auto cid_key = CidKey(text);
      if (!cid_key) {
        return std::unexpected(Sprintf("cid: %q is not a CID: %s", text, cid_key.error().Text()));
      }
      pin.cid = std::string(text);
      pin.cid_key = std::move(*cid_key);
      has_cid = true;
    } else if (key == "name") {
      if (value.IsNull()) {
        pin.name.reset();
        continue;
      }
      if (value.type() != json::Type::kString) return std::unexpected("name: must be a text");
      const std::string_view text = value.String();
      if (text.size() > kMaxNameBytes) {
        return std::unexpected(
            Sprintf("name: at most %d bytes, got %d", kMaxNameBytes, text.size()));
      }
      pin.name = std::string(text);
    } else if (key == "origins") {
      if (value.IsNull()) {
        pin.origins.reset();
        continue;
      }
      if (value.type() != json::Type::kArray) {
        return std::unexpected("origins: must be a list of texts");
      }
      const json::Array arr = value.AsArray();
      if (arr.size() > kMaxOrigins) {
        return std::unexpected(
            Sprintf("origins: at most %d multiaddresses, got %d", kMaxOrigins, arr.size()));
      }
      std::vector<std::string> origins;
      for (const json::Value item : arr) {
        if (item.type() != json::Type::kString) {
          return std::unexpected("origins: must be a list of texts");
        }
        const std::string_view text = item.String();
        if (auto ok = CheckMultiaddr(text); !ok) {
          return std::unexpected(
              Sprintf("origins: %q is not a multiaddress: %s", text, ok.error().Text()));
        }
        origins.emplace_back(text);
      }
      pin.origins = std::move(origins);
    } else if (key == "meta") {
      if (value.IsNull()) {
        pin.meta.reset();
        continue;
      }
      auto pairs = ReadTextObject(value);
      if (!pairs) return std::unexpected("meta: " + pairs.error());
      pin.meta = std::move(*pairs);
    }
  }
  if (!has_cid) return std::unexpected("cid: required");
  return pin;
}

}  // namespace varnolt::sim
