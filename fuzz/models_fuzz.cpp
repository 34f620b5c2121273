// Drives the wire-model readers (JSON and XML) and the JSON text helpers with
// arbitrary input; every input goes through all of them, so the seed corpus
// is plain JSON. Whatever a reader accepts must write again, and what it
// writes must read back to a value that writes the same text. The validity
// check, the compact and the indented rewrites must agree with each other,
// and a quoted string must be valid JSON and UTF-8 that reads back as the
// input (with U+FFFD for bytes that are not UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_failure_error.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"
#include "varnolt/openapi/model_status.hpp"

namespace {

namespace json = varnolt::json;
namespace utf8 = varnolt::utf8;
using varnolt::openapi::Failure;
using varnolt::openapi::FailureError;
using varnolt::openapi::Pin;
using varnolt::openapi::PinResults;
using varnolt::openapi::PinStatus;
using varnolt::openapi::Status;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "models_fuzz: %s\n", what);
    std::abort();
  }
}

// A status that is read without a "status" member holds the empty text,
// which is written as it is but is not a Status the reader takes back: give
// it a valid one so the rest of the record can make the round trip.
void Normalize(Pin&) {}
void Normalize(FailureError&) {}
void Normalize(Failure&) {}
void Normalize(PinStatus& s) {
  if (s.GetStatus().Text().empty()) s.SetStatus(Status(varnolt::openapi::StatusQueued));
}
void Normalize(PinResults& r) {
  if (!r.GetResults()) return;
  auto results = *r.GetResults();
  for (auto& s : results) Normalize(s);
  r.SetResults(std::move(results));
}

template <class T>
void CheckJSON(std::string_view input, bool valid) {
  T v;
  auto ok = v.UnmarshalJSON(input);
  if (!valid) {
    // Malformed JSON fills nothing.
    Require(!ok, "malformed JSON accepted");
    Require(v == T(), "malformed JSON filled the record");
  }
  if (!ok) {
    // Valid JSON fails only by a member of the wrong type, a bad Status or
    // a bad time, however large its numbers or deep its nesting.
    if (valid) {
      const std::string& why = ok.error().Text();
      Require(why.starts_with("json: cannot unmarshal") || why.starts_with("parsing time ") ||
                  why.ends_with(" is not a valid Status"),
              "valid JSON refused as malformed");
    }
    (void)v.MarshalJSON();  // a partly filled record still writes safely
    return;
  }
  Normalize(v);
  auto m1 = v.MarshalJSON();
  Require(m1.has_value(), "accepted record does not write");
  Require(json::Valid(*m1), "written record is not valid JSON");
  Require(utf8::Valid(*m1), "written record is not UTF-8");
  auto c = json::Compact(*m1);
  Require(c && *c == *m1, "written record is not compact");
  T back;
  Require(back.UnmarshalJSON(*m1).has_value(), "written record does not read back");
  Require(back == v, "written record reads back different");
  auto m2 = back.MarshalJSON();
  Require(m2 && *m2 == *m1, "written record does not write the same again");
}

template <class T>
void CheckXML(std::string_view input) {
  T v;
  if (!v.UnmarshalXML(input)) {
    (void)v.MarshalXML();
    return;
  }
  Normalize(v);
  auto m1 = v.MarshalXML();
  Require(m1.has_value(), "accepted XML record does not write");
  Require(utf8::Valid(*m1), "written XML is not UTF-8");
  T back;
  Require(back.UnmarshalXML(*m1).has_value(), "written XML does not read back");
  auto m2 = back.MarshalXML();
  Require(m2 && *m2 == *m1, "written XML does not write the same again");
  // The XML reader keeps bytes that are not UTF-8, which JSON writes as
  // U+FFFD: from there on the JSON form is stable.
  auto j = v.MarshalJSON();
  Require(j.has_value(), "XML record does not write as JSON");
  T from_json;
  Require(from_json.UnmarshalJSON(*j).has_value(), "JSON of an XML record does not read back");
  auto j2 = from_json.MarshalJSON();
  T again;
  Require(j2 && again.UnmarshalJSON(*j2) && again == from_json,
          "JSON of an XML record does not settle");
}

void CheckStatus(std::string_view input) {
  Status s(std::string_view("before"));
  if (s.UnmarshalJSON(input)) {
    Require(s.IsValid(), "invalid Status accepted");
    auto m = s.MarshalJSON();
    Status back;
    Require(m && back.UnmarshalJSON(*m) && back == s, "Status does not round-trip");
  } else {
    Require(s == std::string_view("before"), "failed Status read changed the value");
  }
}

void CheckTextHelpers(std::string_view input, bool valid) {
  auto compact = json::Compact(input);
  auto indented = json::Indent(input, "", "\t");
  auto prefixed = json::Indent(input, " ", "  ");
  Require(compact.has_value() == valid, "Valid and Compact disagree");
  Require(indented.has_value() == valid, "Valid and Indent disagree");
  Require(prefixed.has_value() == valid, "Valid and Indent (prefix) disagree");
  if (valid) {
    Require(json::Valid(*compact), "Compact gives invalid JSON");
    auto again = json::Compact(*compact);
    Require(again && *again == *compact, "Compact is not idempotent");
    Require(json::Valid(*indented), "Indent gives invalid JSON");
    auto ci = json::Compact(*indented);
    Require(ci && *ci == *compact, "Compact(Indent(x)) != Compact(x)");
    auto cp = json::Compact(*prefixed);
    Require(cp && *cp == *compact, "Compact(Indent(x, prefix)) != Compact(x)");
  }

  const std::string q = json::QuoteString(input);
  Require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted string lacks quotes");
  Require(json::Valid(q), "quoted string is not valid JSON");
  Require(utf8::Valid(q), "quoted string is not UTF-8");
  auto cq = json::Compact(q);
  Require(cq && *cq == q, "quoted string is not compact");
  std::string appended = "x";
  json::AppendString(appended, input);
  Require(appended == "x" + q, "AppendString and QuoteString disagree");

  // It reads back as the input, bytes that are not UTF-8 as U+FFFD.
  std::string want;
  for (std::size_t i = 0; i < input.size();) {
    const utf8::DecodedRune r = utf8::Decode(input.substr(i));
    if (r.size == 0) {
      want += "\xEF\xBF\xBD";
      ++i;
    } else {
      want.append(input.substr(i, r.size));
      i += r.size;
    }
  }
  Pin p;
  Require(p.UnmarshalJSON("{\"cid\":" + q + "}").has_value(), "quoted string does not read");
  Require(p.GetCid() == want, "quoted string reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = json::Valid(input);
  CheckJSON<Pin>(input, valid);
  CheckJSON<PinStatus>(input, valid);
  CheckJSON<PinResults>(input, valid);
  CheckJSON<Failure>(input, valid);
  CheckJSON<FailureError>(input, valid);
  CheckStatus(input);
  CheckXML<Pin>(input);
  CheckXML<PinStatus>(input);
  CheckXML<PinResults>(input);
  CheckXML<Failure>(input);
  CheckTextHelpers(input, valid);
  return 0;
}
