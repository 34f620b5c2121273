#include "varnolt/multiaddr/util.hpp"

#include <simdjson.h>

#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/multiaddr/codec.hpp"

namespace varnolt::multiaddr {

void ForEach(const Multiaddr& m, const std::function<bool(const Component&)>& cb) {
  if (const auto* c = dynamic_cast<const Component*>(&m)) {
    Component copy(*c);
    cb(copy);
    return;
  }
  std::string_view b = m.Bytes();
  while (!b.empty()) {
    detail::ComponentView v = detail::checkedComponent(b);
    Component c(std::string(v.bytes), v.protocol, v.offset);
    if (!cb(c)) return;
    b.remove_prefix(v.bytes.size());
  }
}

namespace detail {

std::string jsonString(std::string_view text) { return json::QuoteString(text); }

Result<std::string> readJSONString(std::string_view data) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(data.data(), data.size()).get(doc); err != simdjson::SUCCESS) {
    return Fail(Sprintf("invalid JSON: %s", simdjson::error_message(err)));
  }
  std::string_view text;
  if (doc.get_string().get(text) != simdjson::SUCCESS) {
    return Fail(Sprintf("cannot read a JSON %s as a multiaddr text", [&] {
      switch (doc.type()) {
        case simdjson::dom::element_type::ARRAY:
          return "array";
        case simdjson::dom::element_type::OBJECT:
          return "object";
        case simdjson::dom::element_type::BOOL:
          return "bool";
        case simdjson::dom::element_type::NULL_VALUE:
          return "null";
        default:
          return "number";
      }
    }()));
  }
  return std::string(text);
}

}  // namespace detail

}  // namespace varnolt::multiaddr
