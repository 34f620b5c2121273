/*
 * Turns a Failure into JSON by its field table, the nested error being written by FailureError's
 * own AppendJSON.
 */
#include "varnolt/openapi/model_failure.hpp"

#include "varnolt/openapi/internal/model_json_writer.hpp"

namespace varnolt::openapi {

void Failure::AppendJSON(std::string& out) const { return detail::AppendJSONObject(out, *this); }

Result<std::string> Failure::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

}  // namespace varnolt::openapi
