// varnolt's JSON writer. Everything appends into one std::string. Strings are
// escaped as the wire wants them: `"` `\` and control characters (\n \r \t,
// else \u00XX), "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028/\u2029, and every byte that is not UTF-8 as \ufffd. Also the
// compact and indented rewrites of JSON text the text forms need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"

namespace varnolt::json {

// A JSON string holding `s`, quotes included.
void AppendString(std::string& out, std::string_view s);
std::string QuoteString(std::string_view s);

void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
// Shortest text that reads back as `v`; NaN and infinities fail.
Result<void> AppendDouble(std::string& out, double v);
inline void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void AppendNull(std::string& out) { out += "null"; }

// ["a","b"]; an absent list as null.
void AppendStringList(std::string& out, const std::vector<std::string>& list);
void AppendStringList(std::string& out, const std::optional<std::vector<std::string>>& list);
// {"a":"1","b":"2"}, keys in ascending byte order (std::map's order); an
// absent map as null.
void AppendStringMap(std::string& out, const std::map<std::string, std::string>& map);
void AppendStringMap(std::string& out,
                     const std::optional<std::map<std::string, std::string>>& map);

// A writer of nested objects and arrays (at most 64 levels deep) that places
// the commas. Members are written in the order given: callers that need
// sorted keys write them so.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member of the innermost object.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value that is already JSON text, copied unchanged.
  Writer& Raw(std::string_view json);

  std::string& Out() { return out_; }

 private:
  void BeforeValue();

  std::string& out_;
  // One bit per open container: whether it has a member yet.
  std::uint64_t nonempty_ = 0;
  int depth_ = 0;
  bool after_key_ = false;
};

// Nesting of objects and arrays deeper than this is refused as invalid.
inline constexpr std::size_t kMaxDepth = 10000;

// Whether `text` is exactly one JSON value (surrounding whitespace allowed).
bool Valid(std::string_view text);

// `text` (one JSON value) without whitespace outside strings, and with
// "<" ">" "&" U+2028 U+2029 inside strings escaped as the writer does.
// Fails on text that is not valid JSON.
Result<std::string> Compact(std::string_view text);

// `text` (one JSON value) with each object member and array element on a
// line of its own: a new line starts with `prefix` and one `indent` per
// level; a member is key, ":", one blank, value; empty objects and arrays
// stay "{}" and "[]". Leading whitespace is dropped, trailing whitespace
// kept. Fails on text that is not valid JSON.
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);

}  // namespace varnolt::json
