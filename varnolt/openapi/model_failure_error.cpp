#include "varnolt/openapi/model_failure_error.hpp"

#include "varnolt/base/json.hpp"

namespace varnolt::openapi {

const std::string& FailureError::GetDetails() const noexcept {
  static const std::string empty;
  return details_ ? *details_ : empty;
}

void FailureError::AppendJSON(std::string& out) const {
  out.push_back('{');
  if (details_) {
    out += "\"details\":";
    base::json::AppendString(out, *details_);
    out.push_back(',');
  }
  out += "\"reason\":";
  base::json::AppendString(out, reason_);
  out.push_back('}');
}

Result<std::string> FailureError::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

}  // namespace varnolt::openapi
