// The doctor's run and the pins it makes: a random run id, and for each of
// its pins a CID that holds its own content (so no service has anything to
// fetch), a name and meta that carry the run id, so that runs on one
// account never meet and a later run finds what an earlier one left.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varnolt/cid/cid.hpp"
#include "varnolt/openapi/model_pin.hpp"

namespace varnolt::cli::doctor_detail {

// Pins a run adds; one more CID stands ready for the replace. Enough for a
// cid filter of ten and one past it, a name that is part of four others,
// and a page cap below ten to show; few enough for any quota.
inline constexpr int kPins = 12;
inline constexpr int kCids = kPins + 1;

inline constexpr std::string_view kNamePrefix = "varnolt-doctor-";
inline constexpr std::string_view kMetaRun = "varnolt-doctor";
inline constexpr std::string_view kMetaHalf = "varnolt-doctor-half";

// A random run id: twelve lower-case hexadecimal digits.
std::string newRunId();
bool isRunId(std::string_view text);

// A CIDv1 of raw bytes whose multihash is the identity, its content made
// of the run id and `index`.
cid::Cid doctorCid(std::string_view run, int index);
// A CID as the doctor sends it: CIDv1 in base32.
std::string cidText(const cid::Cid& c);
// The index of the run's CID that `text` names (in any base or version),
// among the first `cids`, or absent when it names none of them.
std::optional<int> doctorIndex(std::string_view run, std::string_view text, int cids);

// "varnolt-doctor-RUN-INDEX".
std::string pinName(std::string_view run, int index);
// The run id, and "even" or "odd" by the index: a meta filter's halves.
openapi::StringMap pinMeta(std::string_view run, int index);

}  // namespace varnolt::cli::doctor_detail
