// A pin-status view behind a getter the client did not make: what is
// written or shown of it comes from the interface alone, never from the
// record the client's own views keep.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnolt/model.hpp"

namespace varnolt::testing {

class OpaqueView final : public PinStatusGetter {
 public:
  explicit OpaqueView(const PinStatusGetter& v) : v_(v) {}
  Time GetCreated() const override { return v_.GetCreated(); }
  std::vector<std::shared_ptr<const multiaddr::Multiaddr>> GetDelegates() const override {
    return v_.GetDelegates();
  }
  std::optional<StringMap> GetInfo() const override { return v_.GetInfo(); }
  std::shared_ptr<const PinGetter> GetPin() const override { return v_.GetPin(); }
  std::string GetRequestId() const override { return v_.GetRequestId(); }
  Status GetStatus() const override { return v_.GetStatus(); }
  Result<std::string> MarshalJSON() const override { return v_.MarshalJSON(); }
  std::string String() const override { return v_.String(); }

 private:
  const PinStatusGetter& v_;
};

}  // namespace varnolt::testing
