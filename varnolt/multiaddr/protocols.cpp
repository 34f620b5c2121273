/*
 * Supplies the built-in protocol records that the registry takes over on its first use. Each
 * record ties a name and code to a value size and to the shared transcoder that reads and prints
 * the value. The order of the list is the order in which Protocols() reports them.
 */
#include "varnolt/multiaddr/protocols.hpp"

#include "varnolt/multiaddr/internal/varint.hpp"

namespace varnolt::multiaddr {

namespace {

// VCode is derived from `code` here, so the two cannot disagree in a built-in record.
Protocol make(const char* name, std::int64_t code, std::int64_t size,
              std::shared_ptr<const Transcoder> transcoder, bool path = false) {
  return Protocol{.Name = name,
                  .Code = code,
                  .VCode = CodeToVarint(code),
                  .Size = size,
                  .Path = path,
                  .Transcoder = std::move(transcoder)};
}

}  // namespace

// Sizes are in bits: onion's 96 are 10 host bytes plus 2 port bytes, onion3's 296 are 35 plus 2.
// An entry that breaks a rule of addTo, such as a repeated code or a sized value without a
// transcoder, stops the process when the registry is first used.
std::vector<Protocol> builtinProtocols() {
  constexpr std::int64_t var = LengthPrefixedVarSize;
  return {
      make("ip4", P_IP4, 32, TranscoderIP4()),
      make("tcp", P_TCP, 16, TranscoderPort()),
      make("dns", P_DNS, var, TranscoderDns()),
      make("dns4", P_DNS4, var, TranscoderDns()),
      make("dns6", P_DNS6, var, TranscoderDns()),
      make("dnsaddr", P_DNSADDR, var, TranscoderDns()),
      make("udp", P_UDP, 16, TranscoderPort()),
      make("dccp", P_DCCP, 16, TranscoderPort()),
      make("ip6", P_IP6, 128, TranscoderIP6()),
      make("ip6zone", P_IP6ZONE, var, TranscoderIP6Zone()),
      make("sctp", P_SCTP, 16, TranscoderPort()),
      make("p2p-circuit", P_CIRCUIT, 0, nullptr),
      make("onion", P_ONION, 96, TranscoderOnion()),
      make("onion3", P_ONION3, 296, TranscoderOnion3()),
      make("garlic64", P_GARLIC64, var, TranscoderGarlic64()),
      make("garlic32", P_GARLIC32, var, TranscoderGarlic32()),
      make("utp", P_UTP, 0, nullptr),
      make("udt", P_UDT, 0, nullptr),
      make("quic", P_QUIC, 0, nullptr),
      make("http", P_HTTP, 0, nullptr),
      make("https", P_HTTPS, 0, nullptr),
      make("p2p", P_P2P, var, TranscoderP2P()),
      make("unix", P_UNIX, var, TranscoderUnix(), /*path=*/true),
      make("p2p-webrtc-direct", P_P2P_WEBRTC_DIRECT, 0, nullptr),
      make("tls", P_TLS, 0, nullptr),
      make("noise", P_NOISE, 0, nullptr),
      make("ws", P_WS, 0, nullptr),
      make("wss", P_WSS, 0, nullptr),
  };
}

}  // namespace varnolt::multiaddr
