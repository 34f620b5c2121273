// PinStatus: the state of one pin request at the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_status.hpp"

namespace varnolt::openapi {

class PinStatus {
 public:
  PinStatus() = default;

  const std::string& GetRequestid() const noexcept { return requestid_; }
  const Status& GetStatus() const noexcept { return status_; }
  // The zero time (0001-01-01 00:00:00 UTC) when the service sent none.
  const Time& GetCreated() const noexcept { return created_; }
  const Pin& GetPin() const noexcept { return pin_; }
  // Absent when the service sent none (or null); written as null then.
  const std::optional<StringList>& GetDelegates() const noexcept { return delegates_; }
  const std::optional<StringMap>& GetInfo() const noexcept { return info_; }
  bool HasInfo() const noexcept { return info_.has_value(); }
  void SetRequestid(std::string v) { requestid_ = std::move(v); }
  void SetStatus(Status v) { status_ = std::move(v); }
  void SetCreated(Time v) { created_ = v; }
  void SetPin(Pin v) { pin_ = std::move(v); }
  void SetDelegates(StringList v) { delegates_ = std::move(v); }
  void SetInfo(StringMap v) { info_ = std::move(v); }

  // Compact JSON: "created", "delegates", "info" (when present), "pin",
  // "requestid", "status". Fails only for a created time whose year is
  // outside 0 to 9999.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  [[nodiscard]] Result<void> AppendJSON(std::string& out) const;
  // As Pin::UnmarshalJSON; besides, "created" must be an RFC 3339 string or
  // null and "status" one of the four Status texts: a failure of either
  // stops reading at once.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view src);
  // <PinStatus><Requestid>..</Requestid><Status>..</Status>
  // <Created>RFC 3339</Created><Pin>..</Pin><Delegates>..</Delegates>...
  // <Info key="k">v</Info>...</PinStatus>
  [[nodiscard]] Result<std::string> MarshalXML() const;
  [[nodiscard]] Result<void> UnmarshalXML(std::string_view src);

  bool operator==(const PinStatus&) const = default;

 private:
  // The codecs reach the members through the field table.
  template <class>
  friend struct detail::model_fields;
  std::string requestid_;
  Status status_;
  Time created_;
  Pin pin_;
  std::optional<StringList> delegates_;
  std::optional<StringMap> info_;
};

}  // namespace varnolt::openapi
