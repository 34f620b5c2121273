// Drives the JSON reader and the writer's rewrites with arbitrary text.
// A text that is not JSON fails where no JSON text could go on: what comes
// before the offset an error names is the start of some JSON text (and a
// whole one where only trailing text was wrong). The reader reads exactly
// what Valid() takes, and its strings and numbers from every valid text
// (bytes that are not UTF-8 are reported as replaced). Compact and Indent
// keep the tree: both read back as the text does, and Compact of Indent is
// Compact. What it reads, written again with the writer, is valid JSON that
// reads back as the same tree: the same kinds, strings, numbers and order,
// with nothing left to replace. The documents are kept from one input to
// the next, as their users keep them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/json_text.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/json_reader.hpp"
#include "varnolt/base/internal/utf8.hpp"

namespace {

namespace json = varnolt::json;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
    std::abort();
  }
}

// Whether `a` and `b` are the same tree; their sizes must be what their
// iterators walk.
bool Same(json::Value a, json::Value b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::kArray: {
      const json::Array x = a.AsArray(), y = b.AsArray();
      std::size_t n = 0;
      auto i = x.begin(), j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j, ++n) {
        if (!Same(*i, *j)) return false;
      }
      return i == x.end() && j == y.end() && n == x.size() && n == y.size();
    }
    case json::Type::kObject: {
      const json::Object x = a.AsObject(), y = b.AsObject();
      std::size_t n = 0;
      auto i = x.begin(), j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j, ++n) {
        if ((*i).key != (*j).key || !Same((*i).value, (*j).value)) return false;
      }
      return i == x.end() && j == y.end() && n == x.size() && n == y.size();
    }
    case json::Type::kString:
      return a.String() == b.String();
    case json::Type::kInt64:
      return a.Int64() == b.Int64();
    case json::Type::kUint64:
      return a.Uint64() == b.Uint64();
    case json::Type::kDouble:
      return a.Double() == b.Double() && std::signbit(a.Double()) == std::signbit(b.Double());
    case json::Type::kBool:
      return a.Bool() == b.Bool();
    case json::Type::kNull:
      return true;
  }
  return false;
}

// The offset in "json: ... at offset N".
std::size_t Offset(const std::string& error) {
  const auto at = error.rfind(" at offset ");
  Require(at != std::string::npos, "an error without its offset");
  return std::stoul(error.substr(at + 11));
}

// Fails unless the error of `text` is at a place no JSON text goes on
// from. (Bounded: each prefix checked is a parse of its own.)
void CheckErrorPlace(std::string_view text, const std::string& error) {
  static json::Document prefix_doc;
  const std::size_t offset = Offset(error);
  Require(offset <= text.size(), "an error past the end of the text");
  auto prefix = prefix_doc.Parse(text.substr(0, offset));
  if (error.starts_with("json: invalid character after top-level value")) {
    Require(prefix.has_value(), "trailing text named after a value that does not read");
    return;
  }
  if (error.starts_with("json: unexpected end of JSON input")) {
    Require(offset == text.size(), "an end of input before the end");
  }
  Require(!prefix.has_value() &&
              prefix.error().Text() ==
                  "json: unexpected end of JSON input at offset " + std::to_string(offset),
          "an error after a place where no JSON text goes on");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static json::Document doc, again;
  auto v = doc.Parse(text);
  Require(v.has_value() == json::Valid(text), "Parse fails on valid text, or reads invalid text");
  auto compact = json::Compact(text);
  auto indented = json::Indent(text, "", "\t");
  if (!v) {
    Require(!compact && compact.error().Text() == v.error().Text(),
            "Parse fails with another error than Compact");
    Require(!indented && indented.error().Text() == v.error().Text(),
            "Parse fails with another error than Indent");
    CheckErrorPlace(text, v.error().Text());
    return 0;
  }
  Require(doc.Replaced() || varnolt::utf8::Valid(text), "bytes that are not UTF-8 not replaced");
  Require(compact.has_value() && indented.has_value(), "a rewrite refuses valid text");
  {
    static json::Document rewritten;
    auto c = rewritten.Parse(*compact);
    Require(c.has_value() && Same(*v, *c), "compacted text reads as another tree");
    auto i = rewritten.Parse(*indented);
    Require(i.has_value() && Same(*v, *i), "indented text reads as another tree");
    auto ci = json::Compact(*indented);
    Require(ci.has_value() && *ci == *compact, "compacted indented text is not the compact text");
  }

  auto written = varnolt::testing::JsonText(*v);
  if (!written) return 0;  // a double the writer refuses
  Require(json::Valid(*written), "written text is not valid JSON");
  Require(varnolt::utf8::Valid(*written), "written text is not UTF-8");
  auto back = again.Parse(*written);
  Require(back.has_value(), "written text does not read back");
  Require(!again.Replaced(), "written text reads with a repair");
  Require(Same(*v, *back), "written text reads back as another tree");
  return 0;
}
