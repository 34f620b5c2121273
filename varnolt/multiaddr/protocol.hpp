// Protocol records and the process-wide registry that the text and binary
// forms look protocols up in. The registry holds the built-in protocols from
// its first use on; AddProtocol extends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"
#include "varnolt/multiaddr/transcoders.hpp"

namespace varnolt::multiaddr {

// A value of any length, written behind a varint that gives its length.
inline constexpr std::int64_t LengthPrefixedVarSize = -1;

struct Protocol {
  std::string Name;
  std::int64_t Code = 0;
  std::string VCode;      // Code as a varint, written as it is by the codec
  std::int64_t Size = 0;  // 0: no value; > 0: bits of a fixed value; < 0: length-prefixed
  bool Path = false;      // the value swallows the rest of the text form
  std::shared_ptr<const varnolt::multiaddr::Transcoder> Transcoder;

  friend bool operator==(const Protocol&, const Protocol&) = default;
};

// "protocol not found in multiaddr", one shared value.
[[nodiscard]] const Error& ErrProtocolNotFound();

// The registered records in registration order (aliases are not listed).
std::vector<Protocol> Protocols();

// Registers `p`; the caller fills VCode with CodeToVarint(p.Code). Must not
// run while anything else uses multiaddresses.
[[nodiscard]] Result<void> AddProtocol(Protocol p);

// The record for a name or alias (case-sensitive), or the empty record.
Protocol ProtocolWithName(std::string_view s);
// The record for a code, or the empty record.
Protocol ProtocolWithCode(std::int64_t c);

namespace detail {
// Lookups without copying: the registry's own records, which never move or
// change once registered; nullptr when nothing is found.
const Protocol* findProtocolByName(std::string_view s);
const Protocol* findProtocolByCode(std::int64_t c);
// The empty record, as a lookup that finds nothing returns it.
const Protocol& emptyProtocol();
}  // namespace detail

}  // namespace varnolt::multiaddr
