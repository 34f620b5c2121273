// The listing: its page request, the pager that walks the pages and hands
// on each pin request once, and the ways a caller takes the pins (streamed
// one by one or a page at a time, collected, as a range); Count asks for
// the count alone.
#include "varnolt/listing.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "varnolt/base/channel.hpp"
#include "varnolt/client.hpp"
#include "varnolt/internal/client.hpp"
#include "varnolt/internal/model.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"

namespace varnolt {

namespace {

// The list request for one page.
openapi::apiPinsGetRequest pageRequest(const openapi::APIClient& client, const Context& ctx,
                                       const lsSettings& settings) {
  auto req = client.PinsApi->PinsGet(ctx);
  if (!settings.cids.empty()) req = std::move(req).Cid(settings.cids);
  if (!settings.status.empty()) {
    std::vector<openapi::Status> status;
    status.reserve(settings.status.size());
    for (const auto& s : settings.status) status.emplace_back(s.Text());
    req = std::move(req).Status(std::move(status));
  }
  req = std::move(req).Limit(settings.limit.value_or(defaultLimit));
  if (!settings.name.empty()) req = std::move(req).Name(settings.name);
  if (settings.before) req = std::move(req).Before(*settings.before);
  if (settings.after) req = std::move(req).After(*settings.after);
  if (settings.meta) req = std::move(req).Meta(*settings.meta);
  if (!settings.match.empty()) req = std::move(req).Match(settings.match);
  return req;
}

openapi::HttpResult sendPage(const openapi::APIClient& client, const Context& ctx,
                             const lsSettings& settings) {
  auto req = pageRequest(client, ctx, settings).Prepare();
  if (!req) return {std::nullopt, req.error()};
  return client.callAPI(*req);
}

// The page of a reply, or the error a failed page request gives.
Result<openapi::PinResults> pageOf(const openapi::APIClient& client, openapi::HttpResult sent) {
  auto res = openapi::apiPinsGetRequest::Decode(client, std::move(sent));
  if (res.error) return Fail(httperr(responseOf(res.response), *res.error));
  return std::move(res.value);
}

}  // namespace

Result<openapi::PinResults> lsInternal(const openapi::APIClient& client, const Context& ctx,
                                       const lsSettings& settings) {
  return pageOf(client, sendPage(client, ctx, settings));
}

// A page of one, of which only the count is read.
Result<std::int32_t> Client::Count(const Context& ctx, std::vector<LsOption> opts) const {
  auto settings = applyOptions<lsSettings>(opts);
  if (!settings) return Fail(settings.error());
  settings->limit = 1;
  auto page = lsInternal(*client, ctx, *settings);
  if (!page) return Fail(page.error());
  return page->GetCount();
}

namespace {

// The coarsest step, up to a second, that every creation time seen so far
// is a whole multiple of: how finely the service reports times. A
// millisecond service gives 1 ms, one that keeps nanoseconds 1 ns.
std::int64_t timeGrain(const Time& t) {
  std::int64_t n = t.Nanosecond();
  if (n == 0) return 1'000'000'000;
  std::int64_t grain = 1;
  while (n % (grain * 10) == 0) grain *= 10;
  return grain;
}

// The grain once `t` is seen too.
std::int64_t grainWith(std::int64_t grain, const Time& t) {
  return t.Nanosecond() % grain != 0 ? timeGrain(t) : grain;
}

// The 128-bit product of `a` and `b`, its halves folded into 64 bits:
// every bit of either factor moves about half of the result's.
__extension__ typedef unsigned __int128 uint128;
std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) {
  const uint128 p = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// 64 bits of a request id, taken eight bytes at a time (ids are some 32
// bytes: a byte at a time costs a chain of 32 multiplications). The length
// goes in first, so that a short last word padded with zeros cannot stand
// for a longer id. Two ids of one listing share them with a chance of
// about n^2 / 2^65 for n ids.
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

// A set of such hashes in one array of 8-byte slots, at most half of them
// taken: 16 to 32 bytes per id, where a set of nodes takes some 40 and the
// ids' texts more.
class hashSet {
 public:
  // Whether `h` was not in the set before.
  bool Insert(std::uint64_t h) {
    // Zero marks a free slot, so the one hash that is zero moves.
    if (h == 0) h = 1;
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    if (!Place(slots_, h)) return false;
    ++size_;
    return true;
  }

  // Room for `n` more without growing, so that slots asked of memory ahead
  // of their insertion (Prefetch) stay where they are.
  void Reserve(std::size_t n) {
    while ((size_ + n) * 2 > slots_.size()) Grow();
  }
  // A large set misses the cache on nearly every insertion: asking for a
  // later one's slot early lets the misses overlap.
  void Prefetch(std::uint64_t h) const {
    __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & (slots_.size() - 1)]);
  }

