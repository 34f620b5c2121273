/*
 * Writes a page as JSON by appending into one string and hands a writer's failure to the caller.
 */
#include "varnolt/openapi/model_pin_results.hpp"

#include "varnolt/openapi/internal/model_json_writer.hpp"

namespace varnolt::openapi {

Result<void> PinResults::AppendJSON(std::string& out) const {
  return detail::AppendJSONObject(out, *this);
}

Result<std::string> PinResults::MarshalJSON() const {
  std::string out;
  // Three results reserve 64 + 768 = 832 bytes.
  if (results_) out.reserve(64 + results_->size() * 256);
  if (auto ok = AppendJSON(out); !ok) return Fail(ok.error());
  return out;
}

}  // namespace varnolt::openapi
