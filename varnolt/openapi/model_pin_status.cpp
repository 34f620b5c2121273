/*
 * Writes one status as JSON through the shared object writer.
 */
#include "varnolt/openapi/model_pin_status.hpp"

#include "varnolt/openapi/internal/model_json_writer.hpp"

namespace varnolt::openapi {

Result<void> PinStatus::AppendJSON(std::string& out) const {
  return detail::AppendJSONObject(out, *this);
}

Result<std::string> PinStatus::MarshalJSON() const {
  std::string out;
  out.reserve(256);
  // A failure discards the text already appended to out.
  if (auto ok = AppendJSON(out); !ok) return Fail(ok.error());
  return out;
}

}  // namespace varnolt::openapi
