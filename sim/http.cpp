/*
 * Splits a request target into a path and decoded query parameters, and finds a header by scanning
 * the list in the order sent.
 */
#include "sim/http.hpp"

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/url.hpp"

namespace varnolt::sim {

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::EqualFold(key, name)) return value;
  }
  return {};
}

void ParseTarget(std::string_view target, HttpRequest& req) {
  std::size_t question = target.find('?');
  req.path = std::string(target.substr(0, question));
  req.params.clear();
  if (question == std::string_view::npos) return;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the empty check, so the continue for "a&&b" still moves forward.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Unescaping after the split keeps an escaped "&" or "=" inside its key or value.
    req.params.emplace(QueryUnescapeLenient(key), QueryUnescapeLenient(value));
  }
}

}  // namespace varnolt::sim
