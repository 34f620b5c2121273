#include "varnolt/openapi/model_failure.hpp"

namespace varnolt::openapi {

void Failure::AppendJSON(std::string& out) const {
  out += "{\"error\":";
  error_.AppendJSON(out);
  out.push_back('}');
}

Result<std::string> Failure::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

}  // namespace varnolt::openapi
