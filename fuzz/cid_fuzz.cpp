// Drives the content-identifier constructors with arbitrary input. The first
// byte picks the entry point; the rest is the input. Whatever is accepted must
// re-encode to forms that decode to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varnolt/cid/cid.hpp"
#include "varnolt/multiformats/multibase.hpp"

namespace {

using varnolt::cid::Cid;

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckRoundTrip(const Cid& c) {
  (void)c.Type();
  (void)c.Hash();
  Require(c.Defined());

  auto text = varnolt::cid::Decode(c.String());
  Require(text && *text == c);

  auto bytes = varnolt::cid::Cast(c.Bytes());
  Require(bytes && *bytes == c);

  auto json = c.MarshalJSON();
  Cid back;
  Require(json && back.UnmarshalJSON(*json) && back == c);

  // Every base the multibase decoder knows reads the identifier back.
  static constexpr std::string_view kPrefixes = "0fFbBcCvVtTkKzZmuMU";
  for (char prefix : kPrefixes) {
    auto enc = varnolt::multiformats::multibase::NewEncoder(prefix);
    Require(enc.has_value());
    auto again = varnolt::cid::Decode(c.Encode(*enc));
    Require(again && *again == c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto c = varnolt::cid::Decode(input)) CheckRoundTrip(*c);
      break;
    case 1:
      if (auto c = varnolt::cid::Cast(input)) {
        Require(c->Bytes() == input);
        CheckRoundTrip(*c);
      }
      break;
    case 2: {
      auto parsed = varnolt::cid::Parse(input);
      Require(varnolt::cid::IsCanonical(input) ==
              (parsed && parsed->Defined() && parsed->String() == input));
      if (auto& c = parsed) {
        if (c->Defined()) CheckRoundTrip(*c);
      }
      break;
    }
    case 3: {
      Cid c;
      if (c.UnmarshalJSON(input)) {
        if (c.Defined()) CheckRoundTrip(c);
      } else {
        Require(c == varnolt::cid::Undef);
      }
      break;
    }
    case 4:
      if (auto r = varnolt::cid::CidFromBytes(input)) {
        Require(r->size > 0 && r->size <= input.size());
        Require(r->cid.Bytes() == input.substr(0, r->size));
        CheckRoundTrip(r->cid);
      }
      break;
  }
  return 0;
}
