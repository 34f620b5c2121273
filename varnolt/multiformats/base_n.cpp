/*
 * Turns bytes into text and back in two ways. BitCodec regroups bits block by block, so it knows
 * its output size up front. RadixCodec treats the input as one big number held in 32-bit limbs,
 * and its work grows with the square of the length. In both, Encode and Decode wrap Append and
 * DecodeAppend, which extend the caller's string through AppendWith. The enc_ table gives the
 * symbol for a value and dec_ the value for a character, with kInvalid marking characters outside
 * the alphabet.
 */
#include "varnolt/multiformats/internal/base_n.hpp"

#include <memory>

#include "varnolt/base/format.hpp"

namespace varnolt::multiformats {
namespace {

// Grows `out` by at most `n` characters written by `fill(char*)`, which
// returns how many it wrote; the string is never zero-filled first.
template <class Fill>
void AppendWith(std::string& out, std::size_t n, Fill&& fill) {
  // resize_and_overwrite hands over the whole buffer and expects the total length back, so `fill`
  // starts at p + old and `old` is added to its count.
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + n, [&](char* p, std::size_t) { return old + fill(p + old); });
}

Error InvalidCharacter(std::string_view name, std::string_view text, std::size_t at) {
  return Errorf("invalid %s character %q at offset %d", name, text.substr(at, 1), at);
}

// Scratch space for the big-number bases: on the stack for identifier-sized
// inputs, on the heap only for long ones.
class Limbs {
 public:
  // The limbs are left uninitialised on both paths; callers must read only those they have already
  // written.
  explicit Limbs(std::size_t n) {
    if (n > kInline) {
      heap_ = std::make_unique_for_overwrite<std::uint32_t[]>(n);
      data_ = heap_.get();
    }
  }
  // data_ may point into this object's own inline_, so a copied pointer would refer to the source
  // object.
  Limbs(const Limbs&) = delete;
  Limbs& operator=(const Limbs&) = delete;
  std::uint32_t* data() { return data_; }

 private:
  // With 64 limbs the encoder stays on the stack up to 188 bytes after the leading zeros, and the
  // decoder up to 314 symbols.
  static constexpr std::size_t kInline = 64;
  std::uint32_t inline_[kInline];
  std::unique_ptr<std::uint32_t[]> heap_;
  std::uint32_t* data_ = inline_;
};

// Radix^k for the largest k with Radix^k below 2^32: each limb of the
// encoder holds k digits, each group of the decoder reads k symbols.
template <unsigned Radix>
struct RadixLimb {
  // This gives 5 digits for radix 58 (58^5 = 656356768) and 6 for radix 36 (36^6 = 2176782336);
  // one more would pass 2^32.
  static constexpr unsigned kDigits = [] {
    unsigned k = 0;
    std::uint64_t p = 1;
    while (p * Radix < (std::uint64_t{1} << 32)) {
      p *= Radix;
      ++k;
    }
    return k;
  }();
  static constexpr std::array<std::uint64_t, kDigits + 1> kPow = [] {
    std::array<std::uint64_t, kDigits + 1> a{};
    a[0] = 1;
    for (unsigned i = 1; i <= kDigits; ++i) a[i] = a[i - 1] * Radix;
    return a;
  }();
  static constexpr std::uint64_t kBase = kPow[kDigits];
};

}  // namespace

// --- bit-group bases -------------------------------------------------------

std::size_t BitCodec::EncodedSize(std::size_t n) const noexcept {
  // Both divisions round up. One byte in base32 needs (8 + 4) / 5 = 2 symbols, which padding
  // extends to a block of 8.
  std::size_t chars = (n * 8 + bits_ - 1) / bits_;
  if (pad_ != '\0') chars = (chars + block_chars_ - 1) / block_chars_ * block_chars_;
  return chars;
}

