#include "sim/http.hpp"

#include "varnolt/base/ascii.hpp"

namespace varnolt::sim {

namespace {

// A query component, "+" read as a blank. A bad escape is kept as sent, so
// that the parameter's own check refuses it rather than the parameter being
// dropped, which would widen a listing unnoticed.
std::string QueryDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = ascii::HexValue(s[i + 1]), lo = ascii::HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace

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
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    req.params.emplace(QueryDecode(key), QueryDecode(value));
  }
}

}  // namespace varnolt::sim
