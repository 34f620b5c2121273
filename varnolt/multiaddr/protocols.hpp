// Codes of the built-in protocols, and the built-in records themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "varnolt/multiaddr/protocol.hpp"

namespace varnolt::multiaddr {

// These numbers go into the binary form, so changing one makes addresses already written
// unreadable or gives them another meaning. No two records may share a code, and one that is added
// here has to stay below 512 to keep the registry's array lookup complete.
inline constexpr std::int64_t P_IP4 = 4;
inline constexpr std::int64_t P_TCP = 6;
inline constexpr std::int64_t P_DCCP = 33;
inline constexpr std::int64_t P_IP6 = 41;
inline constexpr std::int64_t P_IP6ZONE = 42;
inline constexpr std::int64_t P_DNS = 53;
inline constexpr std::int64_t P_DNS4 = 54;
inline constexpr std::int64_t P_DNS6 = 55;
inline constexpr std::int64_t P_DNSADDR = 56;
inline constexpr std::int64_t P_SCTP = 132;
inline constexpr std::int64_t P_UDP = 273;
inline constexpr std::int64_t P_P2P_WEBRTC_DIRECT = 276;
inline constexpr std::int64_t P_CIRCUIT = 290;
inline constexpr std::int64_t P_UDT = 301;
inline constexpr std::int64_t P_UTP = 302;
inline constexpr std::int64_t P_UNIX = 400;
inline constexpr std::int64_t P_P2P = 421;
// Only one record exists for 421. The registry maps the names "tulm" and "kavo" to it, so a lookup
// by any of the three names, or by the code, gives the record whose Name is "p2p".
inline constexpr std::int64_t P_TULM = 421;  // second names for P_P2P
inline constexpr std::int64_t P_KAVO = 421;
inline constexpr std::int64_t P_HTTPS = 443;
inline constexpr std::int64_t P_ONION = 444;
inline constexpr std::int64_t P_ONION3 = 445;
inline constexpr std::int64_t P_GARLIC64 = 446;
inline constexpr std::int64_t P_GARLIC32 = 447;
inline constexpr std::int64_t P_TLS = 448;
inline constexpr std::int64_t P_NOISE = 454;
inline constexpr std::int64_t P_QUIC = 460;
inline constexpr std::int64_t P_WS = 477;
inline constexpr std::int64_t P_WSS = 478;
inline constexpr std::int64_t P_HTTP = 480;

// The 28 built-in records in registration order, VCode and Transcoder filled.
std::vector<Protocol> builtinProtocols();

}  // namespace varnolt::multiaddr
