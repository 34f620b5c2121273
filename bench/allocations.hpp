// Heap allocations counted by a replaced operator new (bench/allocations.cpp,
// linked into the benchmarks that report them). C allocations, libcurl's
// among them, are not counted.
#pragma once

#include <cstddef>

namespace varnolt::bench {

// The operator new calls made so far on the calling thread: per thread, so
// that a server thread in the same process does not count.
std::size_t Allocations() noexcept;

}  // namespace varnolt::bench
