// The binary and text forms of addresses and the conversions between them.
// Internal to the multiaddress library; callers use the values' operations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"
#include "varnolt/multiaddr/component.hpp"
#include "varnolt/multiaddr/protocol.hpp"

namespace varnolt::multiaddr {

struct AddrSize {
  std::size_t skip = 0;  // bytes of the length prefix
  std::size_t size = 0;  // bytes of the value
};
// Prefix and value lengths of a component of `p`, from the bytes after its code.
Result<AddrSize> sizeForAddr(const Protocol& p, std::string_view b);

struct ReadComponent {
  std::size_t n = 0;  // bytes taken
  Component component;
};
// The first component of `b`; its value is not validated.
Result<ReadComponent> readComponent(std::string_view b);

Result<void> validateBytes(std::string_view b);
Result<std::string> stringToBytes(std::string_view s);
Result<std::string> bytesToString(std::string_view b);
void writeTo(const Component& c, std::string& builder);

namespace detail {

// A component inside someone else's bytes.
struct ComponentView {
  std::string_view bytes;
  const Protocol* protocol = nullptr;
  std::size_t offset = 0;

  std::string_view value() const { return bytes.substr(offset); }
};
Result<ComponentView> readComponentView(std::string_view b);
// Appends the component's text; a value that does not print is a broken
// invariant and throws Panic.
void writeTo(const ComponentView& c, std::string& builder);
// The value's text form, empty without a transcoder; throws Panic like writeTo.
std::string valueOf(const ComponentView& c);
// The component of `b` that the codec has already checked; a failure here
// is a broken invariant and throws Panic.
ComponentView checkedComponent(std::string_view b);

}  // namespace detail

}  // namespace varnolt::multiaddr
