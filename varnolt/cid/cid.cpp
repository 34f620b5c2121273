/*
 * Turns text, bytes, multihashes and JSON into Cid values and writes them back out. Text goes
 * through Parse, which cuts out a path piece, to Decode, which undoes the base58 or multibase
 * encoding; the bytes are then checked, and only after that does CidAccess::Make wrap them. A Cid
 * keeps nothing but its binary string, so Version, Type, Hash and String work out their answers
 * from those bytes on each call. They have no way to report an error and lean on the checks made
 * at construction, so a new way in must validate before it calls Make.
 */
#include "varnolt/cid/cid.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "varnolt/base/internal/json_reader.hpp"
#include "varnolt/cid/internal/varint.hpp"
#include "varnolt/multiformats/internal/base_n.hpp"
#include "varnolt/multiformats/multihash.hpp"
#include "varnolt/multiformats/varint.hpp"

namespace varnolt::cid {

namespace mf = varnolt::multiformats;
namespace multihash = varnolt::multiformats::multihash;

// The one door to Cid's private constructor, for bytes already validated.
struct CidAccess {
  static Cid Make(std::string bytes) { return Cid(std::move(bytes)); }
};

namespace {

// Two header bytes, 0x12 (sha2-256) and 0x20 (a length of 32), then the digest: 2 + 32 = 34.
constexpr std::size_t kV0Size = 34;
constexpr std::string_view kPathMarker = "/kavo/";

// A version-1 form starts with 0x01, so the two cannot be confused. The size is tested first, so
// an empty string gives false before s[0] is read.
bool IsV0(std::string_view s) noexcept {
  return s.size() == kV0Size && s[0] == '\x12' && s[1] == '\x20';
}

// Validates one binary identifier at the front of `data` and returns its
// length; shared by CidFromBytes and both forms of Cast.
Result<std::size_t> Measure(std::string_view data) {
  // Version 0 carries no version number and is told by its multihash header. The two header bytes
  // alone do not count: they fall through to the varint path and are refused as version 18.
  if (data.size() > 2 && data[0] == '\x12' && data[1] == '\x20') {
    if (data.size() < kV0Size) return Fail(Error("not enough bytes for cid v0"));
    if (auto mh = multihash::Check(data.substr(0, kV0Size)); !mh) return Fail(mh.error());
    return kV0Size;
  }
  auto version = mf::ReadUvarint(data);
  if (!version) return Fail(version.error());
  if (version->value != 1) {
    return Fail(Errorf("expected 1 as the cid version number, got: %d", version->value));
  }
  auto codec = mf::ReadUvarint(data.substr(version->size));
  if (!codec) return Fail(codec.error());
  // The multihash starts after both varints. For 01 70 12 20 and a 32-byte digest, head is 2 and
  // the multihash takes 34, so the result is 36.
  const std::size_t head = version->size + codec->size;
  auto mh = multihash::Read(data.substr(head));
  if (!mh) return Fail(mh.error());
  return head + mh->size;
}

// For callers that need the identifier to fill the buffer: 37 bytes with a 36-byte identifier in
// front fail here, while CidFromBytes takes them and reports 36.
Result<std::size_t> MeasureWhole(std::string_view data) {
  auto n = Measure(data);
  if (n && *n != data.size()) {
    return Fail(Error("trailing bytes in data buffer passed to cid Cast"));
  }
  return n;
}

// Cast of bytes the caller gives up, so that text decoding allocates once.
Result<Cid> CastOwned(std::string bytes) {
  // Measured before the move, since the measuring reads `bytes` through a view.
  if (auto n = MeasureWhole(bytes); !n) return Fail(n.error());
  return CidAccess::Make(std::move(bytes));
}

std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string Demangled(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so it is released with std::free. When demangling
  // fails, the raw type name is shown instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace

const std::map<std::string, std::uint64_t>& Codecs() {
  // "v0" and "protobuf" share one number, so the table cannot be inverted entry for entry;
  // CodecToStr has to choose between them.
  static const std::map<std::string, std::uint64_t> table = {
      {"v0", DagProtobuf},
      {"raw", Raw},
      {"protobuf", DagProtobuf},
      {"cbor", DagCBOR},
      {"p2p-key", P2pKey},
      {"git-raw", GitRaw},
      {"dag-jose", DagJOSE},
      {"eth-block", EthBlock},
      {"eth-block-list", EthBlockList},
      {"eth-tx-trie", EthTxTrie},
      {"eth-tx", EthTx},
      {"eth-tx-receipt-trie", EthTxReceiptTrie},
      {"eth-tx-receipt", EthTxReceipt},
      {"eth-state-trie", EthStateTrie},
      {"eth-account-snapshot", EthAccountSnapshot},
      {"eth-storage-trie", EthStorageTrie},
      {"bitcoin-block", BitcoinBlock},
      {"bitcoin-tx", BitcoinTx},
      {"zcash-block", ZcashBlock},
      {"zcash-tx", ZcashTx},
      {"decred-block", DecredBlock},
      {"decred-tx", DecredTx},
      {"dash-block", DashBlock},
      {"dash-tx", DashTx},
      {"fil-commitment-unsealed", FilCommitmentUnsealed},
      {"fil-commitment-sealed", FilCommitmentSealed},
  };
  return table;
}

const std::map<std::uint64_t, std::string>& CodecToStr() {
  static const std::map<std::uint64_t, std::string> table = [] {
    std::map<std::uint64_t, std::string> t;
    for (const auto& [name, code] : Codecs()) {
      // 112 reads "protobuf", never "v0"; P2pKey has no name this way.
      if (name == "v0" || code == P2pKey) continue;
      t.emplace(code, name);
    }
    return t;
  }();
  return table;
}

const Error& ErrCidTooShort() {
  static const Error e("cid too short");
  return e;
}

// --- constructors ----------------------------------------------------------

Result<Cid> tryNewCidV0(std::string_view multihash) {
  auto mh = multihash::Decode(multihash);
  if (!mh) return Fail(mh.error());
  // Version 0 is later recognised by its 0x12 0x20 header alone, so no other hash can be let in. A
  // multihash of code 19 with 64 bytes fails as "invalid hash for cidv0 19-64".
  if (mh->code != multihash::kSha2_256 || mh->digest.size() != 32) {
    return Fail(Errorf("invalid hash for cidv0 %d-%d", mh->code, mh->digest.size()));
  }
  return CidAccess::Make(std::string(multihash));
}

Result<CidWithSize> CidFromBytes(std::string_view data) {
  auto n = Measure(data);
  if (!n) return Fail(n.error());
  // Copies just the measured bytes, so the Cid holds nothing of what follows them and does not
  // depend on `data` staying alive.
  return CidWithSize{*n, CidAccess::Make(std::string(data.substr(0, *n)))};
}

Result<Cid> Cast(std::string_view data) {
  auto n = MeasureWhole(data);
  if (!n) return Fail(n.error());
  return CidAccess::Make(std::string(data));
}

Result<Cid> Cast(std::span<const std::uint8_t> data) { return Cast(AsText(data)); }

Result<Cid> Decode(std::string_view text) {
  if (text.size() < 2) return Fail(ErrCidTooShort());
  // Version-0 text has no multibase prefix, so its length and first letters stand in for one. "Qm"
  // text of any other length goes on to multibase, which refuses "Q" as an encoding.
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto mh = multihash::FromB58String(text);
    if (!mh) return Fail(mh.error());
    // Already checked as a multihash; only the version-0 shape is left.
    if (!IsV0(*mh)) return tryNewCidV0(*mh);
    return CidAccess::Make(std::move(*mh));
  }
  std::string bytes;
  // The decoded bytes may be of either version: version-0 bytes written in base32 are taken here,
  // and String then prints them as "Qm...".
  if (auto r = mf::multibase::DecodeAppend(text, bytes); !r) return Fail(r.error());
  return CastOwned(std::move(bytes));
}

Result<Cid> Parse(std::string_view text) {
  // Text before the first marker is dropped and a second marker ends the piece:
  // "junk/kavo/X/kavo/a/b" gives X. Without a second marker, find returns npos and substr keeps
  // the whole rest, so a tail such as "/file" stays in and makes Decode fail.
  if (const auto at = text.find(kPathMarker); at != std::string_view::npos) {
    std::string_view piece = text.substr(at + kPathMarker.size());
    piece = piece.substr(0, piece.find(kPathMarker));
    return Decode(piece);
  }
  return Decode(text);
}

bool IsCanonical(std::string_view text) {
  // String() writes version 0 in base58btc, which has one text for each
  // value, and version 1 as "b" and lower-case base32, which the decoder
  // also takes in upper case and refuses with stray bits or padding. No
  // such text holds the path marker.
  if (text.size() == 46 && text.starts_with("Qm")) return Decode(text).has_value();
  if (text.empty() || text[0] != 'b') return false;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || c == '/') return false;
  }
  // Decoded into a buffer kept by the thread (for texts of a usual size,
  // so that a huge one leaves nothing behind): no identifier is made.
  thread_local std::string kept;
  std::string other;
  std::string& bytes = text.size() <= 256 ? kept : other;
  // DecodeAppend adds to what the string holds, so the bytes of the thread's previous call have to
  // go first.
  bytes.clear();
  if (!mf::multibase::DecodeAppend(text, bytes)) return false;
  // Version-0 bytes in base32 are a valid identifier, but String prints them as "Qm...", so such a
  // text does not come back unchanged.
  return MeasureWhole(bytes) && !IsV0(bytes);
}

