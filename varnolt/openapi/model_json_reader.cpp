// The JSON readers of the wire models, over base's JSON reader and the
// models' field tables (internal/model_fields.hpp). The whole body is parsed
// (and so validated) before any field is touched; then members are matched
// to fields by name, exactly or without regard to letter case.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/json_reader.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/internal/model_fields.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_failure_error.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"
#include "varnolt/openapi/model_status.hpp"

namespace varnolt::openapi {
namespace {

// The path of the member being read, for messages; built only on error.
struct Path {
  const Path* parent;
  std::string_view name;  // a type name at the root, a JSON name below it
};

std::string PathText(const Path* p) {
  if (p == nullptr) return "value";
  std::string parent = p->parent ? PathText(p->parent) + "." : "";
  return parent + std::string(p->name);
}

std::string_view KindOf(const json::Value& e) { return json::KindName(e.type()); }

Error TypeError(const json::Value& e, const Path* path, std::string_view type) {
  return Error(
      Sprintf("json: cannot unmarshal %s into %s of type %s", KindOf(e), PathText(path), type));
}

// What one read gathers: the first member of the wrong JSON type, which is
// reported only after everything else has been read.
struct State {
  std::optional<Error> type_error;

  void Mismatch(const json::Value& e, const Path* path, std::string_view type) {
    if (!type_error) type_error = TypeError(e, path, type);
  }
};

// Whether `key` spells `name` (lower-case ASCII) without regard to case.
// Besides ASCII letters, U+017F (long s) folds to "s" and U+212A (Kelvin
// sign) to "k", as Unicode's simple case folding has it.
bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (c == want || ascii::ToLower(c) == want) {
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// --- one value, by the type of the field it goes into -----------------------
//
// They may fill `out` in part before failing. A returned error stops
// reading at once; type errors collect in State.

// A required text: null leaves it unchanged.
void ReadValue(State& st, const json::Value& e, const Path* path, std::string& out) {
  if (e.type() == json::Type::kString) {
    // A new text moved in: cheaper than assign's path for an empty one.
    out = std::string(e.String());
  } else if (e.type() != json::Type::kNull) {
    st.Mismatch(e, path, "string");
  }
}

// An optional text: null makes it absent.
void ReadValue(State& st, const json::Value& e, const Path* path, std::optional<std::string>& out) {
  if (e.type() == json::Type::kString) {
    out.emplace(e.String());
  } else if (e.type() == json::Type::kNull) {
    out.reset();
  } else {
    st.Mismatch(e, path, "*string");
  }
}

// A list of texts: null makes it absent; a null element reads as the empty
// text, an element of another type as the empty text and an error.
void ReadValue(State& st, const json::Value& e, const Path* path, std::optional<StringList>& out) {
  if (e.type() == json::Type::kNull) {
    out.reset();
    return;
  }
  if (e.type() != json::Type::kArray) {
    st.Mismatch(e, path, "[]string");
    return;
  }
  const json::Array arr = e.AsArray();
  // Nothing below fails, so the list is built in place.
  StringList& list = out.emplace();
  list.reserve(arr.size());
  for (const json::Value item : arr) {
    if (item.type() == json::Type::kString) {
      list.emplace_back(item.String());
    } else {
      if (item.type() != json::Type::kNull) st.Mismatch(item, path, "string");
      list.emplace_back();
    }
  }
}

void ReadValue(State& st, const json::Value& e, const Path* path, std::optional<StringMap>& out) {
  if (e.type() == json::Type::kNull) {
    out.reset();
    return;
  }
  if (e.type() != json::Type::kObject) {
    st.Mismatch(e, path, "map[string]string");
    return;
  }
  StringMap& map = out.emplace();
  for (const auto [key, value] : e.AsObject()) {
    std::string_view text;
    if (value.type() == json::Type::kString) {
      text = value.String();
    } else if (value.type() != json::Type::kNull) {
      st.Mismatch(value, path, "string");
    }
    // Writers send the keys in ascending order, so the end is where each
    // one goes: the hint spares the search, and each node is built once
    // from the views.
    const std::size_t before = map.size();
    const auto it = map.emplace_hint(map.end(), key, text);
    if (map.size() == before) it->second.assign(text);  // a later duplicate wins
  }
}

// Through Status's own rules: a text that is not one of the four fails.
Result<void> ReadValue(State&, const json::Value& e, const Path* path, Status& out) {
  std::string_view text;
  if (e.type() == json::Type::kString) {
    text = e.String();
  } else if (e.type() != json::Type::kNull) {
    return Fail(TypeError(e, path, "Status"));
  }
  Status s(text);
  if (!s.IsValid()) return Fail(Status::NewStatusFromValue(text).error());
  out = std::move(s);
  return {};
}

// An RFC 3339 text or null; anything else fails at once.
Result<void> ReadValue(State&, const json::Value& e, const Path* path, Time& out) {
  if (e.type() == json::Type::kString) {
    auto t = Time::ParseRFC3339(e.String());
    if (!t) return Fail(t.error());
    out = *t;
  } else if (e.type() != json::Type::kNull) {
    return Fail(TypeError(e, path, "Time"));
  }
  return {};
}

void ReadValue(State& st, const json::Value& e, const Path* path, std::int32_t& out) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  switch (e.type()) {
    case json::Type::kNull:
      return;
    case json::Type::kInt64: {
      const std::int64_t v = e.Int64();
      if (v >= kMin && v <= kMax) {
        out = static_cast<std::int32_t>(v);
        return;
      }
      if (!st.type_error) {
        st.type_error = Error(
            Sprintf("json: cannot unmarshal number %d into %s of type int32", v, PathText(path)));
      }
      return;
    }
    case json::Type::kUint64:
      if (!st.type_error) {
        st.type_error = Error(Sprintf("json: cannot unmarshal number %d into %s of type int32",
                                      e.Uint64(), PathText(path)));
      }
      return;
    case json::Type::kDouble: {
      if (!st.type_error) {
        std::string num;
        (void)json::AppendDouble(num, e.Double());
        st.type_error = Error(
            Sprintf("json: cannot unmarshal number %s into %s of type int32", num, PathText(path)));
      }
      return;
    }
    default:
      st.Mismatch(e, path, "int32");
  }
}

// Parses the whole of `src` with this thread's document; the value lives
// until the thread's next parse.
Result<json::Value> Parse(std::string_view src) {
  thread_local json::Document doc;
  return doc.Parse(src);
}

// --- models, over their field tables ------------------------------------------------

using detail::kField;
using detail::model_fields;
using detail::WireModel;

// The index in M's table of the field that `key` names, or -1: exactly,
// else without regard to letter case. The names are constants, so that an
// exact match is a length test and a fixed-size compare per field.
template <WireModel M>
int FieldIndex(std::string_view key) {
  int found = -1;
  detail::EachField<M>([&](auto i) {
    constexpr std::string_view name = kField<M, i>.json;
    if (key.size() != name.size() || std::memcmp(key.data(), name.data(), name.size()) != 0) {
      return true;
    }
    found = static_cast<int>(i);
    return false;
  });
  if (found >= 0) return found;
  detail::EachField<M>([&](auto i) {
    if (!FoldEquals(key, kField<M, i>.json)) return true;
    found = static_cast<int>(i);
    return false;
  });
  return found;
}

template <WireModel M>
Result<void> ReadObject(State& st, const json::Value& e, const Path* path, M& out);

// A nested model: the later of two members wins whole.
template <WireModel N>
Result<void> ReadValue(State& st, const json::Value& e, const Path* path, N& out) {
  if (e.type() == json::Type::kObject) {
    // A record just made (each one of a list) has nothing to drop.
    if (out != N()) out = N();
    return ReadObject(st, e, path, out);
  }
  if (e.type() != json::Type::kNull) st.Mismatch(e, path, model_fields<N>::kName);
  return {};
}

// A list of nested models: a null element reads as an empty one.
template <WireModel N>
Result<void> ReadValue(State& st, const json::Value& e, const Path* path,
                       std::optional<std::vector<N>>& out) {
  if (e.type() == json::Type::kNull) {
    out.reset();
    return {};
  }
  if (e.type() != json::Type::kArray) {
    if (!st.type_error) {
      st.type_error = TypeError(e, path, "[]" + std::string(model_fields<N>::kName));
    }
    return {};
  }
  const json::Array arr = e.AsArray();
  auto& list = out.emplace();
  list.reserve(arr.size());
  for (const json::Value item : arr) {
    if (auto ok = ReadObject(st, item, path, list.emplace_back()); !ok) return ok;
  }
  return {};
}

// The member `key` with `value` into the field it names, if any.
template <WireModel M>
Result<void> ReadMember(State& st, std::string_view key, const json::Value& value, const Path* path,
                        M& out) {
  const int f = FieldIndex<M>(key);
  if (f < 0) return {};
  Result<void> ok;
  // As a switch over the field index.
  detail::EachField<M>([&](auto i) {
    if (f != static_cast<int>(i)) return true;
    const Path sub{path, kField<M, i>.json};
    ok = detail::AsResult([&] { return ReadValue(st, value, &sub, out.*kField<M, i>.member); });
    return false;
  });
  return ok;
}

template <WireModel M>
Result<void> ReadObject(State& st, const json::Value& e, const Path* path, M& out) {
  if (e.type() != json::Type::kObject) {
    if (e.type() != json::Type::kNull) st.Mismatch(e, path, model_fields<M>::kName);
    return {};
  }
  for (const auto [key, value] : e.AsObject()) {
    if (auto ok = ReadMember(st, key, value, path, out); !ok) return ok;
  }
  return {};
}

// Parses `src`, requires an object at the top and reads it into `out`.
template <WireModel M>
Result<void> Unmarshal(std::string_view src, M& out) {
  auto doc = Parse(src);
  if (!doc) return Fail(doc.error());
  const std::string_view type = model_fields<M>::kName;
  if (doc->type() != json::Type::kObject) {
    return Fail(
        Error(Sprintf("json: cannot unmarshal %s into value of type %s", KindOf(*doc), type)));
  }
  const Path root{nullptr, type};
  State st;
  if (auto ok = ReadObject(st, *doc, &root, out); !ok) return ok;
  if (st.type_error) return Fail(*st.type_error);
  return {};
}

}  // namespace

Result<void> Status::UnmarshalJSON(std::string_view src) {
  auto doc = Parse(src);
  if (!doc) return Fail(doc.error());
  State unused;
  return ReadValue(unused, *doc, nullptr, *this);
}

Result<void> Pin::UnmarshalJSON(std::string_view src) { return Unmarshal(src, *this); }
Result<void> PinStatus::UnmarshalJSON(std::string_view src) { return Unmarshal(src, *this); }
Result<void> PinResults::UnmarshalJSON(std::string_view src) { return Unmarshal(src, *this); }
Result<void> Failure::UnmarshalJSON(std::string_view src) { return Unmarshal(src, *this); }
Result<void> FailureError::UnmarshalJSON(std::string_view src) { return Unmarshal(src, *this); }

}  // namespace varnolt::openapi