 private:
  static bool Place(std::vector<std::uint64_t>& slots, std::uint64_t h) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
      if (slots[i] == h) return false;
      if (slots[i] == 0) {
        slots[i] = h;
        return true;
      }
    }
  }
  void Grow() {
    std::vector<std::uint64_t> bigger(slots_.empty() ? 64 : slots_.size() * 2, 0);
    for (std::uint64_t h : slots_) {
      if (h != 0) Place(bigger, h);
    }
    slots_ = std::move(bigger);
  }

  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

// Pages through one listing. A page's results are handed on as views that
// share the page (no copy of the wire records). The cursor `before` moves to
// one step of the service's time grain past the last result's creation time
// (one millisecond at a millisecond service), so that pins sharing that
// reported time are asked for again instead of lost; results already
// delivered are dropped. A finer step than the grain could lose pins whose
// finer times the service does not show; a coarser one stalls the listing
// when a page's worth of pins falls within one step.
//
// Every id delivered is remembered, as a hash, for the whole listing: a
// service may bring old ids again at any time, older ones included, and
// only a page that brings an id not seen before is progress. A page
// without progress doubles the page size (how a listing gets past more
// pins sharing one time than a page holds); once the largest page brings
// none either the listing fails. So at most log2(recordLimit / limit) + 1
// pages of a whole listing bring nothing new.
//
// The service's count is not trusted while pages come back full: some
// services count the page they send. Only a page short of the limit asked
// for (or one that brought nothing new, the page size being the largest)
// lets a count that it holds every remaining pin end the listing.
//
// Every way of taking a listing takes it from Next, page by page.
struct pager {
  using record = std::shared_ptr<const openapi::PinStatus>;

  // With `readAhead`, a page whose count says that more remain than a page
  // holds has the request for the page after it sent on a thread of the
  // pager's while the page is read, with the cursor that its last result
  // most likely gives.
  // When reading the page gives that cursor the reply sent ahead is taken;
  // otherwise it is cancelled and the right request sent. So the service
  // makes a page while the listing reads the one before, and a service that
  // moves or lies costs at most one request more for each page.
  pager(std::shared_ptr<const openapi::APIClient> api, lsSettings settings, bool readAhead = false)
      : api(std::move(api)),
        settings(std::move(settings)),
        callerBefore(this->settings.before),
        limit(this->settings.limit.value_or(defaultLimit)),
        readAhead(readAhead) {}
  pager(pager&&) = default;
  ~pager() { dropAhead(); }

