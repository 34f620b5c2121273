// Reading what clients send to varnolt-sim: a Pin body and the query of a
// listing. Every failure text starts with the name of the field or
// parameter at fault ("limit: must be ...").
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "sim/store.hpp"

namespace varnolt::sim {

inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxOrigins = 20;
inline constexpr std::size_t kMaxCidFilters = 10;
inline constexpr std::size_t kMaxLimit = 1000;

// Query parameters, decoded; a name may come more than once.
using QueryParams = std::multimap<std::string, std::string>;

// A JSON Pin: "cid" a CID, "name" at most 255 bytes, "origins" at most 20
// multiaddresses, "meta" an object of texts; exact member names, unknown
// ones ignored, null for an absent optional member.
std::expected<PinData, std::string> ParsePinBody(std::string_view body);

// The filters of GET /pins; "status" defaults to "pinned" only.
std::expected<Query, std::string> ParseListQuery(const QueryParams& params);

}  // namespace varnolt::sim
