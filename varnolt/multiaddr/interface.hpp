// Multiaddr: a self-describing network address such as /ip4/10.0.0.1/tcp/4001,
// held in its binary form. Values handed out by this library are immutable
// and shared as std::shared_ptr<const Multiaddr>; only the Unmarshal
// operations, on a value the caller owns, replace it in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"
#include "varnolt/multiaddr/protocol.hpp"

namespace varnolt::multiaddr {

class Multiaddr {
 public:
  virtual ~Multiaddr() = default;

  // The binary form, valid as long as this value is unchanged.
  virtual std::string_view Bytes() const = 0;
  // This address without the last occurrence of `o` and what follows it;
  // nullptr when nothing would be left.
  virtual std::shared_ptr<const Multiaddr> Decapsulate(const Multiaddr& o) const = 0;
  // This address followed by `o`.
  virtual std::shared_ptr<const Multiaddr> Encapsulate(const Multiaddr& o) const = 0;
  // Same binary form.
  virtual bool Equal(const Multiaddr& o) const = 0;
  [[nodiscard]] virtual Result<std::string> MarshalBinary() const = 0;
  [[nodiscard]] virtual Result<std::string> MarshalJSON() const = 0;
  [[nodiscard]] virtual Result<std::string> MarshalText() const = 0;
  // The record of each component, in order.
  virtual std::vector<Protocol> Protocols() const = 0;
  // The text form.
  virtual std::string String() const = 0;
  [[nodiscard]] virtual Result<void> UnmarshalBinary(std::string_view data) = 0;
  [[nodiscard]] virtual Result<void> UnmarshalJSON(std::string_view data) = 0;
  [[nodiscard]] virtual Result<void> UnmarshalText(std::string_view data) = 0;
  // The value text of the first component with protocol `code`, or
  // ErrProtocolNotFound.
  [[nodiscard]] virtual Result<std::string> ValueForProtocol(std::int64_t code) const = 0;

 protected:
  Multiaddr() = default;
  Multiaddr(const Multiaddr&) = default;
  Multiaddr& operator=(const Multiaddr&) = default;
};

}  // namespace varnolt::multiaddr
