#include "allocations.hpp"

#include <cstdlib>
#include <new>

// The replacements below pair malloc with free on purpose; GCC sees the
// operator calls and the C calls and warns about a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Plain, so that counting costs next to nothing.
thread_local std::size_t g_allocations = 0;

}  // namespace

std::size_t varnolt::bench::Allocations() noexcept { return g_allocations; }

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
