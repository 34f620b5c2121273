// The set of request ids a listing has delivered (internal/listing.hpp).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/internal/listing.hpp"

namespace varnolt {

namespace {

// The 128-bit product of `a` and `b`, its halves folded into 64 bits:
// every bit of either factor moves about half of the result's.
__extension__ typedef unsigned __int128 uint128;
std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) {
  const uint128 p = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

}  // namespace

// Taken eight bytes at a time (ids are some 32 bytes: a byte at a time
// costs a chain of 32 multiplications). The length goes in first, so that
// a short last word padded with zeros cannot stand for a longer id.
std::uint64_t idHash(std::string_view id) {
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = foldedProduct(id.size() ^ 0xcbf29ce484222325ULL, kOdd);
  std::size_t at = 0;
  for (; at + 8 <= id.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, id.data() + at, 8);
    h = foldedProduct(h ^ word, kOdd) + word;
  }
  if (at < id.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, id.data() + at, id.size() - at);
    h = foldedProduct(h ^ word, kOdd) + word;
  }
  return foldedProduct(h, 0xff51afd7ed558ccdULL);
}

// --- the set of ids delivered ------------------------------------------------

namespace {

// How an id is kept in the arena: its bytes, or the bytes its digits stand
// for. The kind goes in the low two bits of the length that leads it.
enum : unsigned { kRaw = 0, kHex = 1, kUUID = 2 };
constexpr std::size_t kUUIDText = 36;
constexpr bool isDash(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
constexpr bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

unsigned kindOf(std::string_view id) {
  if (id.size() == kUUIDText) {
    bool uuid = true;
    for (std::size_t i = 0; i < id.size() && uuid; ++i) {
      uuid = isDash(i) ? id[i] == '-' : lowerHex(id[i]);
    }
    if (uuid) return kUUID;
  }
  if (id.size() % 2 != 0) return kRaw;
  return std::all_of(id.begin(), id.end(), lowerHex) ? kHex : kRaw;
}

// The bytes lower-case hexadecimal digits stand for, dashes skipped.
void packDigits(std::string_view digits, unsigned char* out) {
  int half = -1;
  for (char c : digits) {
    if (c == '-') continue;
    const int v = ascii::HexValue(c);
    if (half < 0) {
      half = v;
    } else {
      *out++ = static_cast<unsigned char>(half << 4 | v);
      half = -1;
    }
  }
}

std::size_t varintSize(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// Block 0 starts with a byte of its own, so that no id lies at place 0.
idSet::idSet() : used_(kBlock) {}

idSet::place idSet::Store(std::string_view id) {
  const unsigned kind = kindOf(id);
  const std::size_t bytes = kind == kRaw ? id.size() : kind == kHex ? id.size() / 2 : 16;
  const std::size_t head = (bytes << 2) | kind;
  const std::size_t need = varintSize(head) + bytes;
  if (blocks_.empty() || used_ + need > blockSizes_.back()) {
    // An id longer than a block has one of its own, sized to it.
    const std::size_t size = std::max(kBlock, need);
    blocks_.push_back(std::make_unique<unsigned char[]>(size));
    blockSizes_.push_back(size);
    used_ = blocks_.size() == 1 ? 1 : 0;
  }
  const place at = (static_cast<place>(blocks_.size() - 1) << 16) | used_;
  unsigned char* out = blocks_.back().get() + used_;
  for (std::size_t v = head; v >= 0x80; v >>= 7) *out++ = static_cast<unsigned char>(v | 0x80);
  *out++ = static_cast<unsigned char>(head >> (7 * (varintSize(head) - 1)));
  if (kind == kRaw) {
    std::memcpy(out, id.data(), id.size());
  } else {
    packDigits(id, out);
  }
  used_ += need;
  return at;
}

std::string_view idSet::Read(place at, std::string& scratch, std::size_t* length) const {
  const unsigned char* p = blocks_[at >> 16].get() + (at & 0xffff);
  const unsigned char* start = p;
  std::size_t head = 0;
  for (int shift = 0;; shift += 7) {
    head |= static_cast<std::size_t>(*p & 0x7f) << shift;
    if ((*p++ & 0x80) == 0) break;
  }
  const std::size_t bytes = head >> 2;
  if (length != nullptr) *length = static_cast<std::size_t>(p - start) + bytes;
  const unsigned kind = head & 3;
  if (kind == kRaw) return {reinterpret_cast<const char*>(p), bytes};
  scratch.clear();
  for (std::size_t i = 0; i < bytes; ++i) {
    if (kind == kUUID && (i == 4 || i == 6 || i == 8 || i == 10)) scratch.push_back('-');
    ascii::AppendHexByte(scratch, p[i]);
  }
  return scratch;
}

bool idSet::Insert(std::string_view id, std::uint64_t h) {
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t tag = h >> kPlaceBits;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) {
      slots_[i] = (tag << kPlaceBits) | Store(id);
      ++size_;
      return true;
    }
    // Only an id whose bits agree is read, to tell a clash from the id itself.
    if (slot >> kPlaceBits == tag && Read(slot & kPlaceMask, scratch_) == id) return false;
  }
}

void idSet::Reserve(std::size_t n) {
  while ((size_ + n) * 2 > slots_.size()) Grow();
}

// The ids are read back in the order they were stored, block by block, so
// that the arena is walked once from end to end.
void idSet::Grow() {
  std::vector<std::uint64_t> bigger(slots_.empty() ? 64 : slots_.size() * 2, 0);
  const std::size_t mask = bigger.size() - 1;
  std::string scratch;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const std::size_t end = b + 1 == blocks_.size() ? used_ : blockSizes_[b];
    for (std::size_t at = b == 0 ? 1 : 0; at < end && blocks_[b][at] != 0;) {
      const place p = (static_cast<place>(b) << 16) | at;
      std::size_t length = 0;
      const std::uint64_t h = idHash(Read(p, scratch, &length));
      std::size_t i = static_cast<std::size_t>(h) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = ((h >> kPlaceBits) << kPlaceBits) | p;
      at += length;
    }
  }
  slots_ = std::move(bigger);
}

std::size_t idSet::Bytes() const noexcept {
  std::size_t n = slots_.capacity() * sizeof(std::uint64_t);
  for (std::size_t size : blockSizes_) n += size;
  return n;
}

}  // namespace varnolt
