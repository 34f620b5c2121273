// Walking the components of an address.
#pragma once

#include <functional>

#include "varnolt/multiaddr/component.hpp"
#include "varnolt/multiaddr/interface.hpp"

namespace varnolt::multiaddr {

// Calls `cb` for each component of `m` in order while it returns true; a
// Component is visited once, whatever `cb` returns.
void ForEach(const Multiaddr& m, const std::function<bool(const Component&)>& cb);

}  // namespace varnolt::multiaddr

namespace varnolt::multiaddr::detail {

// `text` as one JSON string, quotes included.
std::string jsonString(std::string_view text);
// The text of `data`, which must be exactly one JSON string.
[[nodiscard]] Result<std::string> readJSONString(std::string_view data);

}  // namespace varnolt::multiaddr::detail
