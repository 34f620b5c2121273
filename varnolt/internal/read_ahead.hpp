// The listing's read-ahead: a thread that sends the request for the next
// page while the page before is read, and the guess of the cursor that
// page will leave; and the time grain the cursor steps by. Internal: not
// installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "varnolt/base/channel.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt {

// The coarsest step, up to a second, that `t` is a whole multiple of: how
// finely the service reports times. A millisecond service gives 1 ms, one
// that keeps nanoseconds 1 ns.
std::int64_t TimeGrain(const Time& t);
// The grain of the times seen so far once `t` is seen too.
std::int64_t GrainWith(std::int64_t grain, const Time& t);

// What a listing page's text says of its end: the service's count and the
// creation time of its last result, where it has them. Found by walking
// the text, not by decoding its records, so that the request after it can
// go out before the page is read; keys are taken as spelled, so one that
// the records' reader matches in another case or through escapes only
// makes the guess wrong or absent. Nothing for a text that is not JSON.
struct PageEnd {
  std::optional<std::int64_t> count;
  std::optional<Time> lastCreated;
  // The finest grain of all the page's creation times, read from their
  // text: the listing steps its cursor by the grain of every time it has
  // read, not only the last one's.
  std::int64_t grain = 1'000'000'000;
};
PageEnd ReadPageEnd(std::string_view body);

// The cursor that reading a page (asked for with `limit`) whose end is
// `end` will most likely leave, where its count says that more remain
// than a page holds: one grain (`grain` with the page's times too) past
// the creation time of the page's last result, `callerBefore` at most.
std::optional<Time> LikelyCursor(const PageEnd& end, std::int32_t limit, std::int64_t grain,
                                 const std::optional<Time>& callerBefore);
inline std::optional<Time> LikelyCursor(std::string_view body, std::int32_t limit,
                                        std::int64_t grain,
                                        const std::optional<Time>& callerBefore) {
  return LikelyCursor(ReadPageEnd(body), limit, grain, callerBefore);
}

// What a page request sent ahead was made for: a reply is taken only for
// the same.
struct PageKey {
  std::optional<Time> before, after;
  std::optional<std::int32_t> limit;
  bool operator==(const PageKey&) const = default;
};

// Sends page requests ahead, one at a time, on a thread of its own,
// started with the first and stopped and joined with this. At most one
// request is out; the listing takes its reply when it turns out to need
// that page, and otherwise cancels it and waits for its end (a wrong guess
// costs one request, never a reply taken for another page). The thread
// reads the end of each page it is answered with before it hands the
// page on, while the listing is still at the page before.
class ReadAhead {
 public:
  using Call = std::function<openapi::HttpResult(const openapi::HttpRequest&)>;
  struct Reply {
    openapi::HttpResult result;
    PageEnd end;  // of a page that came (status below 300)
  };

  // `call` sends a request and gives its reply, on the read-ahead thread.
  explicit ReadAhead(Call call) : call_(std::move(call)) {}
  ReadAhead(ReadAhead&& other) noexcept
      : call_(std::move(other.call_)),
        requests_(std::move(other.requests_)),
        replies_(std::move(other.replies_)),
        thread_(std::move(other.thread_)),
        pending_(std::exchange(other.pending_, std::nullopt)) {}
  ReadAhead& operator=(ReadAhead&&) = delete;
  ~ReadAhead();

  // Sends `req` for `key`; `cancel` ends it (the request's context). One
  // still out is dropped first.
  void Send(PageKey key, openapi::HttpRequest req, CancelFunc cancel);
  // The reply of the request sent for `key`; none when none was, and then
  // one sent for another key is dropped.
  std::optional<Reply> Take(const PageKey& key);
  // Cancels the request out, if any, and waits for its end.
  void Drop();
  bool Pending() const noexcept { return pending_.has_value(); }

 private:
  struct pending {
    PageKey key;
    CancelFunc cancel;
  };

  Call call_;
  std::shared_ptr<Channel<openapi::HttpRequest>> requests_;
  std::shared_ptr<Channel<Reply>> replies_;
  std::thread thread_;
  std::optional<pending> pending_;
};

}  // namespace varnolt
