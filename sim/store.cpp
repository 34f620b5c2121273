/*
 * Pin states are worked out from the caller's clock on each read, so nothing here runs in the
 * background to advance them. An add appends a record, bumps its block's counters and maps the id
 * to a sequence number; a lookup goes from id to sequence number to slot. A removal drops the id
 * at once but leaves its slot, and compaction closes the gaps later. The private helpers that
 * touch records take no lock, so the public methods must hold the mutex around them: shared to
 * read, exclusive to change.
 */
#include "sim/store.hpp"

#include <sys/random.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/stop.hpp"

namespace varnolt::sim {

namespace {

// Kernel randomness in batches: one system call per 256 ids per thread.
void FillRandom(std::uint8_t* out, std::size_t n) {
  // The unused bytes are the last `left` bytes of the pool, and starting at 0 forces a fill on
  // first use. Both are per thread, so no lock is needed.
  thread_local std::array<std::uint8_t, 4096> pool;
  thread_local std::size_t left = 0;
  while (n > 0) {
    if (left == 0) {
      std::size_t got = 0;
      // getrandom may return fewer bytes than asked for or be interrupted by a signal, so it is
      // repeated until the pool is full.
      while (got < pool.size()) {
        ssize_t r = getrandom(pool.data() + got, pool.size() - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          Stop("varnolt-sim: no random source for request ids");
        }
        got += static_cast<std::size_t>(r);
      }
      left = pool.size();
    }
    // A request may straddle a refill: with 10 bytes left and 16 wanted, this round copies 10 and
    // the next copies 6 from a new pool.
    std::size_t take = std::min(n, left);
    std::uint8_t* src = pool.data() + (pool.size() - left);
    std::memcpy(out, src, take);
    // Used randomness must not linger where a later dump could show it.
    std::memset(src, 0, take);
    out += take;
    n -= take;
    left -= take;
  }
}

// The wanted pairs may come in any order, since each is searched for on its own. Two wanted pairs
// with one key and different values match nothing, because a pin's keys are unique.
bool HasAllMeta(const PinData& d, const std::vector<std::pair<std::string, std::string>>& want) {
  if (want.empty()) return true;
  if (!d.meta) return false;
  const auto& have = *d.meta;  // sorted by key
  for (const auto& [k, v] : want) {
    auto it = std::lower_bound(have.begin(), have.end(), k,
                               [](const auto& e, const std::string& key) { return e.first < key; });
    if (it == have.end() || it->first != k || it->second != v) return false;
  }
  return true;
}

}  // namespace

std::string FormatRequestId(const RequestId& id) {
  return ascii::HexEncode(
      std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

std::optional<RequestId> ParseRequestId(std::string_view text) {
  RequestId id;
  // The exact length is checked first, which keeps the index 2 * i + 1 below within the text.
  if (text.size() != 2 * id.bytes.size()) return std::nullopt;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    int hi = ascii::HexValue(text[2 * i]);
    int lo = ascii::HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits "4f" give hi 4 and lo 15, so the byte is 4 * 16 + 15 = 79.
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

RequestId NewRequestId() {
  RequestId id;
  FillRandom(id.bytes.data(), id.bytes.size());
  return id;
}

std::string_view StateText(PinState s) {
  switch (s) {
    case PinState::kQueued:
      return "queued";
    case PinState::kPinning:
      return "pinning";
    case PinState::kPinned:
      return "pinned";
    case PinState::kFailed:
      return "failed";
  }
  return "";
}

// Going through StateText keeps one spelling for both directions. Empty text gives nullopt, as
// none of the four states has an empty name.
std::optional<PinState> ParseState(std::string_view text) {
  for (PinState s : {PinState::kQueued, PinState::kPinning, PinState::kPinned, PinState::kFailed}) {
    if (StateText(s) == text) return s;
  }
  return std::nullopt;
}

std::string FoldCase(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) return ascii::ToLower(text);
  utf8proc_uint8_t* folded = nullptr;
  // On success utf8proc allocates the result with malloc, hence the free after copying; on error
  // there is no buffer to free.
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  if (n < 0) return std::string(text);  // not UTF-8: compare the bytes as they are
  std::string out(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
  std::free(folded);
  return out;
}

std::size_t Store::IdHash::operator()(const RequestId& id) const noexcept {
  // The bytes are random already.
  std::size_t h;
  // memcpy avoids an unaligned read. Only the leading bytes feed the hash, while equality still
  // compares all 16.
  std::memcpy(&h, id.bytes.data(), sizeof h);
  return h;
}

Store::Store(StoreOptions options) : options_(options) {
  // AddLocked takes remainders by this value, and a remainder by zero is undefined.
  if (options_.precision_ns < 1) Stop("varnolt-sim: time precision must be positive");
}

// An age equal to a limit belongs to the next stage: with the default times, 199,999,999 ns is
// stage 0, 200,000,000 is 1 and 400,000,000 is 2. A record stamped ahead of `now_ns` has a
// negative age and counts as queued.
int Store::StageOf(std::int64_t exact_ns, std::int64_t now_ns) const {
  std::int64_t age = now_ns - exact_ns;
  if (age < options_.queued_ns) return 0;
  if (age < options_.queued_ns + options_.pinning_ns) return 1;
  return 2;
}

PinView Store::ViewOf(const Record& r, std::int64_t now_ns) const {
  static constexpr PinState kStages[] = {PinState::kQueued, PinState::kPinning, PinState::kPinned};
  // The view shares the data instead of copying it, so it stays valid after the lock is released
  // and the pin is removed. The record must be live, as a removed one has no data.
  PinView v{r.id, r.created_ns, kStages[StageOf(r.exact_ns, now_ns)], r.data};
  if (v.state == PinState::kPinned && r.data->fails) v.state = PinState::kFailed;
  return v;
}

std::expected<PinView, StoreError> Store::Add(PinData pin, std::int64_t now_ns) {
  std::unique_lock lock(mu_);
  return AddLocked(std::move(pin), now_ns);
}

std::expected<PinView, StoreError> Store::AddLocked(PinData pin, std::int64_t now_ns) {
  // Only live ids are counted, so tombstones use up no quota.
  if (options_.quota != 0 && by_id_.size() >= options_.quota) {
    return std::unexpected(StoreError::kQuotaReached);
  }
  // Strictly increasing: clients page with `before` set to the oldest time
  // of the last page, which would skip a pin sharing that nanosecond. (A
  // coarse --time-precision makes such ties on purpose.)
  std::int64_t exact = last_exact_ns_ == INT64_MIN ? now_ns : std::max(now_ns, last_exact_ns_ + 1);
  // If the clock reads 1000, 1000 and then 900, the three adds get 1000, 1001 and 1002. Removals
  // never lower this value.
  last_exact_ns_ = exact;
  // With a precision of 1000, 1234 becomes 1000. For -1 the remainder is -1, which gives 0 here,
  // and the next line lowers it to -1000. The cut keeps the order of times, which the binary
  // searches in Find need.
  std::int64_t created = exact - exact % options_.precision_ns;
  if (exact % options_.precision_ns < 0) created -= options_.precision_ns;  // floor before 1970

  RequestId id = NewRequestId();
  // 128 random bits do not collide in practice; a broken random source would.
  while (by_id_.contains(id)) id = NewRequestId();

  auto data = std::make_shared<const PinData>(std::move(pin));
  std::uint64_t seq = next_seq_++;
  // The map holds the sequence number and not the slot, because compaction moves slots but leaves
  // sequence numbers alone.
  by_id_.emplace(id, seq);
  // A block is opened when the vector holds 0, 1024, 2048 and so on records, tombstones included,
  // so slot / kBlock always finds its counters.
  if (records_.size() % kBlock == 0) blocks_.emplace_back();
  Block& b = blocks_.back();
  ++b.live;
  if (data->fails) ++b.live_failing;
  // `data` is moved away here, so the counters above must read `fails` first.
  records_.push_back(Record{exact, created, seq, id, true, std::move(data)});
  return ViewOf(records_.back(), now_ns);
}

std::expected<PinView, StoreError> Store::Replace(const RequestId& old, PinData pin,
                                                  std::int64_t now_ns) {
  std::unique_lock lock(mu_);
  // Removing first frees a place, so a replacement works even when the quota is used up. An
  // unknown id returns before anything has changed.
  if (!RemoveLocked(old)) return std::unexpected(StoreError::kNotFound);
  auto added = AddLocked(std::move(pin), now_ns);
  CompactIfSparse();
  return added;
}

// `seq` must belong to a stored record; otherwise the slot of the next larger one comes back. With
// sequence numbers 0, 3 and 7 left after a compaction, 3 is in slot 1.
std::size_t Store::SlotOf(std::uint64_t seq) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), seq,
                             [](const Record& r, std::uint64_t s) { return r.seq < s; });
  return static_cast<std::size_t>(it - records_.begin());
}

std::optional<PinView> Store::Get(const RequestId& id, std::int64_t now_ns) const {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return ViewOf(records_[SlotOf(it->second)], now_ns);
}

bool Store::Remove(const RequestId& id) {
  std::unique_lock lock(mu_);
  bool removed = RemoveLocked(id);
  if (removed) CompactIfSparse();
  return removed;
}

bool Store::RemoveLocked(const RequestId& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  std::size_t slot = SlotOf(it->second);
  by_id_.erase(it);
  Record& r = records_[slot];
  r.live = false;
  Block& b = blocks_[slot / kBlock];
  --b.live;
  // `fails` has to be read before the data is released on the next line. Views already handed out
  // keep their own reference.
  if (r.data->fails) --b.live_failing;
  r.data.reset();
  return true;
}

void Store::CompactIfSparse() {
  std::size_t live = by_id_.size();
  std::size_t dead = records_.size() - live;
  // Compaction needs at least 1024 dead slots and no fewer dead than live: 1500 dead beside 2000
  // live stay, 2000 beside 2000 go. Each linear pass is thus paid for by at least as many removals
  // as it keeps records.
  if (dead < kBlock || dead < live) return;
  std::erase_if(records_, [](const Record& r) { return !r.live; });
  // Every slot may have shifted, so the counters are rebuilt from zero. The division rounds up:
  // 1025 records need 2 blocks.
  blocks_.assign((records_.size() + kBlock - 1) / kBlock, Block{});
  for (std::size_t i = 0; i < records_.size(); ++i) {
    Block& b = blocks_[i / kBlock];
    ++b.live;
    if (records_[i].data->fails) ++b.live_failing;
  }
  records_.shrink_to_fit();
}

std::size_t Store::CountLive(std::size_t from, std::size_t to, Final which) const {
  auto counts = [which](const Record& r) {
    // Liveness is tested first because a dead record's data pointer is null.
    if (!r.live) return false;
    switch (which) {
      case Final::kAny:
        return true;
      case Final::kFailing:
        return r.data->fails;
      case Final::kSucceeding:
        return !r.data->fails;
    }
    return false;
  };
  std::size_t n = 0;
  while (from < to && from % kBlock != 0) n += counts(records_[from++]);
  // Whole blocks are added from their counters and only the ragged ends are walked: for slots 1000
  // to 3100, that is 1000-1023 singly, blocks 1 and 2, then 3072-3099 singly.
  while (from + kBlock <= to) {
    const Block& b = blocks_[from / kBlock];
    n += which == Final::kAny       ? b.live
         : which == Final::kFailing ? b.live_failing
                                    : b.live - b.live_failing;
    from += kBlock;
  }
  while (from < to) n += counts(records_[from++]);
  return n;
}

QueryResult Store::Find(const Query& q, std::int64_t now_ns) const {
  QueryResult out;
  // The wanted name is folded once, before the lock is taken; stored names are folded at each
  // comparison.
  std::optional<std::string> folded_name;
  if (q.name && (q.match == MatchMode::kIexact || q.match == MatchMode::kIpartial)) {
    folded_name = FoldCase(*q.name);
  }
  std::vector<std::string_view> cid_keys(q.cid_keys.begin(), q.cid_keys.end());
  const bool plain = cid_keys.empty() && !q.name && q.meta.empty();

  auto matches_filters = [&](const PinData& d) {
    if (!cid_keys.empty() &&
        std::find(cid_keys.begin(), cid_keys.end(), d.cid_key) == cid_keys.end()) {
      return false;
    }
    if (q.name) {
      // A pin without a name fails every name filter, even one for an empty name.
      if (!d.name) return false;
      switch (q.match) {
        case MatchMode::kExact:
          if (*d.name != *q.name) return false;
          break;
        case MatchMode::kPartial:
          if (d.name->find(*q.name) == std::string::npos) return false;
          break;
        case MatchMode::kIexact:
          if (FoldCase(*d.name) != *folded_name) return false;
          break;
        case MatchMode::kIpartial:
          if (FoldCase(*d.name).find(*folded_name) == std::string::npos) return false;
          break;
      }
    }
    return HasAllMeta(d, q.meta);
  };

  std::shared_lock lock(mu_);
  const auto begin = records_.begin();
  // The predicate must hold for a leading part of the records and for none after it. Tombstones
  // keep their times, so they do not disturb the search.
  auto slot_where = [&](auto pred) {
    return static_cast<std::size_t>(std::partition_point(begin, records_.end(), pred) - begin);
  };
  // The time window [lo, hi).
  std::size_t lo =
      q.after_ns ? slot_where([&](const Record& r) { return r.created_ns <= *q.after_ns; }) : 0;
  std::size_t hi = q.before_ns
                       ? slot_where([&](const Record& r) { return r.created_ns < *q.before_ns; })
                       : records_.size();
  // Bounds that cross, such as after 500 and before 300, give an empty window.
  if (hi < lo) hi = lo;
  // The lifecycle splits the window into three runs: older records are
  // further along.
  std::size_t done_end =
      slot_where([&](const Record& r) { return StageOf(r.exact_ns, now_ns) == 2; });
  // With the default times and a clock at 1000 ms, records from 500, 700 and 900 ms are in stages
  // 2, 1 and 0, so done_end is 1 and pinning_end is 2.
  std::size_t pinning_end =
      slot_where([&](const Record& r) { return StageOf(r.exact_ns, now_ns) >= 1; });

  struct Run {
    std::size_t from, to;
    Final which;
  };
  std::vector<Run> runs;  // newest first
  auto add_run = [&](std::size_t from, std::size_t to, Final which) {
    from = std::max(from, lo);
    to = std::min(to, hi);
    if (from < to) runs.push_back(Run{from, to, which});
  };
  if (q.status_mask & static_cast<unsigned>(PinState::kQueued)) {
    add_run(pinning_end, records_.size(), Final::kAny);
  }
  if (q.status_mask & static_cast<unsigned>(PinState::kPinning)) {
    add_run(done_end, pinning_end, Final::kAny);
  }
  bool want_pinned = q.status_mask & static_cast<unsigned>(PinState::kPinned);
  bool want_failed = q.status_mask & static_cast<unsigned>(PinState::kFailed);
  // Pinned and failed pins are interleaved in the same slots, so asking for both must make one
  // run; two runs would break the newest-first order.
  if (want_pinned || want_failed) {
    add_run(0, done_end,
            want_pinned && want_failed ? Final::kAny
            : want_pinned              ? Final::kSucceeding
                                       : Final::kFailing);
  }

  // The cap keeps a huge limit from allocating memory up front.
  out.results.reserve(std::min<std::size_t>(q.limit, 1024));
  for (const Run& run : runs) {
    auto wanted = [&](const Record& r) {
      if (!r.live) return false;
      if (run.which == Final::kFailing && !r.data->fails) return false;
      if (run.which == Final::kSucceeding && r.data->fails) return false;
      return plain || matches_filters(*r.data);
    };
    std::size_t i = run.to;
    // Page first, newest first; then count the rest of the run.
    while (i > run.from && out.results.size() < q.limit) {
      const Record& r = records_[--i];
      if (wanted(r)) {
        out.results.push_back(ViewOf(r, now_ns));
        ++out.count;
      }
    }
    // Slots from run.from up to `i` are still uncounted. Once the page is full, later runs skip
    // the loop above and are only counted here, as happens to every run when the limit is 0.
    if (plain) {
      out.count += CountLive(run.from, i, run.which);
    } else {
      while (i > run.from) out.count += wanted(records_[--i]);
    }
  }
  return out;
}

std::size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return by_id_.size();
}

}  // namespace varnolt::sim
