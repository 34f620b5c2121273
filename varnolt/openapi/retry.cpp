#include "varnolt/openapi/retry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "varnolt/base/format.hpp"
#include "varnolt/openapi/internal/awaited.hpp"

namespace varnolt::openapi {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Adding and replacing are not idempotent: a reply lost after the service
// took the request would pin twice.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "DELETE" || method == "HEAD";
}

class retryingHttpClient final : public HttpClient {
 public:
  retryingHttpClient(std::shared_ptr<HttpClient> inner, RetryOptions o,
                     std::shared_ptr<Pacer> pacer)
      : inner_(std::move(inner)),
        pacer_(std::move(pacer)),
        o_(o),
        own_timers_(inner_->OwnsTimers()),
        rng_(std::random_device{}()) {}

  void Start(const HttpRequest& req, Completion done) override {
    // Its own owner from here until it hands on its outcome: the callbacks
    // of the client below carry it, a pointer small enough that they take
    // no allocation of their own.
    attempt(new exchange(req, std::move(done)));
  }

  // The same exchange, on this frame: Do waits for its end in any case.
  HttpResult Do(const HttpRequest& req) override {
    http_detail::Awaited w;
    exchange x(req, w);
    attempt(&x);
    return w.Wait();
  }

  void After(const Context& ctx, std::chrono::nanoseconds delay, Task task) override {
    inner_->After(ctx, delay, std::move(task));
  }

  bool OwnsTimers() const override { return own_timers_; }

  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  // One request across its attempts.
  struct exchange {
    // Start's, on the heap, which finish ends.
    exchange(const HttpRequest& r, Completion d) : req(r), done(std::move(d)) {}
    // Do's, on its frame, which waits on `w`.
    exchange(const HttpRequest& r, http_detail::Awaited& w) : req(r), awaited(&w) {}
    const HttpRequest& req;
    Completion done;
    http_detail::Awaited* const awaited = nullptr;
    Clock::time_point start;  // the first attempt's
    int attempts = 0;         // sent
    Clock::time_point sent;   // the last attempt
    int retries = 0;          // attempts counted against Retries
    int refusals = 0;         // refusals by a limit waited out beside them
    // Whether an attempt so far went out and got no reply at all: the
    // service may have acted on it, which a later reply does not show (a
    // retried delete is told "not found" then). One that never left, a
    // refused connection, cannot have.
    bool unanswered = false;
    Pacer::Slot slot;
    // The request under this attempt's time limit: copied at the first
    // attempt, each later one only puts its own Context in. The limit is
    // kept by the client below's timers where it has them (`kept`), else
    // by a Context of its own (`cancel`).
    std::optional<HttpRequest> limited;
    KeptDeadline kept;
    CancelFunc cancel;
    // In the line of kept limits (dues_), while this attempt runs.
    exchange* prev_due = nullptr;
    exchange* next_due = nullptr;
    bool due_queued = false;
    // The outcome that a retry waits to improve on, handed on if it never
    // runs.
    std::optional<HttpResult> last;
  };

  // Takes a place in the pace, then sends.
  void attempt(exchange* x) {
    if (pacer_) {
      x->slot = pacer_->Reserve();
      if (x->slot.At != Clock::time_point::min()) {
        const auto now = Clock::now();
        if (x->slot.At > now) {
          inner_->After(x->req.Ctx, x->slot.At - now, [this, x] { paced(x); });
          return;
        }
      }
    }
    send(x);
  }

  void paced(exchange* x) {
    if (x->req.Ctx.IsDone()) {
      // Never sent: the outcome it had, or the Context's error.
      HttpResult r = x->last ? std::move(*x->last) : notSent(*x);
      finish(x, std::move(r));
      return;
    }
    // A hold or a cut since the place was given: a new place.
    if (!pacer_->Keeps(x->slot)) {
      attempt(x);
      return;
    }
    send(x);
  }

