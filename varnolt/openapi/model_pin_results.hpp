// PinResults: one page of a listing. Count is the number of matching pin
// requests at the service, not the length of this page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::openapi {

class PinResults {
 public:
  PinResults() = default;

  std::int32_t GetCount() const noexcept { return count_; }
  // Absent when the service sent none (or null); written as null then.
  const std::optional<std::vector<PinStatus>>& GetResults() const noexcept { return results_; }
  void SetCount(std::int32_t v) { count_ = v; }
  void SetResults(std::vector<PinStatus> v) { results_ = std::move(v); }

  // {"count":N,"results":[...]}; fails as PinStatus::MarshalJSON does.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  [[nodiscard]] Result<void> AppendJSON(std::string& out) const;
  // As PinStatus::UnmarshalJSON; "count" must be an integer that fits 32
  // signed bits.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view src);
  // <PinResults><Count>N</Count><Results>(PinStatus fields)</Results>...
  [[nodiscard]] Result<std::string> MarshalXML() const;
  [[nodiscard]] Result<void> UnmarshalXML(std::string_view src);

  bool operator==(const PinResults&) const = default;

 private:
  // The codecs reach the members through the field table.
  template <class>
  friend struct detail::model_fields;
  std::int32_t count_ = 0;
  std::optional<std::vector<PinStatus>> results_;
};

}  // namespace varnolt::openapi
