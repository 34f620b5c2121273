/*
 * Builds addresses from text or bytes and answers questions about them from one stored binary
 * form. Input enters through parseText and checkBytes, both run under guarded, so the walks over
 * components can rely on checkedComponent. Printing, Protocols and ValueForProtocol decode the
 * bytes afresh on each call. A failed Unmarshal returns before the assignment and leaves the old
 * address in place.
 */
#include "varnolt/multiaddr/multiaddr.hpp"

#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/process_log.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/multiaddr/internal/codec.hpp"
#include "varnolt/multiaddr/util.hpp"

namespace varnolt::multiaddr {

namespace {

// Runs `make` and turns whatever it throws into an error value, logged with
// the input: the constructors must never take the process down.
template <class Make>
Result<std::string> guarded(std::string_view constructor, std::string_view input, Make make) {
  // An ordinary parse failure is a returned Result and passes through unlogged; only thrown faults
  // reach the handlers.
  try {
    return make();
  } catch (const std::exception& e) {
    ProcessLog(Sprintf("Panic in %s on input %q: %s", constructor, input, e.what()));
    return Fail(e.what());
  } catch (...) {
    ProcessLog(Sprintf("Panic in %s on input %q: %s", constructor, input, "unknown fault"));
    return Fail("unknown fault");
  }
}

Result<std::string> parseText(std::string_view s) {
  return guarded("NewMultiaddr", s, [&] { return stringToBytes(s); });
}

Result<std::string> checkBytes(std::string_view b) {
  return guarded("NewMultiaddrBytes", b, [&]() -> Result<std::string> {
    if (auto ok = validateBytes(b); !ok) return Fail(ok.error());
    return std::string(b);
  });
}

}  // namespace

Result<std::shared_ptr<const Multiaddr>> NewMultiaddr(std::string_view s) {
  auto b = parseText(s);
  if (!b) return Fail(b.error());
  return std::make_shared<const addressValue>(std::move(*b));
}

Result<std::shared_ptr<const Multiaddr>> NewMultiaddrBytes(std::string_view b) {
  auto checked = checkBytes(b);
  if (!checked) return Fail(checked.error());
  return std::make_shared<const addressValue>(std::move(*checked));
}

std::shared_ptr<const Multiaddr> addressValue::Decapsulate(const Multiaddr& o) const {
  std::string s1 = String();
  std::string s2 = o.String();
  std::size_t i = s1.rfind(s2);
  if (i == std::string::npos) return std::make_shared<const addressValue>(bytes_);
  if (i == 0) return nullptr;
  // The match may start inside a value (/ws/tcp/1 in /dns4/ws/tcp/1); what
  // is left then does not parse, and the address stays as it was.
  auto rest = parseText(std::string_view(s1).substr(0, i));
  if (!rest) return std::make_shared<const addressValue>(bytes_);
  return std::make_shared<const addressValue>(std::move(*rest));
}

std::shared_ptr<const Multiaddr> addressValue::Encapsulate(const Multiaddr& o) const {
  std::string b;
  b.reserve(bytes_.size() + o.Bytes().size());
  // The joined bytes are not checked again, which relies on both sides already holding whole,
  // valid components.
  b.append(bytes_).append(o.Bytes());
  return std::make_shared<const addressValue>(std::move(b));
}

Result<std::string> addressValue::MarshalJSON() const { return detail::jsonString(String()); }

std::vector<Protocol> addressValue::Protocols() const {
  std::vector<Protocol> out;
  out.reserve(8);
  for (std::string_view b = bytes_; !b.empty();) {
    detail::ComponentView c = detail::checkedComponent(b);
    out.push_back(*c.protocol);
    b.remove_prefix(c.bytes.size());
  }
  return out;
}

std::string addressValue::String() const {
  auto s = bytesToString(bytes_);
  if (!s) {
    // Stored bytes that do not print are a broken invariant, not bad input, hence a throw. A
    // default-constructed value ends here, because bytesToString refuses empty bytes.
    throw Panic(
        Sprintf("multiaddr failed to convert back to string. corrupted? %s", s.error().Text()));
  }
  return std::move(*s);
}

Result<void> addressValue::UnmarshalBinary(std::string_view data) {
  auto b = checkBytes(data);
  if (!b) return Fail(b.error());
  bytes_ = std::move(*b);
  return {};
}

Result<void> addressValue::UnmarshalText(std::string_view data) {
  auto b = parseText(data);
  if (!b) return Fail(b.error());
  bytes_ = std::move(*b);
  return {};
}

Result<void> addressValue::UnmarshalJSON(std::string_view data) {
  auto text = detail::readJSONString(data);
  if (!text) return Fail(text.error());
  return UnmarshalText(*text);
}

Result<std::string> addressValue::ValueForProtocol(std::int64_t code) const {
  for (std::string_view b = bytes_; !b.empty();) {
    detail::ComponentView c = detail::checkedComponent(b);
    // The first match ends the walk, so /tcp/80/tcp/81 answers 80.
    if (c.protocol->Code == code) return detail::valueOf(c);
    b.remove_prefix(c.bytes.size());
  }
  return Fail(ErrProtocolNotFound());
}

}  // namespace varnolt::multiaddr
