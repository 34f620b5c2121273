// FailureError: the reason and optional details of the service's error body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::openapi {

namespace detail {
// The field table of a wire model (internal/model_fields.hpp, not installed).
template <class M>
struct model_fields;
}  // namespace detail

class FailureError {
 public:
  FailureError() = default;
  explicit FailureError(std::string reason) : reason_(std::move(reason)) {}

  const std::string& GetReason() const noexcept { return reason_; }
  // The empty text when absent.
  const std::string& GetDetails() const noexcept;
  bool HasDetails() const noexcept { return details_.has_value(); }
  void SetReason(std::string v) { reason_ = std::move(v); }
  void SetDetails(std::string v) { details_ = std::move(v); }

  // {"details":...,"reason":...}: members in ascending name order, "details"
  // only when present.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  void AppendJSON(std::string& out) const;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view src);
  // <FailureError><Reason>..</Reason><Details>..</Details></FailureError>
  [[nodiscard]] Result<std::string> MarshalXML() const;
  [[nodiscard]] Result<void> UnmarshalXML(std::string_view src);

  bool operator==(const FailureError&) const = default;

 private:
  // The codecs reach the members through the field table.
  template <class>
  friend struct detail::model_fields;
  std::string reason_;
  std::optional<std::string> details_;
};

}  // namespace varnolt::openapi
