// Component: one protocol of an address with its value; itself a Multiaddr
// of a single component.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "varnolt/multiaddr/interface.hpp"

namespace varnolt::multiaddr {

class Component final : public Multiaddr, public std::enable_shared_from_this<Component> {
 public:
  // The empty component, a target for the Unmarshal operations.
  Component();
  // `bytes` is one whole component of `protocol` (a registered record) whose
  // value starts at `offset`; the codec makes these.
  Component(std::string bytes, const Protocol* protocol, std::size_t offset);

  Component(const Component& o)
      : Multiaddr(o),
        std::enable_shared_from_this<Component>(),
        bytes_(o.bytes_),
        protocol_(o.protocol_),
        offset_(o.offset_) {}
  Component& operator=(const Component& o) {
    bytes_ = o.bytes_;
    protocol_ = o.protocol_;
    offset_ = o.offset_;
    return *this;
  }

  std::string_view Bytes() const override { return bytes_; }
  std::shared_ptr<const Multiaddr> Decapsulate(const Multiaddr& o) const override;
  std::shared_ptr<const Multiaddr> Encapsulate(const Multiaddr& o) const override;
  bool Equal(const Multiaddr& o) const override { return bytes_ == o.Bytes(); }
  Result<std::string> MarshalBinary() const override { return bytes_; }
  [[nodiscard]] Result<std::string> MarshalJSON() const override;
  Result<std::string> MarshalText() const override { return String(); }
  std::vector<Protocol> Protocols() const override { return {*protocol_}; }
  std::string String() const override;
  [[nodiscard]] Result<void> UnmarshalBinary(std::string_view data) override;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view data) override;
  [[nodiscard]] Result<void> UnmarshalText(std::string_view data) override;
  [[nodiscard]] Result<std::string> ValueForProtocol(std::int64_t code) const override;

  // The value's text form; empty for a protocol without a transcoder.
  std::string Value() const;
  // The value's bytes.
  std::string RawValue() const { return bytes_.substr(offset_); }
  // Appends the component's text form.
  void writeTo(std::string& builder) const;

  const Protocol& protocol() const { return *protocol_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string bytes_;
  // Registered records never change or go away, so the component points at
  // the registry's record instead of copying it.
  const Protocol* protocol_;
  std::size_t offset_;
};

}  // namespace varnolt::multiaddr