void BitCodec::Append(std::string& out, std::string_view bytes) const {
  const std::size_t size = EncodedSize(bytes.size());
  AppendWith(out, size, [&](char* p) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::uint64_t mask = (1u << bits_) - 1;
    // Shift that brings a block's first symbol down to the low bits: 6 * 3 = 18 for base64. After
    // the last symbol `s` wraps around, but it is not used again.
    const unsigned top = bits_ * (block_chars_ - 1);
    char* w = p;
    std::size_t i = 0;
    for (; i + block_bytes_ <= n; i += block_bytes_) {
      std::uint64_t v = 0;
      for (unsigned j = 0; j < block_bytes_; ++j) v = (v << 8) | in[i + j];
      for (unsigned j = 0, s = top; j < block_chars_; ++j, s -= bits_) *w++ = enc_[(v >> s) & mask];
    }
    if (i < n) {
      const std::size_t rest = n - i;
      std::uint64_t v = 0;
      // Absent bytes count as zero, so the tail lines up like a full block and the same shifts
      // apply. In base64 the single byte 0xff becomes 0xff0000, giving symbols 63 and 48, "/w",
      // then "==" if padded.
      for (unsigned j = 0; j < block_bytes_; ++j) v = (v << 8) | (i + j < n ? in[i + j] : 0u);
      const std::size_t chars = (rest * 8 + bits_ - 1) / bits_;
      unsigned s = top;
      for (std::size_t j = 0; j < chars; ++j, s -= bits_) *w++ = enc_[(v >> s) & mask];
      if (pad_ != '\0') {
        for (std::size_t j = chars; j < block_chars_; ++j) *w++ = pad_;
      }
    }
    return static_cast<std::size_t>(w - p);
  });
}

std::string BitCodec::Encode(std::string_view bytes) const {
  std::string out;
  Append(out, bytes);
  return out;
}

Result<void> BitCodec::DecodeAppend(std::string_view text, std::string& out) const {
  const std::size_t len = text.size();
  std::size_t data_len = len;
  if (pad_ != '\0') {
    if (len % block_chars_ != 0) return Fail(Errorf("invalid %s length %d", name_, len));
    while (data_len > 0 && text[data_len - 1] == pad_) --data_len;
    // Padding never fills a whole block, so "====" is refused in base64. Shorter runs leave a
    // partial block, whose length is checked next.
    if (len - data_len >= block_chars_) return Fail(Errorf("invalid %s padding", name_));
  }
  const std::size_t tail = data_len % block_chars_;
  const std::size_t tail_bytes = tail * bits_ / 8;
  // Bits left over after the last whole byte. Two base64 symbols give 12 bits, one byte and 4
  // stray bits, which is valid. Three base32 symbols give 15 bits and 7 stray, so one symbol was
  // superfluous and the length is refused.
  const unsigned stray = static_cast<unsigned>(tail * bits_ - tail_bytes * 8);
  if (tail != 0 && (tail_bytes == 0 || stray >= bits_)) {
    return Fail(pad_ != '\0' ? Errorf("invalid %s padding", name_)
                             : Errorf("invalid %s length %d", name_, len));
  }
  const std::size_t full = data_len / block_chars_;
  const std::size_t size = full * block_bytes_ + tail_bytes;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The fill callback can only return a length, so failures leave it through `bad` and
  // `stray_bits`. The value `len` means no bad symbol, as real offsets are smaller.
  std::size_t bad = len;  // offset of the first symbol outside the alphabet
  bool stray_bits = false;
  const std::size_t old = out.size();
  AppendWith(out, size, [&](char* p) -> std::size_t {
    char* w = p;
    std::size_t i = 0;
    for (std::size_t b = 0; b < full; ++b) {
      std::uint64_t v = 0;
      unsigned check = 0;
      for (unsigned j = 0; j < block_chars_; ++j) {
        const std::uint8_t d = dec_[in[i + j]];
        // Valid values are at most 63, so only kInvalid sets the 0x80 bit, and one test covers the
        // whole block.
        check |= d;
        v = (v << bits_) | d;
      }
      if (check & 0x80) {
        for (unsigned j = 0; j < block_chars_; ++j) {
          if (dec_[in[i + j]] == kInvalid) {
            bad = i + j;
            break;
          }
        }
        // Returning 0 discards the blocks already written by this call.
        return 0;
      }
      for (unsigned j = block_bytes_; j-- > 0;) *w++ = static_cast<char>(v >> (8 * j));
      i += block_chars_;
    }
    if (tail != 0) {
      std::uint64_t v = 0;
      for (std::size_t j = 0; j < tail; ++j) {
        const std::uint8_t d = dec_[in[i + j]];
        if (d == kInvalid) {
          bad = i + j;
          return 0;
        }
        v = (v << bits_) | d;
      }
      // Otherwise "/w" and "/x" would both decode to 0xff in base64; the second has a low bit set
      // and is refused.
      if ((v & ((std::uint64_t{1} << stray) - 1)) != 0) {
        stray_bits = true;
        return 0;
      }
      v >>= stray;
      for (std::size_t j = tail_bytes; j-- > 0;) *w++ = static_cast<char>(v >> (8 * j));
    }
    return static_cast<std::size_t>(w - p);
  });
  if (bad != len) {
    out.resize(old);
    return Fail(InvalidCharacter(name_, text, bad));
  }
  if (stray_bits) {
    out.resize(old);
    return Fail(Errorf("non-zero trailing bits in %s text", name_));
  }
  return {};
}

