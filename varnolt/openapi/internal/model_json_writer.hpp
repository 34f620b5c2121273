// The JSON writer of the wire models over their field tables, not
// installed: one compact object, members in ascending byte order of their
// JSON names (not in field order), optional members as the table says,
// nested models through their own AppendJSON.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "varnolt/base/error.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/internal/model_fields.hpp"
#include "varnolt/openapi/model_status.hpp"

namespace varnolt::openapi::detail {

// --- one value, by its type; void where writing cannot fail ---------------------

inline void WriteJSONValue(std::string& out, const std::string& v) { json::AppendString(out, v); }
inline void WriteJSONValue(std::string& out, const StringList& v) {
  json::AppendStringList(out, v);
}
inline void WriteJSONValue(std::string& out, const StringMap& v) { json::AppendStringMap(out, v); }
inline void WriteJSONValue(std::string& out, std::int32_t v) { json::AppendInt(out, v); }
inline void WriteJSONValue(std::string& out, const Status& v) { v.AppendJSON(out); }

inline Result<void> WriteJSONValue(std::string& out, const Time& v) {
  if (auto ok = v.AppendJSON(out); !ok) {
    return Fail(Error::Wrap("json: error calling MarshalJSON for type Time", ok.error()));
  }
  return {};
}

template <WireModel N>
auto WriteJSONValue(std::string& out, const N& v) {
  return v.AppendJSON(out);
}

template <WireModel N>
Result<void> WriteJSONValue(std::string& out, const std::vector<N>& list);

template <class T>
struct OptionalOf {
  using type = T;
  static constexpr bool kOptional = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
  static constexpr bool kOptional = true;
};

template <class T>
inline constexpr bool kJSONInfallible = std::is_void_v<decltype(WriteJSONValue(
    std::declval<std::string&>(), std::declval<const T&>()))>;

template <WireModel N>
Result<void> WriteJSONValue(std::string& out, const std::vector<N>& list) {
  out.push_back('[');
  bool first = true;
  for (const N& v : list) {
    if (!first) out.push_back(',');
    first = false;
    if (auto ok = AsResult([&] { return WriteJSONValue(out, v); }); !ok) return ok;
  }
  out.push_back(']');
  return {};
}

// --- one model ----------------------------------------------------------------------

// Whether no member of M can fail to write.
template <class M>
inline constexpr bool kModelInfallible = [] {
  bool all = true;
  EachField<M>([&](auto i) {
    all = all && kJSONInfallible<typename OptionalOf<MemberType<M, i>>::type>;
    return true;
  });
  return all;
}();

// The table's indices in ascending byte order of the JSON names.
template <class M>
inline constexpr auto kJSONOrder = [] {
  std::array<std::string_view, kFieldCount<M>> names{};
  EachField<M>([&](auto i) {
    names[i] = kField<M, i>.json;
    return true;
  });
  std::array<std::size_t, kFieldCount<M>> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}();

// What goes before the member at J of the JSON order: the "{" that opens
// the object when it comes first and is always written; a "," when a member
// that is always written comes before it; else a "," when any member did.
enum class Lead { Brace, Comma, CommaUnlessFirst };

template <class M, std::size_t J>
inline constexpr Lead kLead = [] {
  std::array<Written, kFieldCount<M>> written{};
  EachField<M>([&](auto i) {
    written[i] = kField<M, i>.written;
    return true;
  });
  if (J == 0) {
    return written[kJSONOrder<M>[0]] == Written::Always ? Lead::Brace : Lead::CommaUnlessFirst;
  }
  for (std::size_t k = 0; k < J; ++k) {
    if (written[kJSONOrder<M>[k]] == Written::Always) return Lead::Comma;
  }
  return Lead::CommaUnlessFirst;
}();

// The lead and `"name":` of the member at J of the JSON order, so that each
// member costs one append.
template <class M, std::size_t J>
inline constexpr auto kJSONKey = [] {
  constexpr std::string_view json = kField<M, kJSONOrder<M>[J]>.json;
  std::array<char, json.size() + 4> key{};
  key[0] = kLead<M, J> == Lead::Brace ? '{' : ',';
  key[1] = '"';
  std::copy(json.begin(), json.end(), key.begin() + 2);
  key[json.size() + 2] = '"';
  key[json.size() + 3] = ':';
  return key;
}();

// Writes the member at J of the JSON order unless it is left out; `first`
// tells whether no member has been written yet. Returns void when the
// member cannot fail.
template <class M, std::size_t J>
auto WriteJSONMember(std::string& out, const M& m, bool& first) {
  constexpr const auto& f = kField<M, kJSONOrder<M>[J]>;
  const auto& v = m.*f.member;
  using Member = MemberType<M, kJSONOrder<M>[J]>;
  constexpr bool optional = OptionalOf<Member>::kOptional;
  using R = decltype(WriteJSONValue(out, std::declval<const typename OptionalOf<Member>::type&>()));
  static_assert(optional || f.written == Written::Always,
                "only an optional member can be left out when absent");
  if constexpr (optional && f.written == Written::WhenPresent) {
    if (!v) return R();
  }
  constexpr const auto& key = kJSONKey<M, J>;
  if constexpr (kLead<M, J> == Lead::CommaUnlessFirst) {
    out.append(key.data() + first, key.size() - first);
    first = false;
  } else {
    out.append(key.data(), key.size());
  }
  if constexpr (optional) {
    if (!v) {
      json::AppendNull(out);
      return R();
    }
    return WriteJSONValue(out, *v);
  } else {
    return WriteJSONValue(out, v);
  }
}

// Appends M as one JSON object. Returns void when no member can fail, so
// that a model whose AppendJSON returns void stops compiling should it gain
// one that can.
template <class M>
auto AppendJSONObject(std::string& out, const M& m) {
  if constexpr (kLead<M, 0> != Lead::Brace) out.push_back('{');
  bool first = true;
  std::optional<Error> failed;
  // Member by member in JSON order; the first that fails ends the object,
  // which is dropped then.
  EachField<M>([&](auto j) {
    auto ok = AsResult([&] { return WriteJSONMember<M, j>(out, m, first); });
    if (!ok) failed = std::move(ok.error());
    return ok.has_value();
  });
  if constexpr (kModelInfallible<M>) {
    out.push_back('}');
  } else {
    if (failed) return Result<void>(Fail(std::move(*failed)));
    out.push_back('}');
    return Result<void>();
  }
}

}  // namespace varnolt::openapi::detail
