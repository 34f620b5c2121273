// The identifier's own varint reader over a stored binary form: unlike the
// multiformats reader it takes up to ten bytes (values up to 2^64 - 1).
#pragma once

#include <string_view>

#include "varnolt/base/error.hpp"
#include "varnolt/multiformats/varint.hpp"

namespace varnolt::cid {

// One varint from the front of `bytes`. Errors are the multiformats reader's
// shared values (ErrOverflow, ErrNotMinimal, ErrUnderflow).
Result<multiformats::Uvarint> uvarint(std::string_view bytes);

}  // namespace varnolt::cid
