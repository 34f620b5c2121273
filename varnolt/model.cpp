/*
 * Turns pin status records into texts: indented JSON, wire JSON, a list of faults and the columns
 * of a row. pinObject and pinStatusObject are views over a record and parse its cid and delegates
 * again at each call. The wire functions take any PinStatusGetter; when it is a pinStatusObject
 * they read the texts of its record directly, and otherwise they rebuild a record or ask the
 * interface.
 */
#include "varnolt/model.hpp"

#include <algorithm>
#include <array>

#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/internal/logger.hpp"
#include "varnolt/internal/model.hpp"

namespace varnolt {

// Only the four known words come out; anything else reads as empty. The wire functions below use
// Text() instead.
std::string Status::String() const {
  if (text_ == StatusQueued || text_ == StatusPinning || text_ == StatusPinned ||
      text_ == StatusFailed) {
    return text_;
  }
  return {};
}

// Text that is not valid JSON gives an empty result, not an error. Compacting first removes the
// blanks that the hand-written layouts bring along.
std::string indentedText(std::string_view text) {
  auto compact = json::Compact(text);
  if (!compact) return {};
  auto indented = json::Indent(*compact, "", "\t");
  if (!indented) return {};
  return std::move(*indented);
}

namespace {

// The JSON writer's text for an optional map, "{}" when absent.
std::string mapText(const std::optional<StringMap>& map) {
  std::string out;
  if (map) {
    json::AppendStringMap(out, *map);
  } else {
    out = "{}";
  }
  return out;
}

}  // namespace

// A cid text that does not parse becomes Undef, so callers have to ask Defined() before using it.
cid::Cid pinObject::GetCid() const {
  auto parsed = cid::Parse(pin_.GetCid());
  if (!parsed) return cid::Undef;
  return std::move(*parsed);
}

Result<std::string> pinObject::MarshalJSON() const {
  std::string origins;
  if (pin_.GetOrigins()) {
    json::AppendStringList(origins, *pin_.GetOrigins());
  } else {
    origins = "[]";
  }
  return Sprintf(R"({ "Cid" : "%v", "Name" : "%s", "Origins" : %v, "Meta" : %v })", GetCid(),
                 pin_.GetName(), origins, mapText(pin_.GetMeta()));
}

// MarshalJSON has no failing path, so its result is read without a check; that must change if it
// ever gets one.
std::string pinObject::String() const { return indentedText(*MarshalJSON()); }

std::vector<std::shared_ptr<const multiaddr::Multiaddr>> pinStatusObject::GetDelegates() const {
  std::vector<std::shared_ptr<const multiaddr::Multiaddr>> out;
  const auto& texts = status_->GetDelegates();
  if (!texts) return out;
  out.reserve(texts->size());
  for (const auto& text : *texts) {
    auto addr = multiaddr::NewMultiaddr(text);
    if (!addr) {
      clientLogger().Errorf("returned delegate is an invalid multiaddr: %w", addr.error());
      continue;
    }
    out.push_back(std::move(*addr));
  }
  return out;
}

std::shared_ptr<const PinGetter> pinStatusObject::GetPin() const {
  return std::make_shared<const pinObject>(status_->GetPin());
}

Result<std::string> pinStatusObject::MarshalJSON() const {
  std::string delegates = "[";
  bool first = true;
  for (const auto& addr : GetDelegates()) {
    if (!first) delegates.push_back(',');
    first = false;
    json::AppendString(delegates, addr->String());
  }
  delegates.push_back(']');
  return Sprintf(
      R"({"Pin" : %v, "RequestID" : "%s", "Status" : "%s", "Created" : "%v", "Delegates" : %v, "Info" : %v })",
      GetPin()->String(), status_->GetRequestid(), GetStatus().String(), status_->GetCreated(),
      delegates, mapText(status_->GetInfo()));
}

std::string pinStatusObject::String() const { return indentedText(*MarshalJSON()); }

namespace {

// Whether `text` parses as a multiaddress. A service lists the same few
// delegates with every pin, so each thread remembers the last texts found
// so; the protocol table only grows, so a text once found valid stays so.
bool validDelegate(const std::string& text) {
  constexpr std::size_t kKept = 8;
  constexpr std::size_t kMaxKept = 512;
  thread_local std::array<std::string, kKept> known;
  thread_local std::size_t next = 0;
  // Unused slots are empty strings; skipping them keeps an empty text from counting as found.
  for (const auto& k : known) {
    if (!k.empty() && k == text) return true;
  }
  if (!multiaddr::NewMultiaddr(text)) return false;
  // Only texts found valid are kept, and long ones are not, so a thread holds at most 8 texts of
  // up to 512 bytes. The ninth replaces the first.
  if (text.size() <= kMaxKept) {
    known[next] = text;
    next = (next + 1) % kKept;
  }
  return true;
}

// The record that a view's interface gives, built again from it.
openapi::PinStatus rebuiltRecord(const PinStatusGetter& ps) {
  openapi::PinStatus w;
  w.SetRequestid(ps.GetRequestId());
  w.SetStatus(openapi::Status(ps.GetStatus().Text()));
  w.SetCreated(ps.GetCreated());
  auto pin = ps.GetPin();
  // An undefined cid becomes the empty text; name, origins and meta below are set only when
  // present.
  openapi::Pin p(pin->GetCid().Defined() ? pin->GetCid().String() : std::string());
  if (std::string name = pin->GetName(); !name.empty()) p.SetName(std::move(name));
  if (auto origins = pin->GetOrigins()) p.SetOrigins(std::move(*origins));
  if (auto meta = pin->GetMeta()) p.SetMeta(std::move(*meta));
  w.SetPin(std::move(p));
  StringList delegates;
  for (const auto& d : ps.GetDelegates()) delegates.push_back(d->String());
  w.SetDelegates(std::move(delegates));
  if (auto info = ps.GetInfo()) w.SetInfo(std::move(*info));
  return w;
}

void appendFault(std::string& out, std::string_view fault) {
  if (!out.empty()) out += "; ";
  out += fault;
}

}  // namespace

void AppendWireJSON(std::string& out, const PinStatusGetter& ps) {
  const std::size_t old = out.size();
  const auto* view = dynamic_cast<const pinStatusObject*>(&ps);
  const Result<void> written =
      view != nullptr ? view->Record().AppendJSON(out) : rebuiltRecord(ps).AppendJSON(out);
  // A failed write may have left part of a record. Cutting back to the old length keeps what the
  // caller had, and the empty object makes out still end in a whole value.
  if (!written) {
    out.resize(old);
    out += "{}";
    return;
  }
  // The record reads a missing status as the empty text; the member comes
  // last in the writer's order.
  constexpr std::string_view kNoStatus = R"(,"status":""})";
  // Only the part added by this call is looked at. {"a":1,"status":""} loses its last member and
  // becomes {"a":1}.
  if (std::string_view(out).substr(old).ends_with(kNoStatus)) {
    out.resize(out.size() - kNoStatus.size());
    out.push_back('}');
  }
}

std::string WireFaults(const PinStatusGetter& ps) {
  std::string out;
  const auto* view = dynamic_cast<const pinStatusObject*>(&ps);
  // A getter of another type hands out its delegates already parsed, so only the cid and the
  // status are checked.
  if (view == nullptr) {
    if (!ps.GetPin()->GetCid().Defined()) appendFault(out, "no cid");
    if (ps.GetStatus().Text().empty()) appendFault(out, "no status");
    return out;
  }
  const openapi::PinStatus& r = view->Record();
  const std::string& cid = r.GetPin().GetCid();
  // A cid known to be canonical needs no parse; any other is still no fault as long as it parses
  // to a defined one.
  if (!view->CidCanonical() && !cid::IsCanonical(cid)) {
    if (auto parsed = cid::Parse(cid); !parsed || !parsed->Defined()) {
      appendFault(out, Sprintf("cid %q does not parse", cid));
    }
  }
  if (r.GetDelegates()) {
    for (const std::string& d : *r.GetDelegates()) {
      if (!validDelegate(d)) appendFault(out, Sprintf("delegate %q is not a multiaddress", d));
    }
  }
  if (r.GetStatus().Text().empty()) appendFault(out, "no status");
  return out;
}

// The row is made from the record's own strings where possible and from scratch otherwise, so both
// ps and scratch have to stay alive and unchanged while the row is read.
PinRowTexts PinRowOf(const PinStatusGetter& ps, std::array<std::string, 5>& scratch) {
  auto& [requestid, status, created, cid_text, name] = scratch;
  // AppendRFC3339 adds to what is there, and scratch may still hold the previous row.
  created.clear();
  ps.GetCreated().UTC().AppendRFC3339(created);
  if (const auto* view = dynamic_cast<const pinStatusObject*>(&ps)) {
    const openapi::PinStatus& r = view->Record();
    const openapi::Pin& pin = r.GetPin();
    std::string_view cid = pin.GetCid();
    if (!view->CidCanonical() && !cid::IsCanonical(cid)) {
      auto parsed = cid::Parse(cid);
      cid_text = parsed && parsed->Defined() ? parsed->String() : std::string();
      cid = cid_text;
    }
    return {r.GetRequestid(), r.GetStatus().Text(), created, cid, pin.GetName()};
  }
  requestid = ps.GetRequestId();
  status = ps.GetStatus().Text();
  auto pin = ps.GetPin();
  const cid::Cid c = pin->GetCid();
  cid_text = c.Defined() ? c.String() : std::string();
  name = pin->GetName();
  return {requestid, status, created, cid_text, name};
}

std::string WireJSON(const PinStatusGetter& ps) {
  // Room for a typical record at once.
  std::string out;
  out.reserve(512);
  AppendWireJSON(out, ps);
  return out;
}

}  // namespace varnolt
