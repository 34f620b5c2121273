#include "varnolt/model.hpp"

#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/internal/logger.hpp"
#include "varnolt/internal/model.hpp"

namespace varnolt {

namespace json = json;

std::string Status::String() const {
  if (text_ == StatusQueued || text_ == StatusPinning || text_ == StatusPinned ||
      text_ == StatusFailed) {
    return text_;
  }
  return {};
}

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

std::string WireJSON(const PinStatusGetter& ps) {
  openapi::PinStatus w;
  w.SetRequestid(ps.GetRequestId());
  w.SetStatus(openapi::Status(ps.GetStatus().Text()));
  w.SetCreated(ps.GetCreated());
  auto pin = ps.GetPin();
  openapi::Pin p(pin->GetCid().Defined() ? pin->GetCid().String() : std::string());
  if (std::string name = pin->GetName(); !name.empty()) p.SetName(std::move(name));
  if (auto origins = pin->GetOrigins()) p.SetOrigins(std::move(*origins));
  if (auto meta = pin->GetMeta()) p.SetMeta(std::move(*meta));
  w.SetPin(std::move(p));
  StringList delegates;
  for (const auto& d : ps.GetDelegates()) delegates.push_back(d->String());
  w.SetDelegates(std::move(delegates));
  if (auto info = ps.GetInfo()) w.SetInfo(std::move(*info));
  auto json = w.MarshalJSON();
  return json ? *json : std::string("{}");
}

}  // namespace varnolt
