// export, import and copy: pins moved between a service and a file of JSON
// lines, or between two services, through the bulk engine. Both ends skip
// what the target already holds (the same CID under the same name with the
// same meta, in any status), so a run that was cut short is finished by
// running it again; a pin whose CID the target holds under another name
// or meta is reported and left alone unless asked for, so that a target
// that drops names does not get the same pins on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/config.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/client.hpp"

namespace varnolt::cli {

// What a service holds, known by CID first: every pin's CID, name and meta
// kept exactly (no digests, so no two pins are ever taken for one), each
// key after its 4-byte length in blocks of 1 MiB. What the service held
// when the run began is found through an array of offsets in the keys'
// order, 8 bytes a pin (16 while the listing is read); the pins added
// during the run through a hash table of offsets, 11 to 21 bytes a pin.
// For a 36-byte CID, a 20-byte name and no meta that is about 70 bytes a
// pin listed, 70 MB for a million.
class HeldPins {
 public:
  // The key of a pin: the CID's bytes, the name, the origins where they
  // are compared (sorted, absent and empty alike) and the meta (likewise),
  // each part after its length, so that the keys of one CID share their
  // start.
  static std::string Key(const cid::Cid& cid, std::string_view name,
                         const std::optional<StringMap>& meta,
                         const std::optional<StringList>* origins = nullptr);

  // What Load asks the service for, and what of each pin it keeps.
  struct Listing {
    std::vector<std::string> statuses;  // empty for every status
    std::vector<cid::Cid> cids;         // only these (at most maxCidFilter); empty for every CID
    bool meta = true;                   // false: the meta of the pins listed is not compared
    bool origins = false;               // true: their origins are (Key's `origins` then given)
  };
  // Lists the pin requests the listing asks for, once; what was held
  // before is forgotten.
  Result<void> Load(const Context& ctx, const Client& c, const Listing& what);
  // Every pin request of the service, in every status.
  Result<void> Load(const Context& ctx, const Client& c) { return Load(ctx, c, Listing()); }

  // What the service holds of the pin of a key: nothing of its CID, the
  // pin itself (the same CID, name and meta, listed or added), or its CID
  // listed with another name or meta, `why` saying how ("the service keeps
  // no name"). Only a CID listed at the start makes a pin differ, so one
  // CID under two names in the source is added twice.
  struct Found {
    enum Kind { kNone, kSame, kDiffering } kind = kNone;
    std::string why;
  };
  Found Find(std::string_view key) const;
  // A pin added during the run; Find gives kSame for it from then on.
  void Add(std::string_view key);
  std::size_t Size() const noexcept { return listed_.size() + added_count_; }
  // What the last Load's listing noticed of the service bending its rules:
  // where it may have missed pins, what it misses may be added again.
  const ListingReport& Report() const noexcept { return report_; }
  // Whether the last Load's listing can be taken for all the service
  // holds: not where it may have missed pins (of one time beyond the
  // service's pages, which no request lists).
  bool Whole() const noexcept { return !report_.mayMiss; }

 private:
  std::uint64_t append(std::string_view key);
  std::string_view at(std::uint64_t offset) const;
  bool added(std::string_view key) const;
  void grow();

  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  // An offset is a block's index over the place in it.
  std::vector<std::string> blocks_;
  std::vector<std::uint64_t> listed_;  // offsets in key order
  // Offsets plus one (zero for a free slot) under the top byte of the
  // key's hash; linear probing.
  std::vector<std::uint64_t> slots_;
  std::size_t added_count_ = 0;
  bool origins_ = false;  // whether the keys hold the origins
  ListingReport report_;
};

struct ExportFlags {
  LsFlags ls;
  std::string out;  // "" or "-" for standard output; gzip when it ends in .gz
};

struct CopyFlags {
  LsFlags ls;
  std::string to;      // the name of a configured service
  std::string to_url;  // or its URL and key file
  std::string to_key_file;
  bool dry_run = false;
  bool add_differing = false;
};

int RunExport(const Global& g, const ExportFlags& f);
// `add_differing`: add a pin whose CID the target holds under another name
// or meta all the same.
int RunImport(const Global& g, const std::string& file, int concurrency, bool add_differing);
int RunCopy(const Global& g, const CopyFlags& f, int concurrency);

}  // namespace varnolt::cli
