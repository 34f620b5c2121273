// The listing's read-ahead and cursor guess (internal/read_ahead.hpp).
#include "varnolt/internal/read_ahead.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "varnolt/base/internal/json_grammar.hpp"

namespace varnolt {

// The largest power of ten, in nanoseconds, that divides the time's fraction: .123 s is 123000000
// and gives 1000000, a millisecond. A whole second returns early, since zero is divisible by every
// grain and the loop would not stop at a right one.
std::int64_t TimeGrain(const Time& t) {
  std::int64_t n = t.Nanosecond();
  if (n == 0) return 1'000'000'000;
  std::int64_t grain = 1;
  while (n % (grain * 10) == 0) grain *= 10;
  return grain;
}

// Keeps the grain while the time falls on it and refines it otherwise: a grain of one second with
// .123 becomes a millisecond, while a grain of 1 stays 1.
std::int64_t GrainWith(std::int64_t grain, const Time& t) {
  return t.Nanosecond() % grain != 0 ? TimeGrain(t) : grain;
}

namespace {

// TimeGrain of an RFC 3339 time, from its text: the fraction's digits
// (nanoseconds at most) without their trailing zeros. A text that is no
// time only makes the guess finer than it need be.
std::int64_t textGrain(std::string_view t) {
  constexpr std::size_t kFraction = 19;  // "2006-01-02T15:04:05" then "."
  if (t.size() <= kFraction || t[kFraction] != '.') return 1'000'000'000;
  std::size_t digits = 0, significant = 0;
  for (std::size_t i = kFraction + 1; i < t.size() && digits < 9; ++i) {
    if (t[i] < '0' || t[i] > '9') break;
    ++digits;
    // Counts up to the last digit that is not zero: ".120" has two significant digits, so the
    // grain is 10000000.
    if (t[i] != '0') significant = digits;
  }
  std::int64_t grain = 1'000'000'000;
  for (std::size_t i = 0; i < significant; ++i) grain /= 10;
  return grain;
}

// The walk of a page for its count and the creation time of its last
// result, as text.
struct PageWalk {
  // Containers open around the current token: 1 inside the page object, 2 inside the results
  // array, 3 inside one result.
  int depth = 0;
  bool results = false;  // within the page's results
  // What the key just read names.
  enum class Named { kOther, kCount, kResults, kCreated } named = Named::kOther;
  std::optional<std::int64_t> count;
  std::optional<std::string_view> created;  // of the last result, if plain text
  std::int64_t grain = 1'000'000'000;       // the finest of every result's time

  // Runs before the depth grows, so it tests the parent's depth. Each new result clears the time,
  // so a last result without one leaves none rather than its predecessor's.
  void Open(bool object, char) {
    if (!object && depth == 1 && named == Named::kResults) results = true;
    if (object && depth == 2 && results) created.reset();
    named = Named::kOther;
    ++depth;
  }
  void Close(bool, bool) {
    if (--depth == 1) results = false;
  }
  // The depth tells the page's own keys from nested ones: a "created" in a result's "pin" and
  // "meta" is at depth 5 and is passed over.
  void Key(const char* b, const char* e, bool, char) {
    const std::string_view key(b, static_cast<std::size_t>(e - b));
    named = Named::kOther;
    if (depth == 1 && key == "count") named = Named::kCount;
    if (depth == 1 && key == "results") named = Named::kResults;
    if (depth == 3 && results && key == "created") named = Named::kCreated;
  }
  void String(const char* b, const char* e, bool plain, char) {
    if (named == Named::kCreated && plain) {
      created.emplace(b, static_cast<std::size_t>(e - b));
      grain = std::min(grain, textGrain(*created));
    }
    named = Named::kOther;
  }
  void Number(const char* b, const char* e, bool integer, char) {
    std::int64_t n = 0;
    // A count that overflows 64 bits or is no integer stays unset, which later means no guess.
    if (named == Named::kCount && integer && std::from_chars(b, e, n).ec == std::errc()) count = n;
    named = Named::kOther;
  }
  void Literal(const char*, const char*, char) { named = Named::kOther; }
};

}  // namespace

// A body that does not parse gives an empty end, even if a count was read before the fault.
PageEnd ReadPageEnd(std::string_view body) {
  PageWalk page;
  std::vector<char> open;
  if (!json::internal::Walk(body, page, open)) return {};
  PageEnd end{page.count, std::nullopt, page.grain};
  if (page.created) {
    if (auto t = Time::ParseRFC3339(*page.created)) end.lastCreated = *t;
  }
  return end;
}

std::optional<Time> LikelyCursor(const PageEnd& end, std::int32_t limit, std::int64_t grain,
                                 const std::optional<Time>& callerBefore) {
  // A count of no more than the limit means this page was the last: count 2 with limit 2 gives no
  // cursor.
  if (!end.count || *end.count <= limit || !end.lastCreated) return std::nullopt;
  const Time& last = *end.lastCreated;
  // The finer of two grains is the step. With .12 last and .123456789 earlier in the page, the
  // first is 10 ms and the second 1 ns, so the cursor ends in .120000001.
  Time next = last + std::chrono::nanoseconds(std::min(GrainWith(grain, last), end.grain));
  if (callerBefore && *callerBefore < next) next = *callerBefore;
  return next;
}

// Drop comes first, so that the thread is done with its call and back at Receive; closing the
// channel then ends its loop and the join returns.
ReadAhead::~ReadAhead() {
  Drop();
  if (!thread_.joinable()) return;
  requests_->Close();
  thread_.join();
}

// Dropping the former request keeps at most one out, so a reply in the channel belongs to the
// pending key. The thread starts with the first request and serves the later ones.
void ReadAhead::Send(PageKey key, openapi::HttpRequest req, CancelFunc cancel) {
  Drop();
  if (!thread_.joinable()) {
    requests_ = std::make_shared<Channel<openapi::HttpRequest>>(1);
    replies_ = std::make_shared<Channel<Reply>>(1);
    // Captures copies and not this, so the object can be moved while the thread runs.
    thread_ = std::thread([call = call_, requests = requests_, replies = replies_] {
      while (auto r = requests->Receive()) {
        Reply reply{call(*r), {}};
        const auto& res = reply.result;
        if (res.response && !res.error && res.response->StatusCode < 300) {
          reply.end = ReadPageEnd(res.response->Body);
        }
        replies->Send(std::move(reply));
      }
    });
  }
  pending_.emplace(pending{std::move(key), std::move(cancel)});
  requests_->Send(std::move(req));
}

// Blocks until the reply is there when the key matches; another key cancels the request and waits
// for it to end.
std::optional<ReadAhead::Reply> ReadAhead::Take(const PageKey& key) {
  if (!pending_ || pending_->key != key) {
    Drop();
    return std::nullopt;
  }
  pending_.reset();
  return *replies_->Receive();
}

// The reply of a cancelled request must still be received, or the next Take would get it as its
// own. This waits for the call to return, so the call has to heed its context.
void ReadAhead::Drop() {
  if (!pending_) return;
  pending_->cancel();
  (void)replies_->Receive();
  pending_.reset();
}

}  // namespace varnolt