  // The records of the next page that brings new pins, never empty (they
  // share the page); an empty list once the listing is over, and then `err`
  // is its error, if any. Each way of taking the listing makes the views
  // as it hands them on.
  std::vector<record> Next(const Context& ctx) {
    std::vector<record> fresh;
    while (!over) {
      auto page = fetch(ctx);
      if (!page) {
        end(page.error());
        break;
      }
      auto owned = std::make_shared<const openapi::PinResults>(std::move(*page));
      keep(owned);
      static const std::vector<openapi::PinStatus> none;
      const auto& results = owned->GetResults() ? *owned->GetResults() : none;
      const std::int64_t count = owned->GetCount();
      const auto size = static_cast<std::int64_t>(results.size());

      if (results.empty()) {
        if (count == 0) {
          end(finish());
        } else {
          end(Errorf("remote pinning service returned no pins but a count of %d", count));
        }
        break;
      }

      hashes.clear();
      for (const auto& r : results) hashes.push_back(idHash(r.GetRequestid()));
      delivered.Reserve(hashes.size());
      constexpr std::size_t kAhead = 8;
      for (std::size_t i = 0; i < kAhead && i < hashes.size(); ++i) delivered.Prefetch(hashes[i]);
      fresh.reserve(results.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (i + kAhead < hashes.size()) delivered.Prefetch(hashes[i + kAhead]);
        const auto& r = results[i];
        // A result at or past the cursor does not match the query as sent.
        if (settings.before && !(r.GetCreated() < *settings.before)) continue;
        // A time that is a whole multiple of the grain so far leaves it.
        grain = grainWith(grain, r.GetCreated());
        if (auto ok = CheckRequestID(r.GetRequestid()); !ok) {
          if (!unusable) unusable = ok.error();
          continue;
        }
        if (!delivered.Insert(hashes[i])) continue;
        fresh.emplace_back(owned, &r);
      }

      // More results than asked for are taken, and do not make a full
      // page: the service did not stop at the limit.
      const bool full = size == limit;
      const bool countSaysDone = count <= size;

      if (fresh.empty()) {
        if (countSaysDone && (!full || limit >= recordLimit)) {
          end(finish());
          break;
        }
        // More pins share the last reported time than a page holds, or the
        // service repeats itself: only a larger page can tell.
        if (limit >= recordLimit) {
          end(Errorf(
              "remote pinning service returned only pins listed before, %d of them, while its "
              "count of %d says more remain",
              results.size(), count));
          break;
        }
        limit = std::clamp(limit * 2, 1, recordLimit);
        settings.limit = limit;
        continue;
      }

      if (!full && countSaysDone) {
        end(finish());
        break;
      }

      settings.before = cursorAfter(results.back().GetCreated(), grain);
      break;
    }
    return fresh;
  }

  std::optional<Error> err;

 private:
  // A page request sent ahead, for these settings.
  struct ahead {
    std::optional<Time> before;
    std::optional<std::int32_t> limit;
    CancelFunc cancel;
  };

  // The thread that sends the requests asked for ahead, one at a time;
  // started with the first, stopped and joined with the pager.
  struct sender {
    std::shared_ptr<Channel<openapi::HttpRequest>> requests;
    std::shared_ptr<Channel<openapi::HttpResult>> replies;
    std::thread thread;

    sender() = default;
    sender(sender&&) = default;
    ~sender() {
      if (!thread.joinable()) return;
      requests->Close();
      thread.join();
    }
    void Send(std::shared_ptr<const openapi::APIClient> api, openapi::HttpRequest req) {
      if (!thread.joinable()) {
        requests = std::make_shared<Channel<openapi::HttpRequest>>(1);
        replies = std::make_shared<Channel<openapi::HttpResult>>(1);
        thread = std::thread([api = std::move(api), requests = requests, replies = replies] {
          while (auto r = requests->Receive()) replies->Send(api->callAPI(*r));
        });
      }
      requests->Send(std::move(req));
    }
    openapi::HttpResult Reply() { return *replies->Receive(); }
  };

  void end(std::optional<Error> e) {
    over = true;
    err = std::move(e);
    dropAhead();
  }

  // The page for the settings at hand: the reply sent ahead for them, or
  // else one asked for now.
  Result<openapi::PinResults> fetch(const Context& ctx) {
    openapi::HttpResult sent;
    if (next && next->before == settings.before && next->limit == settings.limit) {
      sent = ahead_sender.Reply();
      next.reset();
    } else {
      dropAhead();
      sent = sendPage(*api, ctx, settings);
    }
    if (readAhead && sent.response && !sent.error && sent.response->StatusCode < 300) {
      sendAhead(ctx, sent.response->Body);
    }
    return pageOf(*api, std::move(sent));
  }

  // One grain past `last`, the caller's own cursor at most.
  Time cursorAfter(const Time& last, std::int64_t g) const {
    Time next = last + std::chrono::nanoseconds(g);
    if (callerBefore && *callerBefore < next) next = *callerBefore;
    return next;
  }

