// Protocol codes and value lengths as unsigned varints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::multiaddr {

// The varint of a code in 0 to 2^31-1; any other code stops the program
// with "invalid code".
std::string CodeToVarint(std::int64_t num);

struct VarintCode {
  std::int64_t code = 0;
  std::size_t n = 0;  // bytes read
};

// One varint from the front of `b`, refused above 2^31-1.
Result<VarintCode> ReadVarintCode(std::string_view b);

}  // namespace varnolt::multiaddr
