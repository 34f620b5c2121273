/*
 * Builds the immutable nodes behind Error values and maps ErrorCode into the standard error_code
 * system. An Error is a handle on a shared node; wrapping makes a new node that holds a copy of
 * the cause's handle, so chains share nodes and do not duplicate them. Code and Is walk such a
 * chain from the outermost error inwards.
 */
#include "varnolt/base/error.hpp"

namespace varnolt {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varnolt"; }
  std::string message(int value) const override {
    switch (static_cast<ErrorCode>(value)) {
      case ErrorCode::kOther:
        return "other error";
      case ErrorCode::kKeyRefused:
        return "the service refused the key";
      case ErrorCode::kNotFound:
        return "not found";
      case ErrorCode::kRateLimited:
        return "refused by the service's rate limit";
      case ErrorCode::kQuota:
        return "the account takes no more pins";
      case ErrorCode::kBadRequest:
        return "the service refused the request";
      case ErrorCode::kServiceFault:
        return "the service failed";
      case ErrorCode::kConnection:
        return "cannot reach the service";
      case ErrorCode::kTimeout:
        return "timed out";
      case ErrorCode::kCancelled:
        return "cancelled";
    }
    // An error_code can hold any int, so values outside the enum end up here.
    return "unknown error";
  }
  // This mapping is what makes a comparison with std::errc work: kTimeout equals
  // std::errc::timed_out because its default condition is that one. Other codes stay in this
  // category.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<ErrorCode>(value)) {
      case ErrorCode::kTimeout:
        return std::errc::timed_out;
      case ErrorCode::kCancelled:
        return std::errc::operation_canceled;
      case ErrorCode::kKeyRefused:
        return std::errc::permission_denied;
      default:
        return {value, *this};
    }
  }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  // Categories compare by address, so there must be one instance for the whole program.
  static const Category category;
  return category;
}

std::error_code make_error_code(ErrorCode code) noexcept {
  return {static_cast<int>(code), ErrorCategory()};
}

Error::Error(std::string text, ErrorCode code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->code = code;
  // From here on the node is reachable only as const, which lets copies share it.
  node_ = std::move(node);
}

Error Error::Wrap(std::string_view msg, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text.reserve(msg.size() + 2 + cause.Text().size());
  node->text.append(msg).append(": ").append(cause.Text());
  // Copies the handle, not the node, so Is still recognises the cause by identity. The new node's
  // code stays kOther, which lets Code fall through to the cause.
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

ErrorCode Error::Code() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // The outermost specific code wins: kOther around kNotFound gives kNotFound, while kTimeout
    // around kNotFound gives kTimeout.
    if (e->node_->code != ErrorCode::kOther) return e->node_->code;
  }
  return ErrorCode::kOther;
}

bool Error::Is(const Error& target) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Copies of an Error share its node and match; an error built separately from the same text
    // does not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace varnolt
