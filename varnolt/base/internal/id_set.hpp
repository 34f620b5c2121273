// A set of ids (a listing's request ids) that keeps each id whole in
// little memory. Internal: not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace varnolt {

// A set of ids, each kept whole: two ids that share a hash are still two
// ids, so no clash can make one look seen before (a listing's pin look
// listed before). A slot of 8 bytes holds 24 bits of the hash, which settle nearly
// every probe without reading the id, and where the id lies in an arena of
// 64 KiB blocks. The arena packs the usual shapes of ids: lower-case
// hexadecimal (two digits a byte, up to 64 digits) and lower-case UUIDs
// (16 bytes), so that an id of 32 hexadecimal digits costs 17 bytes and its
// slots 16 to 32.
class IdSet {
 public:
  // An id in the form the set keeps it, and 64 bits of that form for its
  // slot; made once for each id, so that a caller can prefetch the slots
  // of a page of ids ahead of inserting them.
  class Key {
   public:
    explicit Key(std::string_view id);
    std::uint64_t Hash() const noexcept { return hash_; }
    // The same key with another hash, for tests of ids whose hashes clash.
    static Key WithHash(Key key, std::uint64_t hash) {
      key.hash_ = hash;
      return key;
    }

   private:
    friend class IdSet;
    std::string_view Bytes() const noexcept {
      return kind_ == 0 ? std::string_view(raw_, size_)
                        : std::string_view(reinterpret_cast<const char*>(packed_), size_);
    }
    unsigned kind_ = 0;
    std::size_t size_ = 0;
    const char* raw_ = nullptr;  // the id's own bytes, when kept as they are
    unsigned char packed_[32];
    std::uint64_t hash_ = 0;
  };

  IdSet();
  // Whether the id of `key` was not in the set before. The key may refer
  // to the id's text, which must outlive it.
  bool Insert(const Key& key);
  // Room for `n` more without growing, so that slots asked of memory ahead
  // of their insertion (Prefetch) stay where they are.
  void Reserve(std::size_t n);
  // A large set misses the cache on nearly every insertion: asking for a
  // later one's slot early lets the misses overlap.
  void Prefetch(std::uint64_t h) const {
    __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & (slots_.size() - 1)]);
  }
  std::size_t Size() const noexcept { return size_; }
  // The bytes the set holds: its slots and its arena's blocks.
  std::size_t Bytes() const noexcept;

 private:
  // Where an id lies: its block above the low 16 bits, its place in the
  // block below them; never zero, which marks a free slot.
  using place = std::uint64_t;
  static constexpr int kPlaceBits = 40;
  static constexpr std::uint64_t kPlaceMask = (std::uint64_t{1} << kPlaceBits) - 1;
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  // Appends an id kept as `bytes` of `kind`: their number and the kind as
  // a varint, then the bytes.
  place Store(unsigned kind, std::string_view bytes);
  void Grow();

  std::vector<std::uint64_t> slots_;
  // Each zero-filled when made: a zero byte ends a block's ids.
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  std::vector<std::size_t> blockSizes_;
  std::size_t used_ = 0;  // of the last block
  std::size_t size_ = 0;
};

}  // namespace varnolt
