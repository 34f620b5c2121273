// The in-memory pin store of varnolt-sim: pin requests kept in creation order,
// with their lifecycle worked out from the creation time when they are read.
//
// Records sit in one vector ordered by (creation time, sequence number), so a
// listing finds its time window by binary search and walks it newest first;
// per-block live counters make the total of a window cheap when only the
// status and time filters apply. Removed records stay as tombstones until a
// compaction. All members are safe to call from many threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnolt::sim {

// 128 random bits; written as 32 lower-case hexadecimal digits.
struct RequestId {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const RequestId&, const RequestId&) = default;
};
std::string FormatRequestId(const RequestId& id);
std::optional<RequestId> ParseRequestId(std::string_view text);
// A fresh id from the kernel's random source.
RequestId NewRequestId();

enum class PinState : std::uint8_t { kQueued = 1, kPinning = 2, kPinned = 4, kFailed = 8 };
std::string_view StateText(PinState s);
std::optional<PinState> ParseState(std::string_view text);

// What the client asked to pin, as given (validated by the caller).
struct PinData {
  std::string cid;      // as sent
  std::string cid_key;  // binary form, compared by the cid filter
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> origins;
  // Sorted by key, keys unique.
  std::optional<std::vector<std::pair<std::string, std::string>>> meta;
  bool fails = false;  // ends "failed" instead of "pinned"
};

// A pin request as read at one moment.
struct PinView {
  RequestId id;
  std::int64_t created_ns = 0;  // Unix time as reported (after the precision cut)
  PinState state = PinState::kQueued;
  std::shared_ptr<const PinData> data;
};

enum class MatchMode { kExact, kIexact, kPartial, kIpartial };

struct Query {
  std::vector<std::string> cid_keys = {};  // any of them; empty: no filter
  std::optional<std::string> name = {};
  MatchMode match = MatchMode::kExact;
  unsigned status_mask = static_cast<unsigned>(PinState::kPinned);
  std::optional<std::int64_t> before_ns = {};  // created strictly before
  std::optional<std::int64_t> after_ns = {};   // created strictly after
  std::size_t limit = 10;
  std::vector<std::pair<std::string, std::string>> meta = {};  // every pair must be held
};

struct QueryResult {
  std::size_t count = 0;         // every match, not only this page
  std::vector<PinView> results;  // newest first, at most limit
};

struct StoreOptions {
  std::int64_t queued_ns = 200'000'000;   // time spent "queued"
  std::int64_t pinning_ns = 200'000'000;  // then time spent "pinning"
  std::int64_t precision_ns = 1;          // creation times are cut to a multiple
  std::size_t quota = 0;                  // live pins allowed; 0: no limit
};

enum class StoreError { kQuotaReached, kNotFound };

class Store {
 public:
  explicit Store(StoreOptions options = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // `now_ns` is the caller's clock; creation times never go backwards even
  // when it does.
  std::expected<PinView, StoreError> Add(PinData pin, std::int64_t now_ns);
  // Removes `old` and adds `pin` under a new id, as one step.
  std::expected<PinView, StoreError> Replace(const RequestId& old, PinData pin,
                                             std::int64_t now_ns);
  std::optional<PinView> Get(const RequestId& id, std::int64_t now_ns) const;
  bool Remove(const RequestId& id);
  QueryResult Find(const Query& q, std::int64_t now_ns) const;
  std::size_t Size() const;

 private:
  struct Record {
    std::int64_t exact_ns;    // drives the lifecycle
    std::int64_t created_ns;  // reported and filtered on
    std::uint64_t seq;
    RequestId id;
    bool live;
    std::shared_ptr<const PinData> data;
  };
  struct Block {
    std::uint32_t live = 0;
    std::uint32_t live_failing = 0;
  };
  struct IdHash {
    std::size_t operator()(const RequestId& id) const noexcept;
  };
  enum class Final { kAny, kFailing, kSucceeding };

  // 0 queued, 1 pinning, 2 done (pinned or failed).
  int StageOf(std::int64_t exact_ns, std::int64_t now_ns) const;
  PinView ViewOf(const Record& r, std::int64_t now_ns) const;
  std::expected<PinView, StoreError> AddLocked(PinData pin, std::int64_t now_ns);
  bool RemoveLocked(const RequestId& id);
  std::size_t SlotOf(std::uint64_t seq) const;
  std::size_t CountLive(std::size_t from, std::size_t to, Final which) const;
  void CompactIfSparse();

  static constexpr std::size_t kBlock = 1024;

  const StoreOptions options_;
  mutable std::shared_mutex mu_;
  std::vector<Record> records_;  // ordered by seq, and so by both times
  std::vector<Block> blocks_;    // counters of records_[i * kBlock, (i + 1) * kBlock)
  std::unordered_map<RequestId, std::uint64_t, IdHash> by_id_;  // live ids -> seq
  std::uint64_t next_seq_ = 0;
  std::int64_t last_exact_ns_ = INT64_MIN;
};

// Case folding for the iexact and ipartial name matches (Unicode simple
// folding; ASCII without a table lookup).
std::string FoldCase(std::string_view text);

}  // namespace varnolt::sim
