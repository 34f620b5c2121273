// Channel<T>: a bounded queue between threads. Sends wait
// for room (or for a context's cancellation), receives wait for a value (or
// for the channel to be closed and drained), and Close wakes everyone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/stop.hpp"

namespace varnolt {

template <class T>
class Channel {
 public:
  // A capacity of 0 is taken as 1: every channel of varnolt buffers at least
  // one value, which keeps a sender from having to meet its receiver.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const noexcept { return capacity_; }

  // Waits for room, then queues `value`. Sending on a closed channel is a
  // broken invariant of the sender and panics.
  void Send(T value) {
    SpinBriefly([&] { return HasRoomOrClosed(); });
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    PushLocked(std::move(value));
    lock.unlock();
    ready_.notify_one();
  }

  // Waits for room or for `ctx` to be cancelled, whichever comes first. On
  // cancellation the value is dropped and the context's error is returned.
  // A context that is done wins over room, so a cancelled sender stops at
  // its next send even while its receiver keeps up.
  [[nodiscard]] Result<void> Send(const Context& ctx, T value) {
    if (ctx.IsDone()) return Fail(ctx.Err());
    SpinBriefly([&] { return HasRoomOrClosed() || ctx.IsDone(); });
    if (ctx.IsDone()) return Fail(ctx.Err());
    std::unique_lock lock(mu_);
    if (closed_ || queue_.size() < capacity_) {
      PushLocked(std::move(value));
      lock.unlock();
      ready_.notify_one();
      return {};
    }
    lock.unlock();
    bool cancelled = false;
    // Registered without the channel's lock held: a context that is already
    // cancelled runs the callback at once, and the callback takes the lock.
    // Taking the lock also means it sets the flag only while this sender
    // waits or has not yet looked at it, never in the middle of a check.
    auto registration = ctx.OnCancel([&] {
      std::lock_guard guard(mu_);
      cancelled = true;
      room_.notify_all();
    });
    lock.lock();
    room_.wait(lock, [&] { return cancelled || closed_ || queue_.size() < capacity_; });
    if (closed_) {
      lock.unlock();
      registration = {};
      throw Panic("send on closed channel");
    }
    if (!cancelled) {
      PushLocked(std::move(value));
      lock.unlock();
      ready_.notify_one();
      return {};
    }
    lock.unlock();
    // Unregistering waits for a callback that is running right now, so the
    // locals it refers to stay alive until it is done.
    registration = {};
    return Fail(ctx.Err());
  }

  // Queues `value` if there is room; false when the channel is full.
  bool TrySend(T& value) {
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // The next value, waiting for one; nullopt once the channel is closed and
  // every queued value has been received.
  std::optional<T> Receive() {
    SpinBriefly([&] { return HasValueOrClosed(); });
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return PopLocked(lock);
  }

  // Like Receive, but gives up when `ctx` is cancelled first; the context's
  // error then comes back instead of a value.
  [[nodiscard]] Result<std::optional<T>> Receive(const Context& ctx) {
    SpinBriefly([&] { return HasValueOrClosed() || ctx.IsDone(); });
    std::unique_lock lock(mu_);
    if (closed_ || !queue_.empty()) return PopLocked(lock);
    lock.unlock();
    bool cancelled = false;
    auto registration = ctx.OnCancel([&] {
      std::lock_guard guard(mu_);
      cancelled = true;
      ready_.notify_all();
    });
    lock.lock();
    ready_.wait(lock, [&] { return cancelled || closed_ || !queue_.empty(); });
    if (closed_ || !queue_.empty()) {
      auto value = PopLocked(lock);
      registration = {};
      return value;
    }
    lock.unlock();
    registration = {};
    return Fail(ctx.Err());
  }

  // A value if one is queued right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  // No further sends; receivers drain what is queued, then see the end.
  // Closing twice is a broken invariant and panics.
  void Close() {
    {
      std::lock_guard guard(mu_);
      if (closed_) throw Panic("close of closed channel");
      closed_ = true;
      closed_seen_.store(true, std::memory_order_release);
    }
    ready_.notify_all();
    room_.notify_all();
  }

  bool Closed() const {
    std::lock_guard guard(mu_);
    return closed_;
  }

 private:
  // A value and the room for the next one usually come within microseconds
  // when producer and consumer keep pace; waiting that long without going
  // to sleep saves the two wake-ups per value that cost far more than the
  // hand-over itself. Gives up after kSpinTime, then the caller sleeps.
  template <class Ready>
  static void SpinBriefly(Ready ready) {
    constexpr auto kSpinTime = std::chrono::microseconds(20);
    if (ready()) return;
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (true) {
      for (int i = 0; i < 64; ++i) {
        if (ready()) return;
        CpuRelax();
      }
      if (std::chrono::steady_clock::now() >= until) return;
    }
  }

  static void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // Hints read without the lock; the lock's checks decide.
  bool HasRoomOrClosed() const noexcept {
    return size_.load(std::memory_order_acquire) < capacity_ ||
           closed_seen_.load(std::memory_order_acquire);
  }
  bool HasValueOrClosed() const noexcept {
    return size_.load(std::memory_order_acquire) > 0 ||
           closed_seen_.load(std::memory_order_acquire);
  }

  void PushLocked(T&& value) {
    if (closed_) throw Panic("send on closed channel");
    queue_.push_back(std::move(value));
    size_.store(queue_.size(), std::memory_order_release);
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    room_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // a value was queued, or closed
  std::condition_variable room_;   // a value was taken, or closed
  std::deque<T> queue_;
  bool closed_ = false;
  std::atomic<std::size_t> size_{0};      // queue_.size(), for the spin
  std::atomic<bool> closed_seen_{false};  // closed_, for the spin
};

}  // namespace varnolt
