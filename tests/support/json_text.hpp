// A value read with the library's JSON reader, written again as JSON text
// with its writer: for tests that look into the programs' output, and for
// the reader's fuzz target. Members keep their order; numbers keep their
// kind, so the text reads back as the same value.
#pragma once

#include <string>
#include <string_view>

#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/json_reader.hpp"

namespace varnolt::testing {

// Writes `v` into `w`, which has `depth` containers open. The writer nests
// 64 deep at most: a container below that is written by a writer of its
// own and copied in. A double the writer gives without a fraction or an
// exponent ("100", "-0") gets ".0", as an integer of that text would read
// as an integer, or clamp beyond 64 bits. Fails on a double the writer
// refuses.
inline Result<void> WriteValue(json::Writer& w, json::Value v, int depth = 0) {
  constexpr int kWriterDepth = 64;
  switch (v.type()) {
    case json::Type::kArray:
    case json::Type::kObject: {
      if (depth == kWriterDepth) {
        std::string inner;
        json::Writer own(inner);
        if (auto ok = WriteValue(own, v); !ok) return ok;
        w.Raw(inner);
        return {};
      }
      if (v.type() == json::Type::kArray) {
        w.BeginArray();
        for (const json::Value item : v.AsArray()) {
          if (auto ok = WriteValue(w, item, depth + 1); !ok) return ok;
        }
        w.EndArray();
      } else {
        w.BeginObject();
        for (const auto [key, value] : v.AsObject()) {
          w.Key(key);
          if (auto ok = WriteValue(w, value, depth + 1); !ok) return ok;
        }
        w.EndObject();
      }
      return {};
    }
    case json::Type::kString:
      w.String(v.String());
      return {};
    case json::Type::kInt64:
      w.Int(v.Int64());
      return {};
    case json::Type::kUint64: {
      std::string text;
      json::AppendUint(text, v.Uint64());
      w.Raw(text);
      return {};
    }
    case json::Type::kDouble: {
      std::string text;
      if (auto ok = json::AppendDouble(text, v.Double()); !ok) return ok;
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      w.Raw(text);
      return {};
    }
    case json::Type::kBool:
      w.Bool(v.Bool());
      return {};
    case json::Type::kNull:
      w.Null();
      return {};
  }
  return {};
}

inline Result<std::string> JsonText(json::Value v) {
  std::string out;
  json::Writer w(out);
  if (auto ok = WriteValue(w, v); !ok) return Fail(ok.error());
  return out;
}

}  // namespace varnolt::testing
