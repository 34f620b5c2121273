#include "varnolt/openapi/model_pin_status.hpp"

#include "varnolt/base/json.hpp"

namespace varnolt::openapi {

Result<void> PinStatus::AppendJSON(std::string& out) const {
  // Members in ascending byte order of their names.
  out += "{\"created\":";
  if (auto ok = created_.AppendJSON(out); !ok) {
    return Fail(Error::Wrap("json: error calling MarshalJSON for type Time", ok.error()));
  }
  out += ",\"delegates\":";
  base::json::AppendStringList(out, delegates_);
  if (info_) {
    out += ",\"info\":";
    base::json::AppendStringMap(out, *info_);
  }
  out += ",\"pin\":";
  pin_.AppendJSON(out);
  out += ",\"requestid\":";
  base::json::AppendString(out, requestid_);
  out += ",\"status\":";
  status_.AppendJSON(out);
  out.push_back('}');
  return {};
}

Result<std::string> PinStatus::MarshalJSON() const {
  std::string out;
  out.reserve(256);
  if (auto ok = AppendJSON(out); !ok) return Fail(ok.error());
  return out;
}

}  // namespace varnolt::openapi
