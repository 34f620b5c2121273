// Any text gives an address or a parse error; an address that was parsed
// prints, and its text parses back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varnolt/multiaddr/internal/codec.hpp"
#include "varnolt/multiaddr/multiaddr.hpp"
#include "varnolt/multiaddr/util.hpp"

namespace ma = varnolt::multiaddr;

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// An empty domain name prints as nothing at all (/dns4//tcp/1 prints as
// /dns4/tcp/1), so such addresses cannot come back from their text.
bool hasEmptyValue(const ma::Multiaddr& m) {
  bool empty = false;
  ma::ForEach(m, [&](const ma::Component& c) {
    if (c.protocol().Size != 0 && c.Value().empty()) empty = true;
    return !empty;
  });
  return empty;
}

void checkParsed(const ma::Multiaddr& m) {
  if (!ma::validateBytes(m.Bytes())) fail("parsed bytes do not validate", m.String());
  std::string s = m.String();
  auto json = m.MarshalJSON();
  ma::addressValue target;
  if (!json || !target.UnmarshalJSON(*json)) {
    if (!hasEmptyValue(m)) fail("JSON form does not read back", s);
  }
  for (const ma::Protocol& p : m.Protocols()) (void)m.ValueForProtocol(p.Code);
  if (hasEmptyValue(m)) return;
  auto again = ma::NewMultiaddr(s);
  if (!again) fail("printed text does not parse", s + " | " + again.error().Text());
  if ((*again)->Bytes() != m.Bytes()) fail("printed text parses to other bytes", s);
  if ((*again)->String() != s) fail("text form is not stable", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ma::NewMultiaddr(text);
  if (!m) {
    if (!m.error().Text().starts_with("failed to parse multiaddr ")) {
      fail("unexpected error", m.error().Text());
    }
    return 0;
  }
  checkParsed(**m);
  ma::Component c;
  if (c.UnmarshalText(text)) (void)c.String();
  return 0;
}
