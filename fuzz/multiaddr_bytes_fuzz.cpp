// Any byte string gives an address or an error; an accepted one prints,
// and where its text parses, that text is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varnolt/multiaddr/multiaddr.hpp"
#include "varnolt/multiaddr/util.hpp"

namespace ma = varnolt::multiaddr;

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ma::Component c;
  if (c.UnmarshalBinary(bytes)) (void)c.String();
  auto m = ma::NewMultiaddrBytes(bytes);
  if (!m) return 0;
  // Everything that reads components must cope with any accepted bytes.
  std::string s = (*m)->String();
  for (const ma::Protocol& p : (*m)->Protocols()) (void)(*m)->ValueForProtocol(p.Code);
  ma::ForEach(**m, [](const ma::Component& part) {
    (void)part.Value();
    return true;
  });
  auto fromText = ma::NewMultiaddr(s);
  if (!fromText) return 0;  // e.g. an onion port 0 or a unix path without "/"
  std::string s2 = (*fromText)->String();
  auto again = ma::NewMultiaddr(s2);
  if (!again) fail("printed text does not parse", s2);
  if ((*again)->Bytes() != (*fromText)->Bytes()) {
    // Only the empty domain name loses its place in the text form.
    bool empty = false;
    ma::ForEach(**fromText, [&](const ma::Component& part) {
      empty = empty || (part.protocol().Size != 0 && part.Value().empty());
      return true;
    });
    if (!empty) fail("printed text parses to other bytes", s2);
  }
  return 0;
}
