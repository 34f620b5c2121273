// The implementations of the views of model.hpp over the wire records: the
// client layer makes them, callers see the interfaces only. Internal: not
// installed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "varnolt/model.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt {

// The views hand out the wire records' maps and lists as they are.
static_assert(std::is_same_v<StringMap, openapi::StringMap>);
static_assert(std::is_same_v<StringList, openapi::StringList>);

class pinObject final : public PinGetter {
 public:
  explicit pinObject(openapi::Pin pin) : pin_(std::move(pin)) {}

  cid::Cid GetCid() const override;
  std::optional<StringMap> GetMeta() const override { return pin_.GetMeta(); }
  std::string GetName() const override { return pin_.GetName(); }
  std::optional<StringList> GetOrigins() const override { return pin_.GetOrigins(); }
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;

 private:
  openapi::Pin pin_;
};

class pinStatusObject final : public PinStatusGetter {
 public:
  // `cidCanonical`: the record's CID is known to be in its canonical text
  // (it is the text an add sent), so that no one decodes it to find out.
  // The record lives in the view itself: one allocation for the two.
  explicit pinStatusObject(openapi::PinStatus status, bool cidCanonical = false)
      : own_(std::move(status)), status_(&own_), cid_canonical_(cidCanonical) {}
  // A view of a record that stays unchanged while it is shared (a listing's
  // page, say), instead of a copy of it.
  explicit pinStatusObject(std::shared_ptr<const openapi::PinStatus> status)
      : shared_(std::move(status)), status_(shared_.get()) {}
  // It points into itself.
  pinStatusObject(const pinStatusObject&) = delete;
  pinStatusObject& operator=(const pinStatusObject&) = delete;

  Time GetCreated() const override { return status_->GetCreated(); }
  std::vector<std::shared_ptr<const multiaddr::Multiaddr>> GetDelegates() const override;
  std::optional<StringMap> GetInfo() const override { return status_->GetInfo(); }
  std::shared_ptr<const PinGetter> GetPin() const override;
  std::string GetRequestId() const override { return status_->GetRequestid(); }
  Status GetStatus() const override { return Status(status_->GetStatus().Text()); }
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;
  // The record the view reads.
  const openapi::PinStatus& Record() const noexcept { return *status_; }
  bool CidCanonical() const noexcept { return cid_canonical_; }

 private:
  // The record the view owns, or the shared one it reads (own_ is empty
  // then); status_ points at the one it reads.
  openapi::PinStatus own_;
  std::shared_ptr<const openapi::PinStatus> shared_;
  const openapi::PinStatus* status_;
  bool cid_canonical_ = false;
};

// The indented text form shared by both views: `json` compacted, then
// indented with one tab per level; the empty text when `json` is not JSON.
std::string indentedText(std::string_view json);

}  // namespace varnolt