Result<Cid> Parse(std::span<const std::uint8_t> bytes) { return Cast(bytes); }

Result<Cid> Parse(const Multihash& mh) { return tryNewCidV0(mh.bytes); }

Result<Cid> Parse(std::nullptr_t) { return Fail(cid_detail::CantParse("<nil>")); }

// any_cast matches the exact stored type and converts nothing, so each accepted kind needs its own
// line. A string literal is stored as const char*; a null one ends in the "<nil>" error.
Result<Cid> Parse(const std::any& v) {
  if (!v.has_value()) return Parse(nullptr);
  if (auto* p = std::any_cast<std::string>(&v)) return Parse(std::string_view(*p));
  if (auto* p = std::any_cast<std::string_view>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<const char*>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<char*>(&v)) return Parse(static_cast<const char*>(*p));
  if (auto* p = std::any_cast<ByteList>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<std::span<const std::uint8_t>>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<Multihash>(&v)) return Parse(*p);
  // Handed back without a check, so Undef passes through as a success.
  if (auto* p = std::any_cast<Cid>(&v)) return *p;
  if (std::any_cast<std::nullptr_t>(&v)) return Parse(nullptr);
  // Kinds with a text form of their own print it; others print their type.
  if (auto* p = std::any_cast<bool>(&v)) return Parse(*p);
  // The plain value kinds pick the header's template, which prints them with %+v: 42 gives "can't
  // parse 42 as Cid".
  if (auto* p = std::any_cast<int>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<unsigned>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<long>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<unsigned long>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<long long>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<unsigned long long>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<double>(&v)) return Parse(*p);
  if (auto* p = std::any_cast<Error>(&v)) return Parse(*p);
  return Fail(cid_detail::CantParse(Demangled(v.type())));
}

