// Value transcoders: how each protocol's value moves between its text form
// and its bytes, and how bytes that arrive in the binary form are checked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::multiaddr {

// Holders get this type as shared_ptr<const Transcoder>, so the conversions are const. Each one
// reports failure through its Result.
class Transcoder {
 public:
  // Virtual, so that deleting an implementation through a Transcoder pointer runs the derived
  // destructor, which here has to release the stored functions.
  virtual ~Transcoder() = default;
  // The result owns its characters, so it does not depend on the buffer behind `b` once the call
  // has returned.
  [[nodiscard]] virtual Result<std::string> BytesToString(std::string_view b) const = 0;
  [[nodiscard]] virtual Result<std::string> StringToBytes(std::string_view s) const = 0;
  // Success carries no value: the caller learns only whether the bytes are acceptable, or the
  // error that says why not.
  [[nodiscard]] virtual Result<void> ValidateBytes(std::string_view b) const = 0;
};

using StringToBytesFunc = std::function<Result<std::string>(std::string_view)>;
using BytesToStringFunc = std::function<Result<std::string>(std::string_view)>;
using ValidateBytesFunc = std::function<Result<void>(std::string_view)>;

// A transcoder made of three functions; an absent validator accepts all bytes.
class twrp final : public Transcoder {
 public:
  // StringToBytesFunc and BytesToStringFunc are aliases of the same std::function type, so
  // swapping the first two arguments still compiles. Keep the order text-to-bytes, then
  // bytes-to-text.
  twrp(StringToBytesFunc s2b, BytesToStringFunc b2s, ValidateBytesFunc val)
      : strtobyte(std::move(s2b)), bytetostr(std::move(b2s)), validbyte(std::move(val)) {}

  // There is no check for an empty function in either conversion: calling one throws
  // std::bad_function_call, so both must be set at construction. Only the validator is optional.
  Result<std::string> BytesToString(std::string_view b) const override { return bytetostr(b); }
  Result<std::string> StringToBytes(std::string_view s) const override { return strtobyte(s); }
  [[nodiscard]] Result<void> ValidateBytes(std::string_view b) const override {
    // An empty std::function tests false. Without this test, a transcoder built with no validator
    // would throw instead of accepting the bytes.
    if (!validbyte) return {};
    return validbyte(b);
  }

  // The functions are public but const: they are fixed at construction, and a twrp cannot be
  // assigned to.
  const StringToBytesFunc strtobyte;
  const BytesToStringFunc bytetostr;
  const ValidateBytesFunc validbyte;
};

// Leaving out `val` yields an empty std::function, the state in which twrp::ValidateBytes accepts
// everything.
std::shared_ptr<const Transcoder> NewTranscoderFromFunctions(StringToBytesFunc s2b,
                                                             BytesToStringFunc b2s,
                                                             ValidateBytesFunc val = nullptr);

// The built-in transcoders, one shared instance each.
const std::shared_ptr<const Transcoder>& TranscoderIP4();
// The reference avoids touching the reference count; copying the pointer adds an owner.
const std::shared_ptr<const Transcoder>& TranscoderIP6();
const std::shared_ptr<const Transcoder>& TranscoderIP6Zone();
const std::shared_ptr<const Transcoder>& TranscoderPort();
const std::shared_ptr<const Transcoder>& TranscoderOnion();
const std::shared_ptr<const Transcoder>& TranscoderOnion3();
const std::shared_ptr<const Transcoder>& TranscoderGarlic64();
const std::shared_ptr<const Transcoder>& TranscoderGarlic32();
const std::shared_ptr<const Transcoder>& TranscoderP2P();
const std::shared_ptr<const Transcoder>& TranscoderUnix();
const std::shared_ptr<const Transcoder>& TranscoderDns();

// The functions behind them.
[[nodiscard]] Result<std::string> ip4StB(std::string_view s);
[[nodiscard]] Result<std::string> ip4BtS(std::string_view b);
[[nodiscard]] Result<std::string> ip6StB(std::string_view s);
[[nodiscard]] Result<std::string> ip6BtS(std::string_view b);
[[nodiscard]] Result<std::string> ip6zoneStB(std::string_view s);
[[nodiscard]] Result<std::string> ip6zoneBtS(std::string_view b);
// Validators fit ValidateBytesFunc. Only ip6zone, garlic64, garlic32, p2p and dns have one
// declared here.
[[nodiscard]] Result<void> ip6zoneVal(std::string_view b);
[[nodiscard]] Result<std::string> portStB(std::string_view s);
[[nodiscard]] Result<std::string> portBtS(std::string_view b);
[[nodiscard]] Result<std::string> onionStB(std::string_view s);
[[nodiscard]] Result<std::string> onionBtS(std::string_view b);
[[nodiscard]] Result<std::string> onion3StB(std::string_view s);
[[nodiscard]] Result<std::string> onion3BtS(std::string_view b);
[[nodiscard]] Result<std::string> garlic64StB(std::string_view s);
[[nodiscard]] Result<std::string> garlic64BtS(std::string_view b);
[[nodiscard]] Result<void> garlic64Validate(std::string_view b);
[[nodiscard]] Result<std::string> garlic32StB(std::string_view s);
[[nodiscard]] Result<std::string> garlic32BtS(std::string_view b);
[[nodiscard]] Result<void> garlic32Validate(std::string_view b);
[[nodiscard]] Result<std::string> p2pStB(std::string_view s);
[[nodiscard]] Result<std::string> p2pBtS(std::string_view b);
[[nodiscard]] Result<void> p2pVal(std::string_view b);
[[nodiscard]] Result<std::string> unixStB(std::string_view s);
[[nodiscard]] Result<std::string> unixBtS(std::string_view b);
[[nodiscard]] Result<std::string> dnsStB(std::string_view s);
[[nodiscard]] Result<std::string> dnsBtS(std::string_view b);
[[nodiscard]] Result<void> dnsVal(std::string_view b);

}  // namespace varnolt::multiaddr
