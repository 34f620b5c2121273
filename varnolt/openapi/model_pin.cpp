#include "varnolt/openapi/model_pin.hpp"

#include "varnolt/base/json.hpp"

namespace varnolt::openapi {

const std::string& Pin::GetName() const noexcept {
  static const std::string empty;
  return name_ ? *name_ : empty;
}

void Pin::AppendJSON(std::string& out) const {
  // Members in ascending byte order of their names.
  out += "{\"cid\":";
  base::json::AppendString(out, cid_);
  if (meta_) {
    out += ",\"meta\":";
    base::json::AppendStringMap(out, *meta_);
  }
  if (name_) {
    out += ",\"name\":";
    base::json::AppendString(out, *name_);
  }
  if (origins_) {
    out += ",\"origins\":";
    base::json::AppendStringList(out, *origins_);
  }
  out.push_back('}');
}

Result<std::string> Pin::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

}  // namespace varnolt::openapi
