// The texts of a pin table row, read from the pin request's view.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "varnolt/model.hpp"

namespace varnolt::cli {

// What a table row shows of a pin request, as the view gives it: the
// request id, the status, the creation time in UTC to the second (RFC
// 3339), the CID's canonical text (empty when it is undefined) and the
// name.
struct PinRowTexts {
  std::string_view requestid, status, created, cid, name;
};
// The row texts of `ps`. A view the client made gives those of its record
// as they stand, copying none of them, as a listing of many rows needs;
// whatever has to be made is kept in `scratch`, so the texts last until
// its next use (and a caller writing many rows reuses it).
PinRowTexts PinRowOf(const PinStatusGetter& ps, std::array<std::string, 5>& scratch);

}  // namespace varnolt::cli
