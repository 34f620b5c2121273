#include "sim/request.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "sim/service.hpp"
#include "varnolt/base/format.hpp"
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

simdjson::dom::parser& Parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A JSON object of texts, sorted by key; a key given twice keeps its later
// value, as JSON readers commonly do.
std::expected<Pairs, std::string> ReadTextObject(simdjson::dom::element value) {
  simdjson::dom::object obj;
  if (value.get_object().get(obj)) return std::unexpected("must be a JSON object of texts");
  std::map<std::string, std::string> sorted;
  for (auto [key, v] : obj) {
    std::string_view text;
    if (v.get_string().get(text)) {
      return std::unexpected(Sprintf("the value of %q must be a text", key));
    }
    sorted[std::string(key)] = std::string(text);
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
      simdjson::dom::element doc;
      if (Parser().parse(simdjson::padded_string(text)).get(doc)) {
        pairs = std::unexpected("not valid JSON");
      } else {
        pairs = ReadTextObject(doc);
      }
    }
    if (!pairs) return std::unexpected("meta: " + pairs.error());
    q.meta = std::move(*pairs);
  }
  return q;
}

std::expected<PinData, std::string> ParsePinBody(std::string_view body) {
  simdjson::dom::element doc;
  if (Parser().parse(simdjson::padded_string(body)).get(doc)) {
    return std::unexpected("body: not valid JSON");
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return std::unexpected("body: must be a JSON object (a Pin)");
  PinData pin;
  bool has_cid = false;
  for (auto [key, value] : obj) {
    if (key == "cid") {
      std::string_view text;
      if (value.get_string().get(text)) return std::unexpected("cid: must be a text");
      auto cid_key = CidKey(text);
      if (!cid_key) {
        return std::unexpected(Sprintf("cid: %q is not a CID: %s", text, cid_key.error().Text()));
      }
      pin.cid = std::string(text);
      pin.cid_key = std::move(*cid_key);
      has_cid = true;
    } else if (key == "name") {
      if (value.is_null()) {
        pin.name.reset();
        continue;
      }
      std::string_view text;
      if (value.get_string().get(text)) return std::unexpected("name: must be a text");
      if (text.size() > kMaxNameBytes) {
        return std::unexpected(
            Sprintf("name: at most %d bytes, got %d", kMaxNameBytes, text.size()));
      }
      pin.name = std::string(text);
    } else if (key == "origins") {
      if (value.is_null()) {
        pin.origins.reset();
        continue;
      }
      simdjson::dom::array arr;
      if (value.get_array().get(arr)) return std::unexpected("origins: must be a list of texts");
      if (arr.size() > kMaxOrigins) {
        return std::unexpected(
            Sprintf("origins: at most %d multiaddresses, got %d", kMaxOrigins, arr.size()));
      }
      std::vector<std::string> origins;
      for (auto item : arr) {
        std::string_view text;
        if (item.get_string().get(text)) return std::unexpected("origins: must be a list of texts");
        if (auto ok = CheckMultiaddr(text); !ok) {
          return std::unexpected(
              Sprintf("origins: %q is not a multiaddress: %s", text, ok.error().Text()));
        }
        origins.emplace_back(text);
      }
      pin.origins = std::move(origins);
    } else if (key == "meta") {
      if (value.is_null()) {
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
