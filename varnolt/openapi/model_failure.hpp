// Failure: the error body of the pinning service, {"error":{...}}.
#pragma once

#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"
#include "varnolt/openapi/model_failure_error.hpp"

namespace varnolt::openapi {

class Failure {
 public:
  Failure() = default;
  explicit Failure(FailureError error) : error_(std::move(error)) {}

  const FailureError& GetError() const noexcept { return error_; }
  void SetError(FailureError v) { error_ = std::move(v); }

  [[nodiscard]] Result<std::string> MarshalJSON() const;
  void AppendJSON(std::string& out) const;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view src);
  // <Failure><Error>..</Error></Failure>
  [[nodiscard]] Result<std::string> MarshalXML() const;
  [[nodiscard]] Result<void> UnmarshalXML(std::string_view src);

  bool operator==(const Failure&) const = default;

 private:
  // The codecs reach the members through the field table.
  template <class>
  friend struct detail::model_fields;
  FailureError error_;
};

}  // namespace varnolt::openapi
