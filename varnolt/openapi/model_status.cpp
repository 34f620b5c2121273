/*
 * Checks a status text against the allowed values and appends it as a JSON string; only
 * construction through NewStatusFromValue runs the check, writing does not.
 */
#include "varnolt/openapi/model_status.hpp"

#include <algorithm>

#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json.hpp"

namespace varnolt::openapi {

Result<Status> Status::NewStatusFromValue(std::string_view v) {
  Status s(v);
  if (!s.IsValid()) return Fail(Sprintf("%+v is not a valid Status", v));
  return s;
}

bool Status::IsValid() const noexcept {
  // A default-constructed Status holds the empty text, which is not in the list, so it is invalid
  // until set.
  return std::ranges::find(AllowedStatusEnumValues, std::string_view(text_)) !=
         AllowedStatusEnumValues.end();
}

void Status::AppendJSON(std::string& out) const { json::AppendString(out, text_); }

Result<std::string> Status::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

}  // namespace varnolt::openapi
