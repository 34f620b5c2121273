/*
 * Fills a row by one of two paths: a view backed by a client record lends its strings directly,
 * while other views are read through their getters into the scratch strings.
 */
#include "cmd/varnolt/cli/pin_row.hpp"

#include "varnolt/cid/cid.hpp"
#include "varnolt/internal/model.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::cli {

PinRowTexts PinRowOf(const PinStatusGetter& ps, std::array<std::string, 5>& scratch) {
  auto& [requestid, status, created, cid_text, name] = scratch;
  // The time is appended, so without this a reused scratch would still hold the previous row's.
  created.clear();
  ps.GetCreated().UTC().AppendRFC3339(created);
  if (const auto* view = dynamic_cast<const pinStatusObject*>(&ps)) {
    const openapi::PinStatus& r = view->Record();
    const openapi::Pin& pin = r.GetPin();
    std::string_view cid = pin.GetCid();
    // Parsing is skipped when either check finds the text canonical; text that does not parse
    // gives an empty CID, not an error.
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

}  // namespace varnolt::cli