Result<std::string> BitCodec::Decode(std::string_view text) const {
  std::string out;
  if (auto r = DecodeAppend(text, out); !r) return Fail(r.error());
  return out;
}

// --- big-number bases ------------------------------------------------------

template <unsigned Radix>
void RadixCodec<Radix>::Append(std::string& out, std::string_view bytes) const {
  using L = RadixLimb<Radix>;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Leading zero bytes do not change the number's value, so they are counted here and written as
  // separate symbols.
  std::size_t zeros = 0;
  while (zeros < n && in[zeros] == 0) ++zeros;

  // Little-endian limbs of kDigits digits each; every limb carries more than
  // 24 bits, so rest/3 + 2 limbs always suffice.
  const std::size_t rest = n - zeros;
  Limbs scratch(rest / 3 + 2);
  std::uint32_t* limb = scratch.data();
  std::size_t used = 0;
  std::size_t i = zeros;
  // The odd-sized chunk goes first so that all later ones are 4 bytes: 5 bytes are read as 1, then
  // 4.
  std::size_t chunk = rest % 4 == 0 ? 4 : rest % 4;
  while (i < n) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < chunk; ++j) carry = (carry << 8) | in[i + j];
    const unsigned shift = static_cast<unsigned>(8 * chunk);
    i += chunk;
    chunk = 4;
    for (std::size_t j = 0; j < used; ++j) {
      // This cannot overflow: the limb is below kBase and the carry below 2^32, so `t` stays under
      // kBase * 2^32, and the next carry is below 2^32 again.
      const std::uint64_t t = (std::uint64_t{limb[j]} << shift) + carry;
      limb[j] = static_cast<std::uint32_t>(t % L::kBase);
      carry = t / L::kBase;
    }
    // A carry can exceed kBase, so it may need more than one new limb. Pushing only while it is
    // non-zero keeps the top limb non-zero.
    while (carry != 0) {
      limb[used++] = static_cast<std::uint32_t>(carry % L::kBase);
      carry /= L::kBase;
    }
  }

  // The top limb is written without leading zeros. In base58btc, bytes 00 3a give one zero and the
  // limb 58, digits 1 and 0, so the text is "121".
  std::size_t top_digits = 0;
  if (used > 0) {
    for (std::uint64_t v = limb[used - 1]; v != 0; v /= Radix) ++top_digits;
  }
  const std::size_t digits = used == 0 ? 0 : (used - 1) * L::kDigits + top_digits;
  AppendWith(out, zeros + digits, [&](char* p) {
    char* w = p;
    for (std::size_t j = 0; j < zeros; ++j) *w++ = enc_[0];
    if (used > 0) {
      std::uint32_t v = limb[used - 1];
      for (std::size_t d = top_digits; d-- > 0; v /= Radix) w[d] = enc_[v % Radix];
      w += top_digits;
      for (std::size_t j = used - 1; j-- > 0;) {
        v = limb[j];
        // Lower limbs always fill kDigits places, since their zero digits hold position within the
        // number.
        for (std::size_t d = L::kDigits; d-- > 0; v /= Radix) w[d] = enc_[v % Radix];
        w += L::kDigits;
      }
    }
    return zeros + digits;
  });
}

