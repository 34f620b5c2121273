// Pin: what to pin, the body of an add request and part of every status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"

namespace varnolt::openapi {

using StringList = std::vector<std::string>;
// Keys in ascending byte order, as the wire writes them.
using StringMap = std::map<std::string, std::string>;

namespace detail {
// The field table of a wire model (internal/model_fields.hpp, not installed).
template <class M>
struct model_fields;
}  // namespace detail

class Pin {
 public:
  Pin() = default;
  explicit Pin(std::string cid) : cid_(std::move(cid)) {}

  const std::string& GetCid() const noexcept { return cid_; }
  // The empty text when absent.
  const std::string& GetName() const noexcept;
  // Absent (std::nullopt) when the pin has none; present may be empty.
  const std::optional<StringList>& GetOrigins() const noexcept { return origins_; }
  const std::optional<StringMap>& GetMeta() const noexcept { return meta_; }
  bool HasName() const noexcept { return name_.has_value(); }
  bool HasOrigins() const noexcept { return origins_.has_value(); }
  bool HasMeta() const noexcept { return meta_.has_value(); }
  void SetCid(std::string v) { cid_ = std::move(v); }
  void SetName(std::string v) { name_ = std::move(v); }
  void SetOrigins(StringList v) { origins_ = std::move(v); }
  void SetMeta(StringMap v) { meta_ = std::move(v); }

  // Compact JSON, members in ascending name order ("cid", "meta", "name",
  // "origins"), optional ones only when present (even when empty).
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  void AppendJSON(std::string& out) const;
  // Reads one JSON object: members matched exactly or without regard to
  // letter case, the later of two duplicates wins, unknown ones ignored,
  // null makes an optional member absent. A member of the wrong JSON type
  // is reported after the others are read; malformed JSON fills nothing.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view src);
  // <Pin><Cid>..</Cid><Name>..</Name><Origins>..</Origins>...
  // <Meta key="k">v</Meta>...</Pin>
  [[nodiscard]] Result<std::string> MarshalXML() const;
  [[nodiscard]] Result<void> UnmarshalXML(std::string_view src);

  bool operator==(const Pin&) const = default;

 private:
  // The codecs reach the members through the field table.
  template <class>
  friend struct detail::model_fields;
  std::string cid_;
  std::optional<std::string> name_;
  std::optional<StringList> origins_;
  std::optional<StringMap> meta_;
};

}  // namespace varnolt::openapi
