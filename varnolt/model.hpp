// The client layer's read-only views of what the pinning service returns:
// PinGetter for a pin, PinStatusGetter for a pin request's status, and the
// client's Status. Views speak in Cid and Multiaddr values rather than wire
// texts, are immutable, and may be shared between threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/multiaddr/multiaddr.hpp"

namespace varnolt {

inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusPinning = "pinning";
inline constexpr std::string_view StatusPinned = "pinned";
inline constexpr std::string_view StatusFailed = "failed";

// A pin request's status as the client reports it: the wire text, unchanged.
class Status {
 public:
  Status() = default;
  Status(std::string_view text) : text_(text) {}  // NOLINT: a Status is its text
  Status(const char* text) : text_(text) {}       // NOLINT
  explicit Status(std::string text) : text_(std::move(text)) {}

  // The text itself for the four known statuses ("queued", "pinning",
  // "pinned", "failed", exact case), the empty text for anything else.
  std::string String() const;
  const std::string& Text() const noexcept { return text_; }

  bool operator==(const Status&) const = default;
  bool operator==(std::string_view text) const noexcept { return text_ == text; }

 private:
  std::string text_;
};

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// The read-only view of a pin.
class PinGetter {
 public:
  virtual ~PinGetter() = default;

  // The pin's CID; cid::Undef when the service's text does not parse.
  virtual cid::Cid GetCid() const = 0;
  // Absent when the pin has no meta map.
  virtual std::optional<StringMap> GetMeta() const = 0;
  // The empty text when the pin has no name.
  virtual std::string GetName() const = 0;
  // Absent when the pin has no origins list.
  virtual std::optional<StringList> GetOrigins() const = 0;
  // { "Cid" : "...", "Name" : "...", "Origins" : [...], "Meta" : {...} },
  // with the CID and the name inserted unescaped; never fails.
  [[nodiscard]] virtual Result<std::string> MarshalJSON() const = 0;
  // MarshalJSON compacted and indented with tabs; the empty text when that
  // is not valid JSON (a name holding a double quote, say).
  virtual std::string String() const = 0;
};

// The read-only view of a pin request's status.
class PinStatusGetter {
 public:
  virtual ~PinStatusGetter() = default;

  virtual Time GetCreated() const = 0;
  // The delegates that parse as multiaddresses, in the service's order;
  // each one that does not is logged through the logger "varnolt".
  virtual std::vector<std::shared_ptr<const multiaddr::Multiaddr>> GetDelegates() const = 0;
  virtual std::optional<StringMap> GetInfo() const = 0;
  // A new view of the pin on each call.
  virtual std::shared_ptr<const PinGetter> GetPin() const = 0;
  virtual std::string GetRequestId() const = 0;
  virtual Status GetStatus() const = 0;
  // {"Pin" : <pin text>, "RequestID" : "...", "Status" : "...", "Created" :
  // "...", "Delegates" : [...], "Info" : {...} }; never fails.
  [[nodiscard]] virtual Result<std::string> MarshalJSON() const = 0;
  // As PinGetter::String: indented, or empty when not valid JSON.
  virtual std::string String() const = 0;
};

// How the client hands out a pin status view: shared and immutable, so it
// may cross threads and outlive the listing that made it.
using PinStatusView = std::shared_ptr<const PinStatusGetter>;

// The pin request in the pinning API's wire form, compact JSON. A view the
// client made gives its record as the service sent it, so that what is
// written can be read back to the same record: the CID's text as it came,
// the name (empty ones too), every delegate's text whether it parses or
// not, info and meta as they came. A status the service did not send is
// left out, where an empty one would be written that no reader takes. Any
// other getter gives the record its interface describes: the CID in its
// canonical text (empty when undefined), the name only when not empty, the
// delegates that parse (each one that does not is logged, as by
// GetDelegates), no status when its text is empty. A record that cannot be
// written at all (a created time outside the years 0 to 9999, which no
// record read from the wire has) is "{}".
std::string WireJSON(const PinStatusGetter& ps);
// The same, appended to `out`: a caller writing many reuses one buffer.
void AppendWireJSON(std::string& out, const PinStatusGetter& ps);

// What of the record WireJSON writes does not check, for a caller that
// keeps it as received and says so: a CID that does not parse (or, for a
// getter the client did not make, none), each delegate that is not a
// multiaddress, no status; in that order, "; " between them, the texts
// quoted. Empty when everything checks.
std::string WireFaults(const PinStatusGetter& ps);

}  // namespace varnolt
