#include "varnolt/openapi/model_pin.hpp"

#include "varnolt/openapi/internal/model_json_writer.hpp"

namespace varnolt::openapi {

const std::string& Pin::GetName() const noexcept {
  static const std::string empty;
  return name_ ? *name_ : empty;
}

void Pin::AppendJSON(std::string& out) const { return detail::AppendJSONObject(out, *this); }

Result<std::string> Pin::MarshalJSON() const {
  // One allocation in the common case: the texts plus room for the syntax.
  std::size_t size = 48 + cid_.size() + (name_ ? name_->size() : 0);
  if (origins_) {
    for (const auto& o : *origins_) size += o.size() + 3;
  }
  if (meta_) {
    for (const auto& [k, v] : *meta_) size += k.size() + v.size() + 6;
  }
  std::string out;
  out.reserve(size + size / 8);
  AppendJSON(out);
  return out;
}

}  // namespace varnolt::openapi
