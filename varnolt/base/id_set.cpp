// The set of ids (internal/id_set.hpp).
#include "varnolt/base/internal/id_set.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace varnolt {

namespace {

// The 128-bit product of `a` and `b`, its halves folded into 64 bits:
// every bit of either factor moves about half of the result's.
__extension__ typedef unsigned __int128 uint128;
std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) {
  const uint128 p = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// 64 bits of `bytes`, taken eight at a time (ids are some 32 bytes: a byte
// at a time costs a chain of 32 multiplications). The length goes in
// first, so that a short last word padded with zeros cannot stand for a
// longer run of bytes.
std::uint64_t bytesHash(std::string_view bytes) {
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = foldedProduct(bytes.size() ^ 0xcbf29ce484222325ULL, kOdd);
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    h = foldedProduct(h ^ word, kOdd) + word;
  }
  if (at < bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, bytes.size() - at);
    h = foldedProduct(h ^ word, kOdd) + word;
  }
  return foldedProduct(h, 0xff51afd7ed558ccdULL);
}

// How an id is kept in the arena: its bytes, or the bytes its digits stand
// for. The kind goes in the low two bits of the length that leads it.
enum : unsigned { kRaw = 0, kHex = 1, kUUID = 2 };
constexpr std::size_t kUUIDText = 36;
// The longest run of digits packed; longer ones are kept as they are.
constexpr std::size_t kMostDigits = 64;

constexpr std::array<unsigned char, 256> kLowerHexDigit = [] {
  std::array<unsigned char, 256> t{};
  for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = 1;
  return t;
}();

// Whether every character is a lower-case hexadecimal digit, without a
// branch a character: ids are random, and so would the branches be.
bool lowerHex(const char* p, std::size_t n) {
  unsigned ok = 1;
  for (std::size_t i = 0; i < n; ++i) ok &= kLowerHexDigit[static_cast<unsigned char>(p[i])];
  return ok != 0;
}

// The value of a lower-case hexadecimal digit: '0' to '9' have 0 in bit 6,
// 'a' to 'f' have it set and 1 to 6 in the low bits.
constexpr unsigned nibble(char c) {
  const auto u = static_cast<unsigned>(static_cast<unsigned char>(c));
  return (u & 0xf) + 9 * (u >> 6);
}

void packPairs(const char* digits, std::size_t pairs, unsigned char* out) {
  for (std::size_t i = 0; i < pairs; ++i) {
    out[i] = static_cast<unsigned char>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
  }
}

std::uint64_t packedHash(unsigned kind, std::string_view bytes) {
  return bytesHash(bytes) + kind * 0x9e3779b97f4a7c15ULL;
}

std::size_t varintSize(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The kind and bytes of the entry at `p`, and the bytes it takes.
struct entry {
  unsigned kind;
  std::string_view bytes;
  std::size_t length;
};

entry entryAt(const unsigned char* p) {
  const unsigned char* start = p;
  std::size_t head = 0;
  for (int shift = 0;; shift += 7) {
    head |= static_cast<std::size_t>(*p & 0x7f) << shift;
    if ((*p++ & 0x80) == 0) break;
  }
  const std::size_t bytes = head >> 2;
  return entry{static_cast<unsigned>(head & 3),
               {reinterpret_cast<const char*>(p), bytes},
               static_cast<std::size_t>(p - start) + bytes};
}

}  // namespace

IdSet::Key::Key(std::string_view id) {
  static_assert(sizeof(packed_) * 2 == kMostDigits);
  size_ = id.size();
  raw_ = id.data();
  if (id.size() == kUUIDText && id[8] == '-' && id[13] == '-' && id[18] == '-' && id[23] == '-') {
    char digits[32];
    std::memcpy(digits, id.data(), 8);
    std::memcpy(digits + 8, id.data() + 9, 4);
    std::memcpy(digits + 12, id.data() + 14, 4);
    std::memcpy(digits + 16, id.data() + 19, 4);
    std::memcpy(digits + 20, id.data() + 24, 12);
    if (lowerHex(digits, 32)) {
      packPairs(digits, 16, packed_);
      kind_ = kUUID;
      size_ = 16;
    }
  } else if (!id.empty() && id.size() % 2 == 0 && id.size() <= kMostDigits &&
             lowerHex(id.data(), id.size())) {
    packPairs(id.data(), id.size() / 2, packed_);
    kind_ = kHex;
    size_ = id.size() / 2;
  }
  hash_ = packedHash(kind_, Bytes());
}

// Block 0 starts with a byte of its own, so that no id lies at place 0.
IdSet::IdSet() = default;

IdSet::place IdSet::Store(unsigned kind, std::string_view bytes) {
  const std::size_t head = (bytes.size() << 2) | kind;
  const std::size_t need = varintSize(head) + bytes.size();
  if (blocks_.empty() || used_ + need > blockSizes_.back()) {
    // An id longer than a block has one of its own, sized to it.
    const std::size_t size = std::max(kBlock, need + 1);
    blocks_.push_back(std::make_unique<unsigned char[]>(size));
    blockSizes_.push_back(size);
    used_ = blocks_.size() == 1 ? 1 : 0;
  }
  const place at = (static_cast<place>(blocks_.size() - 1) << 16) | used_;
  unsigned char* out = blocks_.back().get() + used_;
  std::size_t v = head;
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<unsigned char>(v | 0x80);
  *out++ = static_cast<unsigned char>(v);
  std::memcpy(out, bytes.data(), bytes.size());
  used_ += need;
  return at;
}

bool IdSet::Insert(const Key& key) {
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t h = key.Hash();
  const std::string_view bytes = key.Bytes();
  const std::uint64_t tag = h >> kPlaceBits;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) {
      slots_[i] = (tag << kPlaceBits) | Store(key.kind_, bytes);
      ++size_;
      return true;
    }
    // Only an id whose bits agree is read, to tell a clash from the id
    // itself.
    if (slot >> kPlaceBits != tag) continue;
    const place at = slot & kPlaceMask;
    const entry e = entryAt(blocks_[at >> 16].get() + (at & 0xffff));
    if (e.kind == key.kind_ && e.bytes == bytes) return false;
  }
}

void IdSet::Reserve(std::size_t n) {
  while ((size_ + n) * 2 > slots_.size()) Grow();
}

// The ids are read back in the order they were stored, block by block, so
// that the arena is walked once from end to end, and hashed as they are
// kept.
void IdSet::Grow() {
  std::vector<std::uint64_t> bigger(slots_.empty() ? 64 : slots_.size() * 2, 0);
  const std::size_t mask = bigger.size() - 1;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const unsigned char* block = blocks_[b].get();
    const std::size_t end = b + 1 == blocks_.size() ? used_ : blockSizes_[b];
    for (std::size_t at = b == 0 ? 1 : 0; at < end && block[at] != 0;) {
      const entry e = entryAt(block + at);
      const std::uint64_t h = packedHash(e.kind, e.bytes);
      std::size_t i = static_cast<std::size_t>(h) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = ((h >> kPlaceBits) << kPlaceBits) | (static_cast<place>(b) << 16) | at;
      at += e.length;
    }
  }
  slots_ = std::move(bigger);
}

std::size_t IdSet::Bytes() const noexcept {
  std::size_t n = slots_.capacity() * sizeof(std::uint64_t);
  for (std::size_t size : blockSizes_) n += size;
  return n;
}

}  // namespace varnolt
