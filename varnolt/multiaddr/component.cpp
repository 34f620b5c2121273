/*
 * Implements an address of one component on top of the codec's views. Printing and reading wrap
 * the stored bytes, protocol record and value offset in a ComponentView, so nothing is parsed
 * again. These three fields must describe the same component, so the Unmarshal operations assign
 * them together, and only once reading has succeeded.
 */
#include "varnolt/multiaddr/component.hpp"

#include "varnolt/multiaddr/internal/codec.hpp"
#include "varnolt/multiaddr/multiaddr.hpp"
#include "varnolt/multiaddr/util.hpp"

namespace varnolt::multiaddr {

Component::Component() : protocol_(&detail::emptyProtocol()), offset_(0) {}

Component::Component(std::string bytes, const Protocol* protocol, std::size_t offset)
    : bytes_(std::move(bytes)), protocol_(protocol), offset_(offset) {}

std::shared_ptr<const Multiaddr> Component::Decapsulate(const Multiaddr& o) const {
  if (Equal(o)) return nullptr;
  // weak_from_this finds no owner for a component outside a shared_ptr, such as one on the stack;
  // that one is copied instead.
  if (auto self = weak_from_this().lock()) return self;
  return std::make_shared<const Component>(*this);
}

std::shared_ptr<const Multiaddr> Component::Encapsulate(const Multiaddr& o) const {
  std::string b;
  b.reserve(bytes_.size() + o.Bytes().size());
  b.append(bytes_).append(o.Bytes());
  return std::make_shared<const addressValue>(std::move(b));
}

Result<std::string> Component::MarshalJSON() const { return detail::jsonString(String()); }

std::string Component::String() const {
  std::string out;
  writeTo(out);
  return out;
}

void Component::writeTo(std::string& builder) const {
  detail::writeTo(detail::ComponentView{bytes_, protocol_, offset_}, builder);
}

std::string Component::Value() const {
  return detail::valueOf(detail::ComponentView{bytes_, protocol_, offset_});
}

Result<std::string> Component::ValueForProtocol(std::int64_t code) const {
  if (code != protocol_->Code) return Fail(ErrProtocolNotFound());
  return Value();
}

Result<void> Component::UnmarshalBinary(std::string_view data) {
  auto c = detail::readComponentView(data);
  if (!c) return Fail(c.error());
  // readComponentView does not validate the value, and a protocol of size 0 may have no transcoder
  // to ask.
  if (c->protocol->Size != 0) {
    if (auto ok = c->protocol->Transcoder->ValidateBytes(c->value()); !ok) return ok;
  }
  bytes_.assign(c->bytes);
  protocol_ = c->protocol;
  offset_ = c->offset;
  return {};
}

Result<void> Component::UnmarshalText(std::string_view data) {
  auto b = stringToBytes(data);
  if (!b) return Fail(b.error());
  // The view points into b, so its bytes are copied before b goes away. Components after the first
  // are dropped.
  auto c = detail::readComponentView(*b);
  if (!c) return Fail(c.error());
  bytes_.assign(c->bytes);
  protocol_ = c->protocol;
  offset_ = c->offset;
  return {};
}

Result<void> Component::UnmarshalJSON(std::string_view data) {
  auto text = detail::readJSONString(data);
  if (!text) return Fail(text.error());
  return UnmarshalText(*text);
}

}  // namespace varnolt::multiaddr