  // The cursor that reading the page `body` will most likely leave, where
  // its count says that more remain than a page holds: what Next makes of
  // the last creation time in the text. Found by looking for the keys and
  // not by parsing the page, so that the request goes out at once: a key
  // of the same name within a result, or key orders that the look misses,
  // only make the guess wrong or absent.
  std::optional<Time> likelyCursor(std::string_view body) const {
    constexpr std::string_view kCount = "\"count\":";
    constexpr std::string_view kCreated = "\"created\":\"";
    const auto c = body.find(kCount);
    if (c == std::string_view::npos) return std::nullopt;
    std::int64_t count = 0;
    const char* digits = body.data() + c + kCount.size();
    if (std::from_chars(digits, body.data() + body.size(), count).ec != std::errc() ||
        count <= limit) {
      return std::nullopt;
    }
    const auto at = body.rfind(kCreated);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = body.substr(at + kCreated.size());
    auto last = Time::ParseRFC3339(rest.substr(0, rest.find('"')));
    if (!last) return std::nullopt;
    std::int64_t g = grain;
    if (!settings.before || *last < *settings.before) g = grainWith(g, *last);
    return cursorAfter(*last, g);
  }

  void sendAhead(const Context& ctx, std::string_view body) {
    auto before = likelyCursor(body);
    if (!before) return;
    auto [child, cancel] = WithCancel(ctx);
    lsSettings guess = settings;
    guess.before = before;
    auto req = pageRequest(*api, child, guess).Prepare();
    if (!req) {
      cancel();
      return;
    }
    next.emplace(ahead{before, settings.limit, cancel});
    ahead_sender.Send(api, std::move(*req));
  }

  // Holds on to the last pages made, so that one whose views every taker
  // has dropped is freed here, where it was made: a page is some thousand
  // allocations, which the thread that made them frees at a fraction of
  // the cost to another (and then reuses). A page still held past the last
  // few is let go, and freed by its last holder.
  void keep(std::shared_ptr<const openapi::PinResults> page) {
    constexpr std::size_t kKept = 4;
    std::erase_if(made, [](const auto& p) { return p.use_count() == 1; });
    if (made.size() == kKept) made.erase(made.begin());
    made.push_back(std::move(page));
  }

  // Cancels the request sent ahead, if any, and waits for its end.
  void dropAhead() {
    if (!next) return;
    next->cancel();
    ahead_sender.Reply();
    next.reset();
  }
  // How a listing that got every page ends: with the first result whose
  // request id could not be used, which the listing went on without.
  std::optional<Error> finish() const {
    if (!unusable) return std::nullopt;
    return Error::Wrap("remote pinning service listed an unusable pin request", *unusable);
  }

  std::shared_ptr<const openapi::APIClient> api;
  lsSettings settings;
  const std::optional<Time> callerBefore;
  std::int32_t limit;
  hashSet delivered;
  std::vector<std::uint64_t> hashes;                             // of the page at hand
  std::vector<std::shared_ptr<const openapi::PinResults>> made;  // see keep
  std::int64_t grain = 1'000'000'000;
  // The first result whose request id could not be used; the listing goes
  // on without it and fails at its end.
  std::optional<Error> unusable;
  bool over = false;
  const bool readAhead;
  std::optional<ahead> next;
  sender ahead_sender;
};

}  // namespace

struct lsProducer {
  CancelFunc cancel;
  std::thread thread;

