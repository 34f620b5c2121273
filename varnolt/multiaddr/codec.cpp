/*
 * Converts multiaddresses between their text form and their packed bytes, and checks the bytes. A
 * packed address is a run of components, each a varint protocol code, then a varint length if the
 * protocol's size varies, then the value. readComponentView cuts one component off the front;
 * validateBytes and bytesToString call it in a loop and drop the bytes it covered. stringToBytes
 * goes the other way, looking protocols up by name and leaving values to their transcoders.
 */
#include "varnolt/multiaddr/internal/codec.hpp"

#include "varnolt/base/format.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/multiaddr/internal/varint.hpp"
#include "varnolt/multiformats/varint.hpp"

namespace varnolt::multiaddr {

// `b` starts just after the protocol code. Sizes are in bits: 32 gives no length prefix and 4
// bytes, while a negative size means that a varint holds the length, so a first byte of 5 gives a
// prefix of 1 and a value of 5.
Result<AddrSize> sizeForAddr(const Protocol& p, std::string_view b) {
  if (p.Size > 0) return AddrSize{0, static_cast<std::size_t>(p.Size / 8)};
  if (p.Size == 0) return AddrSize{};
  auto v = ReadVarintCode(b);
  if (!v) return Fail(v.error());
  return AddrSize{v->n, static_cast<std::size_t>(v->code)};
}

namespace detail {

// The result points into `b` and is valid only as long as those bytes are. For 04 7f 00 00 01
// (ip4) the code takes 1 byte, so the offset is 1, the size 4, and the view covers all 5.
Result<ComponentView> readComponentView(std::string_view b) {
  auto code = ReadVarintCode(b);
  if (!code) return Fail(code.error());
  const Protocol* p = findProtocolByCode(code->code);
  if (p == nullptr) return Fail(Sprintf("no protocol with code %d", code->code));
  std::size_t k = code->n;
  if (p->Size == 0) return ComponentView{b.substr(0, k), p, k};
  // sizeForAddr, spelled out: this loop runs for every component read.
  std::size_t offset = k;
  std::size_t size = static_cast<std::size_t>(p->Size / 8);
  if (p->Size < 0) {
    auto length = ReadVarintCode(b.substr(k));
    if (!length) return Fail(length.error());
    offset += length->n;
    size = static_cast<std::size_t>(length->code);
  }
  std::size_t rest = b.size() - offset;
  // Comparing with what is left, instead of adding offset and size first, keeps a huge length from
  // wrapping round and passing.
  if (size > rest) return Fail(Sprintf("invalid value for size %d", rest));
  return ComponentView{b.substr(0, offset + size), p, offset};
}

// Throws Panic when the transcoder rejects the bytes, so the value should have been validated
// before.
std::string valueOf(const ComponentView& c) {
  if (!c.protocol->Transcoder) return {};
  auto text = c.protocol->Transcoder->BytesToString(c.value());
  if (!text) throw Panic(text.error().Text());
  return std::move(*text);
}

void writeTo(const ComponentView& c, std::string& builder) {
  builder.push_back('/');
  builder.append(c.protocol->Name);
  std::string value = valueOf(c);
  if (value.empty()) return;
  // A path value brings its own leading slash, so "/a/b" is not given a second one.
  if (!(c.protocol->Path && value.front() == '/')) builder.push_back('/');
  builder.append(value);
}

ComponentView checkedComponent(std::string_view b) {
  auto c = readComponentView(b);
  if (!c) throw Panic(c.error().Text());
  return *c;
}

}  // namespace detail

Result<ReadComponent> readComponent(std::string_view b) {
  auto c = detail::readComponentView(b);
  if (!c) return Fail(c.error());
  // Copies the bytes, so the Component does not depend on the caller's buffer; the size tells the
  // caller how far to advance.
  return ReadComponent{c->bytes.size(), Component(std::string(c->bytes), c->protocol, c->offset)};
}

Result<void> validateBytes(std::string_view b) {
  if (b.empty()) return Fail("empty multiaddr");
  while (!b.empty()) {
    auto c = detail::readComponentView(b);
    if (!c) return Fail(c.error());
    if (c->protocol->Size != 0) {
      // Relies on every protocol with a nonzero size having a transcoder.
      if (auto ok = c->protocol->Transcoder->ValidateBytes(c->value()); !ok) {
        return Fail(ok.error());
      }
    }
    b.remove_prefix(c->bytes.size());
  }
  return {};
}

Result<std::string> stringToBytes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const std::string_view trimmed = s;
  auto fail = [&](std::string_view what) {
    return Fail(Sprintf("failed to parse multiaddr %q: %s", trimmed, what));
  };
  if (s.empty() || s.front() != '/') {
    // The empty text splits into one empty part, which the next step sees.
    if (!s.empty()) return fail("must begin with /");
    return fail("empty multiaddr");
  }
  // `rest` always starts at the slash before the next part.
  std::string_view rest = s;
  auto nextPart = [&rest] {
    rest.remove_prefix(1);
    std::size_t end = rest.find('/');
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return part;
  };
  std::string out;
  out.reserve(trimmed.size());
  while (!rest.empty()) {
    std::string_view name = nextPart();
    const Protocol* p = detail::findProtocolByName(name);
    if (p == nullptr) return fail(Sprintf("unknown protocol %s", name));
    out.append(p->VCode);
    if (p->Size == 0) continue;
    if (rest.empty()) return fail("unexpected end of multiaddr");
    std::string_view value;
    if (p->Path) {
      // A path protocol takes everything left, slashes included, so it ends the address.
      value = rest;
      rest = {};
    } else {
      value = nextPart();
    }
    auto bytes = p->Transcoder->StringToBytes(value);
    if (!bytes) {
      return Fail(Error::WithCause(
          Sprintf("failed to parse multiaddr %q: invalid value %q for protocol %s: %s", trimmed,
                  value, p->Name, bytes.error().Text()),
          bytes.error()));
    }
    if (p->Size < 0) {
      // Writes the length that readComponentView needs to find the end of the value.
      multiformats::AppendUvarint(out, bytes->size());
    } else if (bytes->size() != static_cast<std::size_t>(p->Size / 8)) {
      // A fixed-size value of the wrong length would make an address that
      // cannot be read back; only a faulty added transcoder gets here.
      throw Panic(Sprintf("transcoder of protocol %s returned %d bytes instead of %d", p->Name,
                          bytes->size(), p->Size / 8));
    }
    out.append(*bytes);
  }
  if (out.empty()) return fail("empty multiaddr");
  return out;
}

Result<std::string> bytesToString(std::string_view b) {
  if (b.empty()) return Fail("empty multiaddr");
  std::string out;
  out.reserve(b.size() * 2);
  while (!b.empty()) {
    auto c = detail::readComponentView(b);
    if (!c) return Fail(c.error());
    detail::writeTo(*c, out);
    b.remove_prefix(c->bytes.size());
  }
  return out;
}

void writeTo(const Component& c, std::string& builder) { c.writeTo(builder); }

}  // namespace varnolt::multiaddr
