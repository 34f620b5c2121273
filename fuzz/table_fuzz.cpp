// Drives the command line's table writer with service text of any bytes:
// the input, split at NUL bytes, is a pin request's id, name and status.
// A row must hold only printable runes of valid UTF-8 (so no control
// character reaches a terminal and no line break forges a row), and what
// Printable writes must be left as it is by a second pass.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/internal/model.hpp"
#include "varnolt/model.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace {

namespace utf8 = varnolt::utf8;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "table_fuzz: %s\n", what);
    std::abort();
  }
}

void RequirePrintable(std::string_view text) {
  Require(utf8::Valid(text), "output is not UTF-8");
  for (std::size_t i = 0; i < text.size();) {
    const auto [rune, size] = utf8::Decode(text.substr(i));
    Require(varnolt::IsPrintableRune(rune), "output holds a rune that is not printable");
    i += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string escaped = varnolt::cli::Printable(input);
  RequirePrintable(escaped);
  Require(varnolt::cli::Printable(escaped) == escaped, "a second pass changes the text");

  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() < 2) {
    const std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) break;
    fields.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  fields.emplace_back(input.substr(start));
  fields.resize(3);

  varnolt::openapi::PinStatus w;
  w.SetRequestid(fields[0]);
  w.SetStatus(varnolt::openapi::Status(fields[2]));
  w.SetCreated(*varnolt::Time::ParseRFC3339("2024-05-01T10:00:00Z"));
  varnolt::openapi::Pin pin("bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy");
  pin.SetName(fields[1]);
  w.SetPin(std::move(pin));
  const varnolt::pinStatusObject view(std::move(w));
  RequirePrintable(varnolt::cli::PinLine(view));
  return 0;
}