Error cid_detail::CantParse(std::string_view shown) {
  return Errorf("can't parse %s as Cid", shown);
}

// --- operations ------------------------------------------------------------

std::uint64_t Cid::Version() const noexcept { return IsV0(str) ? 0 : 1; }

// uvarint reads the full 64 bits, where ReadUvarint stops at 63. An undefined Cid has no bytes, so
// both reads fail and the answer is 0.
std::uint64_t Cid::Type() const noexcept {
  if (IsV0(str)) return DagProtobuf;
  const std::string_view s = str;
  auto version = uvarint(s);
  auto codec = uvarint(s.substr(version ? version->size : 0));
  return codec ? codec->value : 0;
}

std::string Cid::Hash() const {
  if (IsV0(str)) return str;
  std::string_view s = str;
  // Skips the version and the codec; what is left is the multihash. A read that fails removes
  // nothing, so an undefined Cid gives an empty string.
  for (int i = 0; i < 2; ++i) {
    if (auto v = mf::ReadUvarint(s)) s.remove_prefix(v->size);
  }
  return std::string(s);
}

std::string Cid::Bytes() const { return str; }

std::string Cid::String() const {
  std::string out;
  if (IsV0(str)) {
    mf::kBase58Btc.Append(out, str);
  } else {
    // For 36 bytes, 288 bits make 58 base32 characters, and the "b" brings the text to 59. An
    // undefined Cid prints "b" alone, which Decode refuses as too short.
    out.reserve(1 + mf::kBase32.EncodedSize(str.size()));
    out.push_back('b');
    mf::kBase32.Append(out, str);
  }
  return out;
}

