#include "varnolt/openapi/model_pin_results.hpp"

#include "varnolt/base/json.hpp"

namespace varnolt::openapi {

Result<void> PinResults::AppendJSON(std::string& out) const {
  out += "{\"count\":";
  base::json::AppendInt(out, count_);
  out += ",\"results\":";
  if (!results_) {
    base::json::AppendNull(out);
  } else {
    out.push_back('[');
    bool first = true;
    for (const PinStatus& ps : *results_) {
      if (!first) out.push_back(',');
      first = false;
      if (auto ok = ps.AppendJSON(out); !ok) return ok;
    }
    out.push_back(']');
  }
  out.push_back('}');
  return {};
}

Result<std::string> PinResults::MarshalJSON() const {
  std::string out;
  if (results_) out.reserve(64 + results_->size() * 256);
  if (auto ok = AppendJSON(out); !ok) return Fail(ok.error());
  return out;
}

}  // namespace varnolt::openapi