template <unsigned Radix>
std::string RadixCodec<Radix>::Encode(std::string_view bytes) const {
  std::string out;
  Append(out, bytes);
  return out;
}

template <unsigned Radix>
Result<void> RadixCodec<Radix>::DecodeAppend(std::string_view text, std::string& out) const {
  using L = RadixLimb<Radix>;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // The whole text is checked before anything is appended, so a bad symbol leaves `out` untouched.
  unsigned check = 0;
  for (std::size_t i = 0; i < n; ++i) check |= dec_[in[i]];
  if (check & 0x80) {
    std::size_t at = 0;
    while (dec_[in[at]] != kInvalid) ++at;
    return Fail(InvalidCharacter(name_, text, at));
  }
  std::size_t zeros = 0;
  while (zeros < n && dec_[in[zeros]] == 0) ++zeros;

  // Little-endian 32-bit limbs; a symbol carries under six bits.
  const std::size_t rest = n - zeros;
  Limbs scratch(rest / 5 + 2);
  std::uint32_t* limb = scratch.data();
  std::size_t used = 0;
  std::size_t i = zeros;
  // As in the encoder, the short group comes first, so later groups all have kDigits symbols.
  std::size_t group = rest % L::kDigits == 0 ? L::kDigits : rest % L::kDigits;
  while (i < n) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < group; ++j) carry = carry * Radix + dec_[in[i + j]];
    const std::uint64_t mul = L::kPow[group];
    i += group;
    group = L::kDigits;
    for (std::size_t j = 0; j < used; ++j) {
      const std::uint64_t t = std::uint64_t{limb[j]} * mul + carry;
      limb[j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    // Unlike in the encoder, one limb is enough, because the carry stays below 2^32.
    if (carry != 0) limb[used++] = static_cast<std::uint32_t>(carry);
  }

  // Only the top limb drops its leading zero bytes; the lower ones are written as four bytes each,
  // high byte first.
  std::size_t top_bytes = 0;
  if (used > 0) {
    for (std::uint32_t v = limb[used - 1]; v != 0; v >>= 8) ++top_bytes;
  }
  const std::size_t size = zeros + (used == 0 ? 0 : (used - 1) * 4 + top_bytes);
  AppendWith(out, size, [&](char* p) {
    char* w = p;
    for (std::size_t j = 0; j < zeros; ++j) *w++ = '\0';
    if (used > 0) {
      for (std::size_t b = top_bytes; b-- > 0;) *w++ = static_cast<char>(limb[used - 1] >> (8 * b));
      for (std::size_t j = used - 1; j-- > 0;) {
        const std::uint32_t v = limb[j];
        *w++ = static_cast<char>(v >> 24);
        *w++ = static_cast<char>(v >> 16);
        *w++ = static_cast<char>(v >> 8);
        *w++ = static_cast<char>(v);
      }
    }
    return size;
  });
  return {};
}

template <unsigned Radix>
Result<std::string> RadixCodec<Radix>::Decode(std::string_view text) const {
  std::string out;
  if (auto r = DecodeAppend(text, out); !r) return Fail(r.error());
  return out;
}

// The member bodies are visible only here, so another radix needs its own instantiation in this
// place.
template class RadixCodec<36>;
template class RadixCodec<58>;

}  // namespace varnolt::multiformats
