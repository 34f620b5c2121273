// The outcome of an exchange that the caller waits for (HttpClient::Do
// over Start). The sequential back end completes on the caller's thread
// before Start returns: the outcome is then handed over without a lock,
// since no other thread touches it. Only a completion on another thread
// (an event loop's) takes the lock and wakes the caller. Internal: not
// installed.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi::http_detail {

class Awaited {
 public:
  Awaited() = default;
  Awaited(const Awaited&) = delete;
  Awaited& operator=(const Awaited&) = delete;

  // The completion to hand to Start; it holds one pointer, which
  // std::function keeps without an allocation. This must outlive its call.
  HttpClient::Completion Completion() {
    return [this](HttpResult&& r) { Complete(std::move(r)); };
  }

  // The outcome, once the completion has run.
  HttpResult Wait() {
    if (!inline_done_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return ready_; });
    }
    return std::move(*result_);
  }

  // Whether this runs on the thread that waits.
  bool OnCallerThread() const noexcept { return std::this_thread::get_id() == caller_; }

  // What the completion does, for a caller that holds this directly. The
  // waiter may end this at once after it.
  void Complete(HttpResult&& r) {
    if (OnCallerThread()) {
      result_.emplace(std::move(r));
      inline_done_ = true;
      return;
    }
    std::lock_guard guard(mu_);
    result_.emplace(std::move(r));
    ready_ = true;
    cv_.notify_one();
  }

 private:
  const std::thread::id caller_ = std::this_thread::get_id();
  std::optional<HttpResult> result_;
  bool inline_done_ = false;  // the caller's thread alone
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;  // under mu_: set by another thread
};

}  // namespace varnolt::openapi::http_detail