  ~lsProducer() {
    if (cancel) cancel();
    if (thread.joinable()) {
      // The last handle can only be dropped on the producer's own thread if
      // a caller hands it one; it must not wait for itself then.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  void Cancel() const {
    if (cancel) cancel();
  }
};

void LsStream::Cancel() const {
  if (producer_) producer_->Cancel();
}

void LsPageStream::Cancel() const {
  if (producer_) producer_->Cancel();
}

namespace {

// Starts the producer of a streamed listing: it walks the pages with a
// pager and hands each one to `send(ctx, page, out)`, which puts it on the
// channel `out` and may fail (cancellation). A failing option is reported
// at once and starts nothing. `readAhead` is the pager's.
template <class T, class Send>
void startListing(std::shared_ptr<const openapi::APIClient> api, const Context& ctx,
                  std::vector<LsOption> opts, std::shared_ptr<Channel<T>>& out,
                  std::shared_ptr<Channel<Error>>& errors, std::shared_ptr<lsProducer>& producer,
                  bool readAhead, Send send) {
  out = std::make_shared<Channel<T>>(1);
  errors = std::make_shared<Channel<Error>>(1);
  producer = std::make_shared<lsProducer>();

  auto settings = applyOptions<lsSettings>(opts);
  if (!settings) {
    out->Close();
    errors->Send(settings.error());
    errors->Close();
    return;
  }

  auto [child, cancel] = WithCancel(ctx);
  producer->cancel = cancel;
  producer->thread = std::thread([p = pager{std::move(api), std::move(*settings), readAhead},
                                  ctx = std::move(child), out, errors, send]() mutable {
    // Closing in this order on every way out lets a caller that drains
    // the results and then reads the errors see the error, if any.
    struct Closer {
      Channel<T>& out;
      Channel<Error>& errors;
      ~Closer() {
        out.Close();
        errors.Close();
      }
    } closer{*out, *errors};
    std::optional<Error> err;
    while (!err) {
      auto page = p.Next(ctx);
      if (page.empty()) {
        err = std::move(p.err);
        break;
      }
      err = send(ctx, std::move(page), *out);
    }
    // The only error ever put, so this never waits.
    if (err) errors->Send(std::move(*err));
  });
}

}  // namespace

LsStream Client::Ls(const Context& ctx, std::vector<LsOption> opts) const {
  LsStream stream;
  // The next page only once every result of this one is handed over.
  startListing(client, ctx, std::move(opts), stream.results_, stream.errors_, stream.producer_,
               /*readAhead=*/false,
               [](const Context& ctx, std::vector<pager::record> page,
                  Channel<PinStatusView>& results) -> std::optional<Error> {
                 for (auto& r : page) {
                   auto sent =
                       results.Send(ctx, std::make_shared<const pinStatusObject>(std::move(r)));
                   if (!sent) return sent.error();
                 }
                 return std::nullopt;
               });
  return stream;
}

LsPageStream Client::LsPages(const Context& ctx, std::vector<LsOption> opts) const {
  LsPageStream stream;
  startListing(client, ctx, std::move(opts), stream.pages_, stream.errors_, stream.producer_,
               /*readAhead=*/true,
               [](const Context& ctx, std::vector<pager::record> page,
                  Channel<PinPage>& pages) -> std::optional<Error> {
                 PinPage views;
                 views.reserve(page.size());
                 for (auto& r : page)
                   views.push_back(std::make_shared<const pinStatusObject>(std::move(r)));
                 if (auto sent = pages.Send(ctx, std::move(views)); !sent) return sent.error();
                 return std::nullopt;
               });
  return stream;
}

LsSyncResult Client::LsSync(const Context& ctx, std::vector<LsOption> opts) const {
  // The same paging as Ls, run on the caller's thread: collecting needs no
  // hand-over between threads, and the outcome is the one a drained Ls
  // gives.
  LsSyncResult out;
  auto settings = applyOptions<lsSettings>(opts);
  if (!settings) {
    out.err = settings.error();
    return out;
  }
  pager p{client, std::move(*settings)};
  for (auto page = p.Next(ctx); !page.empty(); page = p.Next(ctx)) {
    for (auto& r : page) {
      if (ctx.IsDone()) {
        out.err = Error(ctx.Err());
        return out;
      }
      out.pins.push_back(std::make_shared<const pinStatusObject>(std::move(r)));
    }
  }
  out.err = std::move(p.err);
  return out;
}

PinListing Client::List(const Context& ctx, std::vector<LsOption> opts) const {
  return PinListing(LsPages(ctx, std::move(opts)));
}

PinListing::iterator PinListing::begin() {
  if (!started_) {
    started_ = true;
    Advance();
  }
  return iterator(this);
}

void PinListing::Advance() {
  if (done_) return;
  // The next pin of this page, or the first of the next (never empty).
  if (++at_ < page_.size()) return;
  auto next = stream_.Pages().Receive();
  at_ = 0;
  if (!next) {
    page_.clear();
    done_ = true;
    if (auto err = stream_.Errors().Receive()) err_ = std::move(*err);
    return;
  }
  page_ = std::move(*next);
}

}  // namespace varnolt