  HttpResult notSent(const exchange& x) {
    const Error why = x.req.Ctx.Err().value_or(ErrNotSent());
    return HttpResult{std::nullopt,
                      Error::Wrap(Sprintf("%s %q", x.req.Method, RedactURL(x.req.URL)), why)};
  }

  void send(exchange* x) {
    x->last.reset();
    const HttpRequest* req = &x->req;
    x->sent = Clock::now();
    if (o_.RequestTimeout > milliseconds(0)) {
      if (!x->limited) x->limited = x->req;
      if (own_timers_) {
        x->kept = KeptDeadline(x->req.Ctx, x->sent + o_.RequestTimeout);
        x->limited->Ctx = x->kept.Ctx();
        keepDue(x);
      } else {
        auto [ctx, cancel] = WithTimeout(x->req.Ctx, o_.RequestTimeout);
        x->limited->Ctx = std::move(ctx);
        x->cancel = std::move(cancel);
      }
      req = &*x->limited;
    }
    if (x->attempts++ == 0) x->start = x->sent;
    // On the thread of Do, which waits in any case, the client below is
    // waited for in turn: no callback to make and hand on.
    if (x->awaited != nullptr && x->awaited->OnCallerThread()) {
      ended(x, inner_->Do(*req));
      return;
    }
    // The outcome may come before Start returns: nothing here touches the
    // exchange after it. Two pointers, which the callback holds without an
    // allocation of its own.
    inner_->Start(*req, [this, x](HttpResult&& r) { ended(x, std::move(r)); });
  }

  void ended(exchange* x, HttpResult&& r) {
    if (x->cancel) {
      x->cancel();
      x->cancel = nullptr;
    }
    if (x->due_queued) {
      dropDue(x);
      x->kept.Cancel();
    }
    if (pacer_) pacer_->Learn(r, x->sent);
    const std::optional<milliseconds> pause = pauseBefore(*x, r);
    if (!pause) {
      finish(x, std::move(r));
      return;
    }
    x->unanswered = x->unanswered || (r.error && !r.response && r.Sent);
    x->last = std::move(r);
    inner_->After(x->req.Ctx, *pause, [this, x] { paced_retry(x); });
  }

  // The kept limits, on the loop's thread alone (the client below is driven
  // by that one thread). Every attempt has the same time limit, so their
  // ends come in the order they were sent: a line, oldest first, and one
  // timer of the loop for its head, in place of a timer for each.
  void keepDue(exchange* x) {
    x->prev_due = dues_.tail;
    x->next_due = nullptr;
    x->due_queued = true;
    (dues_.tail != nullptr ? dues_.tail->next_due : dues_.head) = x;
    dues_.tail = x;
    if (!dues_.armed) armDues();
  }

  void dropDue(exchange* x) {
    (x->prev_due != nullptr ? x->prev_due->next_due : dues_.head) = x->next_due;
    (x->next_due != nullptr ? x->next_due->prev_due : dues_.tail) = x->prev_due;
    x->prev_due = x->next_due = nullptr;
    x->due_queued = false;
    // An empty line leaves the loop no timer of its own to wait for.
    if (dues_.head == nullptr && dues_.armed) {
      dues_.armed = false;
      dues_.disarm();
    }
  }

  void armDues() {
    auto [ctx, cancel] = WithCancel(Background());
    dues_.armed = true;
    dues_.disarm = std::move(cancel);
    const std::uint64_t round = ++dues_.round;
    inner_->After(ctx, dues_.head->sent + o_.RequestTimeout - Clock::now(),
                  [this, round] { expireDues(round); });
  }

  void expireDues(std::uint64_t round) {
    // Disarmed, or armed again since.
    if (round != dues_.round || !dues_.armed) return;
    dues_.armed = false;
    const auto now = Clock::now();
    while (dues_.head != nullptr && dues_.head->sent + o_.RequestTimeout <= now) {
      exchange* x = dues_.head;
      dropDue(x);
      // The exchange ends with the deadline's error, later, through the
      // client below.
      x->kept.Expire();
    }
    if (dues_.head != nullptr && !dues_.armed) armDues();
  }

