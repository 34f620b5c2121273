/*
 * MarshalJSON starts an empty string and lets AppendJSON fill it from the field table.
 */
#include "varnolt/openapi/model_failure_error.hpp"

#include "varnolt/openapi/internal/model_json_writer.hpp"

namespace varnolt::openapi {

const std::string& FailureError::GetDetails() const noexcept {
  // Static, so that the reference returned for absent details outlives the call.
  static const std::string empty;
  return details_ ? *details_ : empty;
}

void FailureError::AppendJSON(std::string& out) const {
  return detail::AppendJSONObject(out, *this);
}

Result<std::string> FailureError::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

}  // namespace varnolt::openapi
