// What clients send to varnolt-sim: a Pin body, or the query of a listing
// ("k=v&k=v", already decoded). The first byte picks which.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto pin = varnolt::sim::ParsePinBody(in);
    if (pin && pin->cid.empty()) __builtin_trap();  // a pin always has its CID
    return 0;
  }
  varnolt::sim::QueryParams params;
  while (!in.empty()) {
    std::size_t amp = in.find('&');
    std::string_view pair = in.substr(0, amp);
    std::size_t eq = pair.find('=');
    params.emplace(std::string(pair.substr(0, eq)),
                   eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    in = amp == std::string_view::npos ? std::string_view() : in.substr(amp + 1);
  }
  auto q = varnolt::sim::ParseListQuery(params);
  if (q && (q->limit < 1 || q->limit > varnolt::sim::kMaxLimit)) __builtin_trap();
  return 0;
}
