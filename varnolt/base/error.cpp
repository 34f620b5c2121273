/*
 * Builds errors as shared nodes that are filled in first and then held as const, so copies of an
 * Error share one node and Is can test identity by comparing pointers along the causes.
 */
#include "varnolt/base/error.hpp"

namespace varnolt {

Error::Error(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node_ = std::move(node);
}

Error Error::Wrap(std::string_view msg, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text.reserve(msg.size() + 2 + cause.Text().size());
  node->text.append(msg).append(": ").append(cause.Text());
  // Copies only the node pointer, so the cause keeps its identity for Is.
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool Error::Is(const Error& target) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace varnolt
