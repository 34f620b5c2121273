// The JSON readers of the wire models, over simdjson's DOM. The whole body
// is parsed (and so validated) before any field is touched; then members are
// matched to fields by name, exactly or without regard to letter case.
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/base/utf8.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_failure_error.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"
#include "varnolt/openapi/model_status.hpp"

namespace varnolt::openapi {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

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

std::string_view KindOf(const element& e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

Error TypeError(const element& e, const Path* path, std::string_view type) {
  return Error(
      Sprintf("json: cannot unmarshal %s into %s of type %s", KindOf(e), PathText(path), type));
}

// What one read gathers: the first member of the wrong JSON type, which is
// reported only after everything else has been read.
struct State {
  std::optional<Error> type_error;

  void Mismatch(const element& e, const Path* path, std::string_view type) {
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

// The index in `names` of the field that `key` names, or -1.
template <std::size_t N>
int FieldIndex(std::string_view key, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    // Length and first byte first: most members differ there already.
    const std::string_view n = names[i];
    if (key.size() == n.size() && key[0] == n[0] &&
        std::memcmp(key.data() + 1, n.data() + 1, n.size() - 1) == 0) {
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (FoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Accessors for an element whose type has been checked.
std::string_view StringOf(const element& e) { return e.get_string().value_unsafe(); }
simdjson::dom::object ObjectOf(const element& e) {
  simdjson::dom::object o = e.get_object().value_unsafe();
  return o;
}
simdjson::dom::array ArrayOf(const element& e) {
  simdjson::dom::array a = e.get_array().value_unsafe();
  return a;
}

// A required text: null leaves it unchanged.
void ReadText(State& st, const element& e, const Path* path, std::string& out) {
  if (e.type() == element_type::STRING) {
    out.assign(StringOf(e));
  } else if (e.type() != element_type::NULL_VALUE) {
    st.Mismatch(e, path, "string");
  }
}

// An optional text: null makes it absent.
void ReadOptionalText(State& st, const element& e, const Path* path,
                      std::optional<std::string>& out) {
  if (e.type() == element_type::STRING) {
    out.emplace(StringOf(e));
  } else if (e.type() == element_type::NULL_VALUE) {
    out.reset();
  } else {
    st.Mismatch(e, path, "*string");
  }
}

// A list of texts: null makes it absent; a null element reads as the empty
// text, an element of another type as the empty text and an error.
void ReadList(State& st, const element& e, const Path* path, std::optional<StringList>& out) {
  if (e.type() == element_type::NULL_VALUE) {
    out.reset();
    return;
  }
  if (e.type() != element_type::ARRAY) {
    st.Mismatch(e, path, "[]string");
    return;
  }
  simdjson::dom::array arr = ArrayOf(e);
  StringList list;
  list.reserve(arr.size());
  for (element item : arr) {
    if (item.type() == element_type::STRING) {
      list.emplace_back(StringOf(item));
    } else {
      if (item.type() != element_type::NULL_VALUE) st.Mismatch(item, path, "string");
      list.emplace_back();
    }
  }
  out = std::move(list);
}

void ReadMap(State& st, const element& e, const Path* path, std::optional<StringMap>& out) {
  if (e.type() == element_type::NULL_VALUE) {
    out.reset();
    return;
  }
  if (e.type() != element_type::OBJECT) {
    st.Mismatch(e, path, "map[string]string");
    return;
  }
  StringMap map;
  for (auto [key, value] : ObjectOf(e)) {
    std::string& slot = map[std::string(key)];  // a later duplicate wins
    if (value.type() == element_type::STRING) {
      slot.assign(StringOf(value));
    } else {
      if (value.type() != element_type::NULL_VALUE) st.Mismatch(value, path, "string");
      slot.clear();
    }
  }
  out = std::move(map);
}

// Why `src` cannot be read: the position-bearing message of varnolt's own
// scanner when it also refuses the text, else simdjson's.
Error Malformed(std::string_view src, simdjson::error_code code) {
  if (auto ok = base::json::Compact(src); !ok) return ok.error();
  return Error(Sprintf("json: %s", simdjson::error_message(code)));
}

// The value of the escape "\uXXXX" at s[i], or -1.
int UnicodeEscape(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = ascii::HexValue(s[k]);
    if (digit < 0) return -1;
    v = v * 16 + digit;
  }
  return v;
}

// `src` with what simdjson refuses but a lenient reader takes as U+FFFD:
// bytes that are not UTF-8, and escapes of lone UTF-16 surrogates inside
// strings ("\ud800" without its low half).
std::string Repair(std::string_view src) {
  std::string out;
  out.reserve(src.size() + 16);
  bool in_string = false;
  std::size_t i = 0;
  while (i < src.size()) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80) {
      const utf8::DecodedRune r = utf8::Decode(src.substr(i));
      if (r.size == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(src.substr(i, r.size));
        i += r.size;
      }
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      const int u = UnicodeEscape(src, i);
      if (u >= 0xD800 && u <= 0xDFFF) {
        const int low = UnicodeEscape(src, i + 6);
        if (u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          out.append(src.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      if (i + 1 < src.size()) {  // any other escape: copy both bytes
        out.append(src.substr(i, 2));
        i += 2;
        continue;
      }
    }
    out.push_back(src[i++]);
  }
  return out;
}

// `src` (valid JSON) with each number that simdjson cannot hold, an
// integer beyond 64 bits or a float beyond the largest double, replaced by
// the nearest one it can: such a number is still valid JSON, and under a
// member that is read at all it is out of range for the field anyway.
std::string ClampNumbers(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (c == '"') {  // copy the string whole
      std::size_t end = i + 1;
      while (end < src.size() && src[end] != '"') end += src[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, src.size());
      out.append(src.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i;
    bool integer = true;
    while (end < src.size() && std::strchr("+-.eE0123456789", src[end]) != nullptr &&
           src[end] != '\0') {
      integer = integer && src[end] != '.' && src[end] != 'e' && src[end] != 'E';
      ++end;
    }
    const std::string tok(src.substr(i, end - i));
    const bool negative = c == '-';
    if (integer) {
      std::int64_t s;
      std::uint64_t u;
      const char* first = tok.data();
      const char* last = first + tok.size();
      const bool fits = negative ? std::from_chars(first, last, s).ec == std::errc()
                                 : std::from_chars(first, last, u).ec == std::errc();
      if (fits) {
        out += tok;
      } else {
        out += negative ? "-9223372036854775808" : "18446744073709551615";
      }
    } else if (std::isinf(std::strtod(tok.c_str(), nullptr))) {
      out += negative ? "-1.7976931348623157e308" : "1.7976931348623157e308";
    } else {
      out += tok;
    }
    i = end;
  }
  return out;
}

// Parses the whole of `src` with this thread's parser; the element lives
// until the thread's next parse.
Result<element> Parse(std::string_view src) {
  // As deep as varnolt's own scanner goes, not simdjson's default of 1024:
  // valid JSON is refused only where it refuses it too.
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    // Should this fail, the first parse allocates with the default depth.
    [[maybe_unused]] const auto err = p.allocate(simdjson::SIMDJSON_PADDING, base::json::kMaxDepth);
    return p;
  }();
  element doc;
  simdjson::error_code code = parser.parse(src.data(), src.size()).get(doc);
  // Bytes that are not UTF-8 and lone surrogates inside strings read as
  // U+FFFD rather than failing the body (outside strings they stay
  // malformed JSON), and numbers simdjson cannot hold are clamped. Each
  // repair is made when simdjson stops at what it mends, in either order.
  std::string fixed;
  for (int round = 0; round < 2; ++round) {
    const std::string_view text = fixed.empty() ? src : std::string_view(fixed);
    if (code == simdjson::UTF8_ERROR || code == simdjson::STRING_ERROR) {
      fixed = Repair(text);
    } else if (code == simdjson::NUMBER_ERROR && base::json::Valid(src)) {
      fixed = ClampNumbers(text);
    } else {
      break;
    }
    code = parser.parse(fixed.data(), fixed.size()).get(doc);
  }
  if (code != simdjson::SUCCESS) return Fail(Malformed(src, code));
  return doc;
}

}  // namespace

// The readers, one per model. They may fill `out` in part before failing.
// A returned error stops reading at once; type errors collect in State.
struct model_codec {
  static constexpr std::string_view kPinNames[] = {"cid", "name", "origins", "meta"};
  static constexpr std::string_view kPinStatusNames[] = {"requestid", "status",    "created",
                                                         "pin",       "delegates", "info"};
  static constexpr std::string_view kPinResultsNames[] = {"count", "results"};
  static constexpr std::string_view kFailureNames[] = {"error"};
  static constexpr std::string_view kFailureErrorNames[] = {"reason", "details"};

  static Result<void> ReadStatus(const element& e, const Path* path, Status& out) {
    std::string_view text;
    if (e.type() == element_type::STRING) {
      text = StringOf(e);
    } else if (e.type() != element_type::NULL_VALUE) {
      return Fail(TypeError(e, path, "Status"));
    }
    auto s = Status::NewStatusFromValue(text);
    if (!s) return Fail(s.error());
    out = std::move(*s);
    return {};
  }

  static void ReadPin(State& st, const element& e, const Path* path, Pin& out) {
    if (e.type() != element_type::OBJECT) {
      if (e.type() != element_type::NULL_VALUE) st.Mismatch(e, path, "Pin");
      return;
    }
    for (auto [key, value] : ObjectOf(e)) {
      const int f = FieldIndex(key, kPinNames);
      if (f < 0) continue;
      const Path sub{path, kPinNames[f]};
      switch (f) {
        case 0:
          ReadText(st, value, &sub, out.cid_);
          break;
        case 1:
          ReadOptionalText(st, value, &sub, out.name_);
          break;
        case 2:
          ReadList(st, value, &sub, out.origins_);
          break;
        case 3:
          ReadMap(st, value, &sub, out.meta_);
          break;
      }
    }
  }

  static Result<void> ReadPinStatus(State& st, const element& e, const Path* path, PinStatus& out) {
    if (e.type() != element_type::OBJECT) {
      if (e.type() != element_type::NULL_VALUE) st.Mismatch(e, path, "PinStatus");
      return {};
    }
    for (auto [key, value] : ObjectOf(e)) {
      const int f = FieldIndex(key, kPinStatusNames);
      if (f < 0) continue;
      const Path sub{path, kPinStatusNames[f]};
      switch (f) {
        case 0:
          ReadText(st, value, &sub, out.requestid_);
          break;
        case 1:
          if (auto ok = ReadStatus(value, &sub, out.status_); !ok) return ok;
          break;
        case 2:
          if (value.type() == element_type::STRING) {
            auto t = base::Time::ParseRFC3339(StringOf(value));
            if (!t) return Fail(t.error());
            out.created_ = *t;
          } else if (value.type() != element_type::NULL_VALUE) {
            return Fail(TypeError(value, &sub, "Time"));
          }
          break;
        case 3:
          if (value.type() == element_type::OBJECT) {
            out.pin_ = Pin();  // the later of two "pin" members wins whole
            ReadPin(st, value, &sub, out.pin_);
          } else if (value.type() != element_type::NULL_VALUE) {
            st.Mismatch(value, &sub, "Pin");
          }
          break;
        case 4:
          ReadList(st, value, &sub, out.delegates_);
          break;
        case 5:
          ReadMap(st, value, &sub, out.info_);
          break;
      }
    }
    return {};
  }

  static Result<void> ReadPinResults(State& st, const element& e, const Path* path,
                                     PinResults& out) {
    if (e.type() != element_type::OBJECT) {
      if (e.type() != element_type::NULL_VALUE) st.Mismatch(e, path, "PinResults");
      return {};
    }
    for (auto [key, value] : ObjectOf(e)) {
      const int f = FieldIndex(key, kPinResultsNames);
      if (f < 0) continue;
      const Path sub{path, kPinResultsNames[f]};
      if (f == 0) {
        ReadCount(st, value, &sub, out.count_);
        continue;
      }
      if (value.type() == element_type::NULL_VALUE) {
        out.results_.reset();
        continue;
      }
      if (value.type() != element_type::ARRAY) {
        st.Mismatch(value, &sub, "[]PinStatus");
        continue;
      }
      simdjson::dom::array arr = ArrayOf(value);
      auto& results = out.results_.emplace();
      results.reserve(arr.size());
      for (element item : arr) {
        // A null element reads as an empty PinStatus.
        if (auto ok = ReadPinStatus(st, item, &sub, results.emplace_back()); !ok) return ok;
      }
    }
    return {};
  }

  static void ReadCount(State& st, const element& e, const Path* path, std::int32_t& out) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    switch (e.type()) {
      case element_type::NULL_VALUE:
        return;
      case element_type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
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
      case element_type::UINT64:
        if (!st.type_error) {
          st.type_error = Error(Sprintf("json: cannot unmarshal number %d into %s of type int32",
                                        e.get_uint64().value_unsafe(), PathText(path)));
        }
        return;
      case element_type::DOUBLE: {
        if (!st.type_error) {
          std::string num;
          (void)base::json::AppendDouble(num, e.get_double().value_unsafe());
          st.type_error = Error(Sprintf("json: cannot unmarshal number %s into %s of type int32",
                                        num, PathText(path)));
        }
        return;
      }
      default:
        st.Mismatch(e, path, "int32");
    }
  }

  static void ReadFailureError(State& st, const element& e, const Path* path, FailureError& out) {
    if (e.type() != element_type::OBJECT) {
      if (e.type() != element_type::NULL_VALUE) st.Mismatch(e, path, "FailureError");
      return;
    }
    for (auto [key, value] : ObjectOf(e)) {
      const int f = FieldIndex(key, kFailureErrorNames);
      if (f < 0) continue;
      const Path sub{path, kFailureErrorNames[f]};
      if (f == 0) {
        ReadText(st, value, &sub, out.reason_);
      } else {
        ReadOptionalText(st, value, &sub, out.details_);
      }
    }
  }

  static void ReadFailure(State& st, const element& e, const Path* path, Failure& out) {
    if (e.type() != element_type::OBJECT) {
      if (e.type() != element_type::NULL_VALUE) st.Mismatch(e, path, "Failure");
      return;
    }
    for (auto [key, value] : ObjectOf(e)) {
      if (FieldIndex(key, kFailureNames) < 0) continue;
      const Path sub{path, "error"};
      if (value.type() == element_type::OBJECT) {
        out.error_ = FailureError();
        ReadFailureError(st, value, &sub, out.error_);
      } else if (value.type() != element_type::NULL_VALUE) {
        st.Mismatch(value, &sub, "FailureError");
      }
    }
  }

  // Parses `src`, requires an object at the top and runs `read` over it.
  template <class Read>
  static Result<void> Run(std::string_view src, std::string_view type, Read&& read) {
    auto doc = Parse(src);
    if (!doc) return Fail(doc.error());
    const Path root{nullptr, type};
    if (doc->type() != element_type::OBJECT) {
      return Fail(
          Error(Sprintf("json: cannot unmarshal %s into value of type %s", KindOf(*doc), type)));
    }
    State st;
    if (auto ok = read(st, *doc, &root); !ok) return ok;
    if (st.type_error) return Fail(*st.type_error);
    return {};
  }
};

Result<void> Status::UnmarshalJSON(std::string_view src) {
  auto doc = Parse(src);
  if (!doc) return Fail(doc.error());
  return model_codec::ReadStatus(*doc, nullptr, *this);
}

Result<void> Pin::UnmarshalJSON(std::string_view src) {
  return model_codec::Run(src, "Pin", [&](State& st, const element& e, const Path* p) {
    model_codec::ReadPin(st, e, p, *this);
    return Result<void>();
  });
}

Result<void> PinStatus::UnmarshalJSON(std::string_view src) {
  return model_codec::Run(src, "PinStatus", [&](State& st, const element& e, const Path* p) {
    return model_codec::ReadPinStatus(st, e, p, *this);
  });
}

Result<void> PinResults::UnmarshalJSON(std::string_view src) {
  return model_codec::Run(src, "PinResults", [&](State& st, const element& e, const Path* p) {
    return model_codec::ReadPinResults(st, e, p, *this);
  });
}

Result<void> Failure::UnmarshalJSON(std::string_view src) {
  return model_codec::Run(src, "Failure", [&](State& st, const element& e, const Path* p) {
    model_codec::ReadFailure(st, e, p, *this);
    return Result<void>();
  });
}

Result<void> FailureError::UnmarshalJSON(std::string_view src) {
  return model_codec::Run(src, "FailureError", [&](State& st, const element& e, const Path* p) {
    model_codec::ReadFailureError(st, e, p, *this);
    return Result<void>();
  });
}

}  // namespace varnolt::openapi
