#include "internal/base/err.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quelto::base {

struct Err::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  int errnum = 0;
  ErrKind kind = ErrKind::kPlain;
  std::optional<std::string> label;
};

namespace {
std::shared_ptr<Err::Node> newNode(std::string message) {
  auto n = std::make_shared<Err::Node>();
  n->message = std::move(message);
  return n;
}
}  // namespace

Err::Err(std::string message) : node_(newNode(std::move(message))) {}

Err::Err(std::string message, Err cause) {
  auto n = newNode(std::move(message));
  n->cause = std::move(cause.node_);
  node_ = std::move(n);
}

Err Err::fromErrno(std::string_view context, int errnum) {
  std::string text(context);
  text += ": ";
  text += std::strerror(errnum);
  return withErrno(std::move(text), errnum);
}

Err Err::withErrno(std::string message, int errnum) {
  auto n = newNode(std::move(message));
  n->errnum = errnum;
  return Err(std::shared_ptr<const Node>(std::move(n)));
}

Err Err::canceled() {
  static const Err e = [] {
    auto n = newNode("context canceled");
    n->kind = ErrKind::kCanceled;
    return Err(std::shared_ptr<const Node>(std::move(n)));
  }();
  return e;
}

Err Err::deadlineExceeded() {
  static const Err e = [] {
    auto n = newNode("context deadline exceeded");
    n->kind = ErrKind::kDeadlineExceeded;
    return Err(std::shared_ptr<const Node>(std::move(n)));
  }();
  return e;
}

Err Err::labelled(std::string component, std::optional<Err> cause) {
  std::string text = component;
  if (cause) {
    text += ": ";
    text += trimSpace(cause->message());
  }
  auto n = newNode(std::move(text));
  n->label = std::move(component);
  if (cause) n->cause = cause->node_;
  return Err(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Err::message() const {
  return node_->message;
}

std::optional<Err> Err::cause() const {
  if (!node_->cause) return std::nullopt;
  return Err(node_->cause);
}

int Err::errnum() const {
  return node_->errnum;
}
ErrKind Err::kind() const {
  return node_->kind;
}
const std::optional<std::string>& Err::label() const {
  return node_->label;
}

bool Err::isCanceled() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == ErrKind::kCanceled) return true;
  return false;
}

bool Err::isDeadlineExceeded() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == ErrKind::kDeadlineExceeded) return true;
  return false;
}

bool Err::isNotExist() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->errnum == ENOENT) return true;
  return false;
}

std::optional<int> Err::findErrno() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->errnum != 0) return n->errnum;
  return std::nullopt;
}

std::optional<std::string> Err::component() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->label) return n->label;
  return std::nullopt;
}

}  // namespace quelto::base

fmt::format_context::iterator fmt::formatter<quelto::base::Err>::format(
    const quelto::base::Err& e, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.message(), ctx);
}
