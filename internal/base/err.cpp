/*
 * Holds the shared, reference-counted chain behind Err. An Err owns one reference to its node, and
 * a node owns its cause through an Err of its own, so dropping the last outer error releases the
 * chain link by link. A node is filled in before an Err takes it over; from then on just its count
 * changes, which is what lets copies share it. The chain queries walk from the outermost node
 * inwards and stop at the first match.
 */
#include "internal/base/err.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"

namespace quelto::base {

// A node of the chain, shared by every copy of the errors that reach it.
struct Err::Node {
  // Starts at 1 for the Err that takes the node over, so the factories must not retain it again.
  // Mutable because Err holds its node as const.
  mutable std::atomic<std::size_t> refs{1};
  std::string message;
  std::optional<Err> cause;
  int errnum = 0;
  ErrKind kind = ErrKind::kPlain;
  std::optional<std::string> label;
};

namespace {
Err::Node* newNode(std::string message) {
  auto* n = new Err::Node;
  n->message = std::move(message);
  return n;
}

void release(const Err::Node* n) noexcept {
  // The release half publishes this thread's use of the node, and the acquire half lets the last
  // owner see all of it before deleting.
  if (n != nullptr && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n;
}

const Err::Node* retain(const Err::Node* n) noexcept {
  // Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
  return n;
}
}  // namespace

Err::Err(std::string message) : node_(newNode(std::move(message))) {}

Err::Err(std::string message, Err cause) {
  auto* n = newNode(std::move(message));
  n->cause = std::move(cause);
  node_ = n;
}

Err::Err(const Err& other) noexcept : node_(retain(other.node_)) {}

Err& Err::operator=(const Err& other) noexcept {
  // Retaining before releasing keeps self-assignment from deleting the node it is about to hold.
  const Node* old = std::exchange(node_, retain(other.node_));
  release(old);
  return *this;
}

Err& Err::operator=(Err&& other) noexcept {
  // The source ends with a null node and must be assigned again before message() is called on it.
  if (this != &other) release(std::exchange(node_, std::exchange(other.node_, nullptr)));
  return *this;
}

Err::~Err() {
  release(node_);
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
  return Err(n);
}

Err Err::canceled() {
  // Built once on first use; this static keeps its own reference, and callers get copies that
  // share the node.
  static const Err e = [] {
    auto n = newNode("context canceled");
    n->kind = ErrKind::kCanceled;
    return Err(n);
  }();
  return e;
}

Err Err::deadlineExceeded() {
  static const Err e = [] {
    auto n = newNode("context deadline exceeded");
    n->kind = ErrKind::kDeadlineExceeded;
    return Err(n);
  }();
  return e;
}

Err Err::labelled(std::string component, std::optional<Err> cause) {
  // Copied, not moved, because component is still needed for the label below.
  std::string text = component;
  if (cause) {
    text += ": ";
    text += trimSpace(cause->message());
  }
  auto n = newNode(std::move(text));
  n->label = std::move(component);
  n->cause = std::move(cause);
  return Err(n);
}

const std::string& Err::message() const {
  return node_->message;
}

std::optional<Err> Err::cause() const {
  return node_->cause;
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
  for (const Node* n = node_; n; n = n->cause ? n->cause->node_ : nullptr)
    if (n->kind == ErrKind::kCanceled) return true;
  return false;
}

bool Err::isDeadlineExceeded() const {
  for (const Node* n = node_; n; n = n->cause ? n->cause->node_ : nullptr)
    if (n->kind == ErrKind::kDeadlineExceeded) return true;
  return false;
}

bool Err::isNotExist() const {
  for (const Node* n = node_; n; n = n->cause ? n->cause->node_ : nullptr)
    if (n->errnum == ENOENT) return true;
  return false;
}

std::optional<int> Err::findErrno() const {
  // Zero means that no error number was recorded, so the search passes on to the cause.
  for (const Node* n = node_; n; n = n->cause ? n->cause->node_ : nullptr)
    if (n->errnum != 0) return n->errnum;
  return std::nullopt;
}

std::optional<std::string> Err::component() const {
  for (const Node* n = node_; n; n = n->cause ? n->cause->node_ : nullptr)
    if (n->label) return n->label;
  return std::nullopt;
}

}  // namespace quelto::base

fmt::format_context::iterator fmt::formatter<quelto::base::Err>::format(
    const quelto::base::Err& e, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.message(), ctx);
}
