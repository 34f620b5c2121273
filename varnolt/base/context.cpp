#include "varnolt/base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace varnolt {

const Error& ErrCanceled() {
  static const Error e("context canceled", ErrorCode::kCancelled);
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded", ErrorCode::kTimeout);
  return e;
}

namespace context_detail {

using Clock = Context::Clock;

struct CancelState;

// One thread for every deadline of the process: it sleeps until the
// earliest one and cancels that context. Contexts that end earlier take
// their entry out, so the queue holds only live deadlines.
class DeadlineTimer {
 public:
  using Queue = std::multimap<Clock::time_point, CancelState*>;

  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction at exit.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(CancelState* state, Clock::time_point when);
  void Remove(CancelState* state);

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  Queue queue_;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::stop_source source;
  std::atomic<const Error*> err{nullptr};
  std::optional<Clock::time_point> deadline;

  // The link to the parent's cancellation; null for a child of the
  // background context, and dropped by an explicit cancel.
  std::mutex link_mu;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  std::stop_token parent_token;
  std::shared_ptr<CancelState> parent_state;

  // Whether the deadline is this context's own, queued at the timer; set
  // before the context is handed out.
  bool timed = false;
  // Guarded by the timer's lock.
  std::optional<DeadlineTimer::Queue::iterator> timer_entry;

  ~CancelState() {
    if (timed) DeadlineTimer::Get().Remove(this);
  }

  // The first reason wins; later calls change nothing. `detach` also
  // releases the parent link and the deadline entry.
  void Cancel(const Error* reason, bool detach) {
    const Error* none = nullptr;
    if (err.compare_exchange_strong(none, reason, std::memory_order_acq_rel)) {
      source.request_stop();
    }
    if (!detach) return;
    if (timed) DeadlineTimer::Get().Remove(this);
    // A link whose callback is running on this very thread (the parent is
    // being cancelled) must not be destroyed under it; it is inert anyway.
    if (parent_token.stop_requested()) return;
    std::unique_ptr<std::stop_callback<std::function<void()>>> link;
    {
      std::lock_guard guard(link_mu);
      link = std::move(parent_link);
    }
    // Destroyed outside the lock: it waits for a callback running on
    // another thread, which may itself be cancelling this state.
    link.reset();
  }
};

void DeadlineTimer::Add(CancelState* state, Clock::time_point when) {
  bool earliest;
  {
    std::lock_guard guard(mu_);
    auto it = queue_.emplace(when, state);
    state->timer_entry = it;
    earliest = it == queue_.begin();
  }
  if (earliest) wake_.notify_one();
}

void DeadlineTimer::Remove(CancelState* state) {
  std::lock_guard guard(mu_);
  if (state->timer_entry) {
    queue_.erase(*state->timer_entry);
    state->timer_entry.reset();
  }
}

void DeadlineTimer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be taken out while this thread waits.
    const Clock::time_point when = first->first;
    if (when > Clock::now()) {
      wake_.wait_until(lock, when);
      continue;
    }
    CancelState* state = first->second;
    queue_.erase(first);
    state->timer_entry.reset();
    // A state being destroyed waits in Remove for this lock, so the pointer
    // is still good here; weak_from_this tells whether it is still alive.
    std::shared_ptr<CancelState> alive = state->weak_from_this().lock();
    if (!alive) continue;
    lock.unlock();
    alive->Cancel(&ErrDeadlineExceeded(), false);
    alive.reset();
    lock.lock();
  }
}

Context Attach(const Context& parent, std::shared_ptr<Node> node) {
  node->parent = parent.node_;
  if (parent.node_) node->cancel = parent.node_->cancel;
  return Context(std::move(node));
}

}  // namespace context_detail

using context_detail::CancelState;

ContextErr Context::Err() const noexcept {
  if (!node_ || !node_->cancel) return {};
  const Error* e = node_->cancel->err.load(std::memory_order_acquire);
  if (e == nullptr) return {};
  return ContextErr(*e);
}

bool Context::IsDone() const noexcept {
  return node_ && node_->cancel && node_->cancel->err.load(std::memory_order_acquire) != nullptr;
}

std::stop_token Context::Done() const noexcept {
  if (!node_ || !node_->cancel) return {};
  return node_->cancel->source.get_token();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return {};
  return CancelRegistration(std::make_unique<CancelRegistration::Callback>(
      node_->cancel->source.get_token(), std::move(fn)));
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, Done(), [] { return false; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  if (IsDone()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, Done(), when, [] { return false; });
  return IsDone();
}

std::optional<Context::Clock::time_point> Context::Deadline() const noexcept {
  if (!node_ || !node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

Context Context::Child(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  auto node = std::make_shared<context_detail::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  if (parent.node_ && parent.node_->cancel) {
    CancelState* up = parent.node_->cancel.get();
    state->parent_state = parent.node_->cancel;
    state->deadline = up->deadline;
    state->parent_token = up->source.get_token();
    // Runs at once when the parent is done already. The raw pointers stay
    // good: the child holds its parent, and the link dies with the child.
    CancelState* self = state.get();
    state->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        state->parent_token, std::function<void()>([self, up] {
          self->Cancel(up->err.load(std::memory_order_acquire), false);
        }));
  }
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context ctx = Context::Child(parent);
  CancelFunc cancel = [state = ctx.node_->cancel] { state->Cancel(&ErrCanceled(), true); };
  return {std::move(ctx), std::move(cancel)};
}

KeptDeadline::KeptDeadline(const Context& parent, Context::Clock::time_point deadline)
    : ctx_(Context::Child(parent)) {
  CancelState* state = ctx_.node_->cancel.get();
  if (!state->deadline || deadline < *state->deadline) state->deadline = deadline;
  if (deadline <= Context::Clock::now()) state->Cancel(&ErrDeadlineExceeded(), false);
}

void KeptDeadline::Expire() const {
  if (ctx_.node_) ctx_.node_->cancel->Cancel(&ErrDeadlineExceeded(), true);
}

void KeptDeadline::Cancel() const {
  if (ctx_.node_) ctx_.node_->cancel->Cancel(&ErrCanceled(), true);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  CancelState* state = ctx.node_->cancel.get();
  state->deadline = deadline;
  if (deadline <= Context::Clock::now()) {
    state->Cancel(&ErrDeadlineExceeded(), false);
  } else if (!state->err.load(std::memory_order_acquire)) {
    state->timed = true;
    context_detail::DeadlineTimer::Get().Add(state, deadline);
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline) {
  auto left = deadline - std::chrono::system_clock::now();
  return WithDeadline(
      parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Result<void> SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return {};
}

}  // namespace varnolt
