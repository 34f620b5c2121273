// Error values: immutable, cheap to copy, with an optional cause and an
// optional typed payload. Every fallible operation in varnolt returns one
// beside its result, usually through Result<T> = std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace varnolt {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // An error that carries a typed payload, found later with As<T>().
  template <class T>
  [[nodiscard]] static Error WithPayload(std::string text, T payload);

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

  // Identity comparison of this exact value (no chain walk).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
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
[[nodiscard]] Error Error::WithPayload(std::string text, T payload) {
  auto node = std::make_shared<PayloadNode<T>>();
  node->text = std::move(text);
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
