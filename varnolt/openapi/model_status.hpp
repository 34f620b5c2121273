// Status: the state of a pin request at the service, carried as its text.
// Only the four known texts read from the wire; any text can be set and
// written.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::openapi {

inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusPinning = "pinning";
inline constexpr std::string_view StatusPinned = "pinned";
inline constexpr std::string_view StatusFailed = "failed";
// The values a Status may take, in their order.
inline constexpr std::array<std::string_view, 4> AllowedStatusEnumValues = {
    StatusQueued, StatusPinning, StatusPinned, StatusFailed};

class Status {
 public:
  Status() = default;
  // Any text, unchecked.
  explicit Status(std::string text) : text_(std::move(text)) {}
  explicit Status(std::string_view text) : text_(text) {}
  explicit Status(const char* text) : text_(text) {}

  // A Status holding `v` when it is one of the four values, else the error
  // "%+v is not a valid Status".
  [[nodiscard]] static Result<Status> NewStatusFromValue(std::string_view v);

  const std::string& Text() const noexcept { return text_; }
  // The text itself, for %v.
  const std::string& String() const noexcept { return text_; }
  // Whether the text is one of the four values (exact, case-sensitive).
  bool IsValid() const noexcept;

  // The text as a JSON string, unchecked.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  void AppendJSON(std::string& out) const;
  // Reads a JSON string (null reads as the empty text) and keeps it when it
  // is one of the four values; on any failure the value stays as it was.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view src);

  bool operator==(const Status&) const = default;
  bool operator==(std::string_view text) const noexcept { return text_ == text; }

 private:
  std::string text_;
};

}  // namespace varnolt::openapi
