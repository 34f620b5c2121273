// The address value and its constructors from the text and binary forms.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "varnolt/multiaddr/component.hpp"
#include "varnolt/multiaddr/interface.hpp"
#include "varnolt/multiaddr/protocols.hpp"

namespace varnolt::multiaddr {

// An address of any number of components, holding a binary form that passed
// the codec's checks.
class addressValue final : public Multiaddr {
 public:
  // The empty value, a target for the Unmarshal operations only: it holds no
  // address, and printing it is a broken invariant.
  addressValue() = default;
  // `bytes` must have passed validateBytes.
  explicit addressValue(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string_view Bytes() const override { return bytes_; }
  std::shared_ptr<const Multiaddr> Decapsulate(const Multiaddr& o) const override;
  std::shared_ptr<const Multiaddr> Encapsulate(const Multiaddr& o) const override;
  bool Equal(const Multiaddr& o) const override { return bytes_ == o.Bytes(); }
  Result<std::string> MarshalBinary() const override { return bytes_; }
  [[nodiscard]] Result<std::string> MarshalJSON() const override;
  Result<std::string> MarshalText() const override { return String(); }
  std::vector<Protocol> Protocols() const override;
  std::string String() const override;
  [[nodiscard]] Result<void> UnmarshalBinary(std::string_view data) override;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view data) override;
  [[nodiscard]] Result<void> UnmarshalText(std::string_view data) override;
  [[nodiscard]] Result<std::string> ValueForProtocol(std::int64_t code) const override;

 private:
  std::string bytes_;
};

// Parses the text form. Never throws: unexpected faults become error values.
[[nodiscard]] Result<std::shared_ptr<const Multiaddr>> NewMultiaddr(std::string_view s);
// Checks and adopts a binary form. Never throws, like NewMultiaddr.
[[nodiscard]] Result<std::shared_ptr<const Multiaddr>> NewMultiaddrBytes(std::string_view b);

}  // namespace varnolt::multiaddr
