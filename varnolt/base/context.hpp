// Context: cancellation, deadlines and request-scoped values, passed to every
// operation that may wait. A Context is a cheap value over shared state;
// cancelling it (or reaching its deadline) ends every child at once and wakes
// everything that waits on it: a channel send, an HTTP exchange, a sleep.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <typeinfo>
#include <utility>

#include "varnolt/base/error.hpp"

namespace varnolt {

// The two errors of a finished context, compared with Error::Is.
[[nodiscard]] const Error& ErrCanceled();          // "context canceled"
[[nodiscard]] const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// Err() of a context: empty while the context is live, else one of the two
// errors above. It converts to Error, so `return Fail(ctx.Err());` works
// once the context is known to be done.
class ContextErr : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  operator const Error&() const { return value(); }
};

// Keeps a cancellation callback registered; dropping it (destruction or
// `= {}`) unregisters, waiting for the callback if it is running on another
// thread right now, so the callback may refer to the caller's locals.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

using CancelFunc = std::function<void()>;

class Context;

namespace context_detail {
struct CancelState;
struct Node {
  std::shared_ptr<const Node> parent;
  // The nearest cancellable context at or above this node (shared by every
  // value node below it); null under the background context.
  std::shared_ptr<CancelState> cancel;
  // A value node: its key and value, and the key's equality test.
  std::any key;
  std::any value;
  bool (*same_key)(const std::any& stored, const void* wanted) = nullptr;
  const std::type_info* key_type = nullptr;
};
// Hangs `node` (a value node) below `parent`.
Context Attach(const Context& parent, std::shared_ptr<Node> node);
}  // namespace context_detail

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline, no values. A
  // default-constructed Context is the background context.
  Context() = default;

  // Empty while live; ErrCanceled() or ErrDeadlineExceeded() once done.
  ContextErr Err() const noexcept;
  bool IsDone() const noexcept;

  // The token that is stopped when the context is done; one that can never
  // stop for the background context. Waits that know stop tokens
  // (std::condition_variable_any) take it directly.
  std::stop_token Done() const noexcept;

  // Runs `fn` once when the context is done: at once, on this thread, when
  // it is done already; else on the thread that cancels it. Never runs for a
  // context that cannot be cancelled.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Blocks until the context is done (forever for the background context).
  void Wait() const;
  // Blocks until the context is done or the time is up; true when done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // The time at which the context ends by itself, if any.
  std::optional<Clock::time_point> Deadline() const noexcept;

  // The value stored under `key` by WithValue in this context or one of its
  // ancestors (the nearest wins), or nullptr. Keys match when they have the
  // same type and compare equal: a key type of its own keeps values apart
  // from everyone else's, even when they spell the same.
  template <class K>
  const std::any* Value(const K& key) const noexcept;

 private:
  using Node = context_detail::Node;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  friend Context context_detail::Attach(const Context& parent,
                                        std::shared_ptr<context_detail::Node> node);
  friend class KeptDeadline;
  static Context Child(const Context& parent);

  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The background context.
inline Context Background() { return Context(); }

// A child that ends when `cancel` is called or when the parent ends.
// Calling cancel more than once is harmless; call it when the work is done,
// to release what the child holds.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, and the child also ends at `deadline` with
// ErrDeadlineExceeded (at once when the deadline has passed). A parent's
// earlier deadline stays in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// A child whose deadline its holder keeps: nothing ends it at the deadline
// by itself, the holder's own timer does (an event loop's, calling Expire),
// so that the many short deadlines of bulk work take no process-wide timer
// and its lock. Otherwise as WithDeadline: it ends with its parent, and a
// parent's earlier deadline stays in force. A copy is the same child.
class KeptDeadline {
 public:
  KeptDeadline() = default;
  KeptDeadline(const Context& parent, Context::Clock::time_point deadline);

  const Context& Ctx() const noexcept { return ctx_; }
  // Ends it with ErrDeadlineExceeded, unless it ended before: the holder's
  // timer, at the deadline.
  void Expire() const;
  // Ends it with ErrCanceled, unless it ended before, and lets go of the
  // parent: the holder, when the work is done.
  void Cancel() const;

 private:
  Context ctx_;
};

// A child that carries `value` under `key` and ends when the parent ends.
template <class K>
Context WithValue(const Context& parent, K key, std::any value) {
  auto node = std::make_shared<context_detail::Node>();
  node->key = std::move(key);
  node->value = std::move(value);
  node->key_type = &typeid(K);
  node->same_key = [](const std::any& stored, const void* wanted) {
    return *std::any_cast<K>(&stored) == *static_cast<const K*>(wanted);
  };
  return context_detail::Attach(parent, std::move(node));
}

template <class K>
const std::any* Context::Value(const K& key) const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key_type != nullptr && *n->key_type == typeid(K) && n->same_key(n->key, &key)) {
      return &n->value;
    }
  }
  return nullptr;
}

// Sleeps for `d`, or less when `ctx` ends first: then the context's error.
[[nodiscard]] Result<void> SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace varnolt