std::string Cid::Encode(const mf::multibase::Encoder& base) const {
  // Version-0 text has no place for a multibase prefix, so `base` has no effect on it.
  if (IsV0(str)) return String();
  return base.Encode(str);
}

Result<std::string> Cid::MarshalBinary() const { return Bytes(); }

Result<std::string> Cid::MarshalText() const { return String(); }

Result<std::string> Cid::MarshalJSON() const {
  if (!Defined()) return std::string("null");
  std::string out = "{\"/\":\"";
  // Needs no JSON escaping: base58 and base32 texts hold only letters and digits.
  out += String();
  out += "\"}";
  return out;
}

Result<void> Cid::UnmarshalBinary(std::string_view data) {
  // Built apart and assigned only on success, which is what keeps the old value after a failure.
  auto c = Cast(data);
  if (!c) return Fail(c.error());
  *this = std::move(*c);
  return {};
}

Result<void> Cid::UnmarshalText(std::string_view text) {
  auto c = cid::Decode(text);
  if (!c) return Fail(c.error());
  *this = std::move(*c);
  return {};
}

namespace {

// The "/" text of a JSON object (empty when absent), std::nullopt for JSON
// null, or the reader's error.
Result<std::optional<std::string>> ReadCidJson(std::string_view json) {
  // One parser per thread, reused between calls. The "/" text is copied into a string of its own,
  // so the result does not depend on the parser's next use.
  thread_local json::Document parser;
  auto doc = parser.Parse(json);
  if (!doc) return Fail(Errorf("invalid cid json: %s", doc.error().Text()));
  if (parser.Replaced()) return Fail(Error("invalid cid json: the text is not valid UTF-8"));
  if (doc->IsNull()) return std::optional<std::string>();
  if (doc->type() != json::Type::kObject) {
    return Fail(Errorf("json: cannot unmarshal %s into a cid object", json::KindName(doc->type())));
  }
  std::string target;
  // Other keys are skipped whatever they hold. If "/" is met again, a later string replaces the
  // earlier one, and a value of a wrong kind fails the whole read.
  for (const auto [key, value] : doc->AsObject()) {
    if (key != "/") continue;
    // JSON null leaves the field as it was, like an absent key.
    if (value.IsNull()) continue;
    if (value.type() != json::Type::kString) {
      return Fail(Errorf("json: cannot unmarshal %s into the cid's \"/\" field",
                         json::KindName(value.type())));
    }
    target.assign(value.String());
  }
  return std::optional<std::string>(std::move(target));
}

}  // namespace

Result<void> Cid::UnmarshalJSON(std::string_view json) {
  // Stops "" and "{" before the parser runs; longer broken text gets the parser's own error.
  if (json.size() < 2) return Fail(Error("invalid cid json blob"));
  auto target = ReadCidJson(json);
  if (!target) return Fail(target.error());
  if (!target->has_value()) {
    *this = Undef;
    return {};
  }
  // An absent, null or empty "/" arrives here as "", and gets this error rather than Decode's "cid
  // too short".
  if ((*target)->empty()) return Fail(Error("cid was incorrectly formatted"));
  return UnmarshalText(**target);
}

}  // namespace varnolt::cid
