// The checks of CIDs and multiaddresses, kept apart from the HTTP code so
// that the heavy headers of each side stay in one translation unit.
#include "sim/service.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/multiaddr/multiaddr.hpp"

namespace varnolt::sim {

Result<std::string> CidKey(std::string_view text) {
  auto c = cid::Decode(text);
  if (!c) return Fail(c.error());
  return c->KeyString();
}

Result<void> CheckMultiaddr(std::string_view text) {
  auto m = multiaddr::NewMultiaddr(text);
  if (!m) return Fail(m.error());
  return {};
}

}  // namespace varnolt::sim
