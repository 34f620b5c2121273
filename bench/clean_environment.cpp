// Linked into every benchmark: the process drops the caller's proxy
// settings before main and before any static initializer of the default
// priority, so before anything in it can use libcurl (see child_process.hpp).
#include "child_process.hpp"

namespace {

[[gnu::constructor(101)]] void ClearProxiesAtStart() { varnolt::bench::ClearProxyEnvironment(); }

}  // namespace
