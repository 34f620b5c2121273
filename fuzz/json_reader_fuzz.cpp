// Drives the JSON reader with arbitrary text. It reads exactly what Valid()
// takes, and fails on the rest with the error Compact() gives; bytes that
// are not UTF-8 are reported as replaced. What it reads, written again with
// the writer, is valid JSON that reads back as the same tree: the same
// kinds, strings, numbers and order, with nothing left to replace. The
// documents are kept from one input to the next, as their users keep them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static json::Document doc, again;
  auto v = doc.Parse(text);
  Require(v.has_value() == json::Valid(text), "Parse and Valid disagree");
  if (!v) {
    auto compact = json::Compact(text);
    Require(!compact && compact.error().Text() == v.error().Text(),
            "Parse fails with another error than Compact");
    return 0;
  }
  Require(doc.Replaced() || varnolt::utf8::Valid(text), "bytes that are not UTF-8 not replaced");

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
