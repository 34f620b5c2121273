// The two ways of an exchange (http.hpp): each in terms of the other, so
// that a client implements the one that suits it.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi {

const Error& ErrNotSent() {
  static const Error err("not sent: the work was stopped");
  return err;
}

HttpResult HttpClient::Do(const HttpRequest& req) {
  // A client that completes on the caller's thread has done so before
  // Start returns; the wait is for one that completes on another.
  struct waiting {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<HttpResult> result;
  } w;
  Start(req, [&w](HttpResult r) {
    std::lock_guard guard(w.mu);
    w.result = std::move(r);
    w.cv.notify_one();
  });
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&w] { return w.result.has_value(); });
  return std::move(*w.result);
}

void HttpClient::Start(const HttpRequest& req, Completion done) { done(Do(req)); }

void HttpClient::After(const Context& ctx, std::chrono::nanoseconds delay, Task task) {
  (void)SleepFor(ctx, delay);
  task();
}

}  // namespace varnolt::openapi