  void paced_retry(exchange* x) {
    if (x->req.Ctx.IsDone()) {
      finish(x, std::move(*x->last));
      return;
    }
    attempt(x);
  }

  void finish(exchange* x, HttpResult&& r) {
    if (x->unanswered && r.response) r.response->AfterUnansweredAttempt = true;
    // The last attempt's failure alone ("nothing for 30 s") would hide how
    // long the request took in all.
    if (r.error && x->attempts > 1) {
      const std::chrono::duration<double> took = Clock::now() - x->start;
      r.error = Error::WithCause(Sprintf(took.count() < 10 ? "%s (%d attempts, %.1f s in all)"
                                                           : "%s (%d attempts, %.0f s in all)",
                                         r.error->Text(), x->attempts, took.count()),
                                 *r.error);
    }
    // `r` may be the exchange's own last outcome: it is moved out before
    // the exchange ends. Do's frame may be gone once it has the outcome, so
    // nothing touches the exchange after that.
    if (x->awaited != nullptr) {
      x->awaited->Complete(std::move(r));
      return;
    }
    Completion done = std::move(x->done);
    const std::unique_ptr<exchange> own(x);
    done(std::move(r));
  }

  // How long to wait before the next attempt, or absent when the outcome
  // stands: a failure to connect or exchange, a 429 or a 5xx are worth
  // another attempt of an idempotent request; a refusal by a limit of any.
  std::optional<milliseconds> pauseBefore(exchange& x, const HttpResult& r) {
    if (x.req.Ctx.IsDone()) return std::nullopt;
    std::optional<milliseconds> asked;
    bool limited = false;
    if (r.error) {
      if (r.error->Is(ErrNotSent())) return std::nullopt;
    } else if (r.response) {
      const int code = r.response->StatusCode;
      if (code != 429 && (code < 500 || code > 599)) return std::nullopt;
      asked = RetryAfter(*r.response);
      if (asked && *asked > o_.MaxRetryAfter) return std::nullopt;
      limited = RefusedByLimit(*r.response);
    } else {
      return std::nullopt;
    }
    if (!limited && !idempotent(x.req.Method)) return std::nullopt;
    int& count = limited && o_.OutwaitLimits ? x.refusals : x.retries;
    if (!(limited && o_.OutwaitLimits) && x.retries >= o_.Retries) return std::nullopt;
    milliseconds d = o_.Backoff;
    for (int i = 0; i < count && d < o_.MaxBackoff; ++i) d *= 2;
    d = std::min(d, o_.MaxBackoff);
    ++count;
    // Half fixed, half random, so that many clients failing together do
    // not come back together.
    const milliseconds half = d / 2;
    std::lock_guard guard(mu_);
    std::uniform_int_distribution<long long> jitter(0, std::max<long long>(half.count(), 0));
    d = half + milliseconds(jitter(rng_));
    if (asked && *asked > d) d = *asked;
    return d;
  }

  std::shared_ptr<HttpClient> inner_;
  std::shared_ptr<Pacer> pacer_;
  const RetryOptions o_;
  // Whether the client below runs timers of its own (an event loop).
  const bool own_timers_;
  struct {
    exchange* head = nullptr;
    exchange* tail = nullptr;
    bool armed = false;
    std::uint64_t round = 0;
    CancelFunc disarm;
  } dues_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

}  // namespace

std::shared_ptr<HttpClient> NewRetryingHttpClient(std::shared_ptr<HttpClient> inner,
                                                  RetryOptions options,
                                                  std::shared_ptr<Pacer> pacer) {
  return std::make_shared<retryingHttpClient>(std::move(inner), options, std::move(pacer));
}

}  // namespace varnolt::openapi
