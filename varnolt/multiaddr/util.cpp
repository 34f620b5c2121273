/*
 * Walks the components of an address through its encoded bytes, and converts text to and from a
 * single JSON string, reporting bad input as an error.
 */
#include "varnolt/multiaddr/util.hpp"

#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/json_reader.hpp"
#include "varnolt/multiaddr/internal/codec.hpp"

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
    // Dropping this component's length leaves the next one at the front of `b`; the loop ends when
    // nothing remains.
    b.remove_prefix(v.bytes.size());
  }
}

namespace detail {

std::string jsonString(std::string_view text) { return json::QuoteString(text); }

Result<std::string> readJSONString(std::string_view data) {
  json::Document parser;
  auto doc = parser.Parse(data);
  if (!doc) return Fail(Sprintf("invalid JSON: %s", doc.error().Text()));
  // Parsing can succeed on text that is not valid UTF-8, so that case is refused separately.
  if (parser.Replaced()) return Fail(Error("invalid JSON: the text is not valid UTF-8"));
  if (doc->type() != json::Type::kString) {
    return Fail(Sprintf("cannot read a JSON %s as a multiaddr text", json::KindName(doc->type())));
  }
  return std::string(doc->String());
}

}  // namespace detail

}  // namespace varnolt::multiaddr
