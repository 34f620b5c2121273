// Error values: immutable, cheap to copy, with an optional cause, an
// optional typed payload and a code to switch on. Every fallible operation
// in varnolt returns one beside its result, usually through
// Result<T> = std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace varnolt {

// What kind of failure an Error is, for a caller to act on without reading
// its text or digging out an HTTP status. It converts to std::error_code
// (category "varnolt"); kTimeout, kCancelled and kKeyRefused also compare
// equal to std::errc::timed_out, operation_canceled and permission_denied.
// No error has the value zero, which std::error_code keeps for success.
enum class ErrorCode : int {
  kOther = 1,     // none of the below: a bad argument, a reply that does not check, ...
  kKeyRefused,    // the service refused the key (401, 403)
  kNotFound,      // no such pin request (404)
  kRateLimited,   // the service's rate limit refused the request (429, 503 with Retry-After)
  kQuota,         // the account takes no more pins (402, 409, a reason naming funds or quota)
  kBadRequest,    // the service refused the request as malformed (400 and other 4xx)
  kServiceFault,  // the service failed (5xx)
  kConnection,    // the service was not reached, or the connection failed mid-way
  kTimeout,       // a deadline or time-out ran out, or the service stalled
  kCancelled,     // the operation's context was cancelled
};

const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(ErrorCode code) noexcept;

class [[nodiscard]] Error {
 public:
  // A plain error with the given text, of kind `code`.
  explicit Error(std::string text, ErrorCode code = ErrorCode::kOther);

  // An error that carries a typed payload, found later with As<T>().
  template <class T>
  [[nodiscard]] static Error WithPayload(std::string text, T payload,
                                         ErrorCode code = ErrorCode::kOther);
  // The same with an attached cause, which Is() and As() look through.
  template <class T>
  [[nodiscard]] static Error WithPayload(std::string text, T payload, const Error& cause,
                                         ErrorCode code = ErrorCode::kOther);

  // "msg: cause-text"; the cause stays attached.
  [[nodiscard]] static Error Wrap(std::string_view msg, const Error& cause);
  // An error with its own whole text and an attached cause (Errorf's %w).
  [[nodiscard]] static Error WithCause(std::string text, const Error& cause);

  // The whole text, causes included.
  const std::string& Text() const noexcept { return node_->text; }
  // The error this one wraps, or nullptr.
  const Error* Cause() const noexcept { return node_->cause ? &*node_->cause : nullptr; }

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const noexcept;

  // Whether this error or one of its causes is `target` itself (identity,
  // not text): how shared error values such as ErrCidTooShort are tested.
  bool Is(const Error& target) const noexcept;

  // The first code other than kOther along the chain: a wrapped error is of
  // its cause's kind unless it was given one of its own.
  ErrorCode Code() const noexcept;

  // Identity comparison of this exact value (no chain walk).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    ErrorCode code = ErrorCode::kOther;
    virtual ~Node() = default;
  };
  template <class T>
  struct PayloadNode final : Node {
    T payload;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// The error side of a Result, for `return Fail(...)`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

template <class T>
Error Error::WithPayload(std::string text, T payload, ErrorCode code) {
  auto node = std::make_shared<PayloadNode<T>>();
  node->text = std::move(text);
  node->code = code;
  node->payload = std::move(payload);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

template <class T>
Error Error::WithPayload(std::string text, T payload, const Error& cause, ErrorCode code) {
  auto node = std::make_shared<PayloadNode<T>>();
  node->text = std::move(text);
  node->code = code;
  node->cause = std::make_shared<const Error>(cause);
  node->payload = std::move(payload);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

template <class T>
const T* Error::As() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (auto* p = dynamic_cast<const PayloadNode<T>*>(e->node_.get())) return &p->payload;
  }
  return nullptr;
}

}  // namespace varnolt

template <>
struct std::is_error_code_enum<varnolt::ErrorCode> : std::true_type {};
