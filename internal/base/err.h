// The one error value of the tool: a message with an optional cause chain.
// Every unit includes this header, so it holds only the value and Expected;
// errorf and the {fmt} formatter of Err are in internal/base/errorf.h.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelto::base {

enum class ErrKind {
  kPlain,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
};

// Err is immutable and cheap to copy: the chain is shared, its nodes counted
// by reference in err.cpp. Two errors compare equal when their messages do,
// which is what tests want to assert on.
class Err {
 public:
  explicit Err(std::string message);
  Err(std::string message, Err cause);
  Err(const Err& other) noexcept;
  Err(Err&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Err& operator=(const Err& other) noexcept;
  Err& operator=(Err&& other) noexcept;
  ~Err();

  // "context: strerror(errnum)", remembering errnum so callers can ask for
  // ENOENT (isNotExist) anywhere down the chain.
  static Err fromErrno(std::string_view context, int errnum);
  static Err withErrno(std::string message, int errnum);
  static Err canceled();
  static Err deadlineExceeded();
  // A node that carries a setup component label. Its message is the label, or
  // the label, ": " and the cause's message trimmed of white space.
  static Err labelled(std::string component, std::optional<Err> cause);

  const std::string& message() const;
  std::optional<Err> cause() const;
  int errnum() const;
  ErrKind kind() const;
  const std::optional<std::string>& label() const;

  // Chain queries, from this node down to the innermost cause.
  bool isCanceled() const;
  bool isDeadlineExceeded() const;
  bool isNotExist() const;
  std::optional<int> findErrno() const;
  // The first setup label found from the outside in.
  std::optional<std::string> component() const;

  bool operator==(const Err& other) const { return message() == other.message(); }

 public:
  struct Node;  // defined in err.cpp

 private:
  // Takes over one reference to node.
  explicit Err(const Node* node) : node_(node) {}
  const Node* node_ = nullptr;
};

// A value or the error that took its place. It is std::expected<T, Err> that a
// caller cannot drop unread: libstdc++'s std::expected is not [[nodiscard]],
// and a failure nobody looked at is a failure reported as success.
template <class T>
class [[nodiscard]] Expected : public std::expected<T, Err> {
  using Base = std::expected<T, Err>;

 public:
  using Base::Base;
  // The monadic operations of std::expected return the base type.
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}
};
using Status = Expected<void>;

inline std::unexpected<Err> fail(Err e) {
  return std::unexpected<Err>(std::move(e));
}

// The message of an error, or the empty text for none.
inline std::string errString(const std::optional<Err>& e) {
  return e ? e->message() : "";
}

}  // namespace quelto::base

// Early return of a failed Status or Expected from a function that returns a
// Status or Expected itself. As an expression it yields the value:
//   auto text = QUELTO_TRY(readFile(path));
// (a g++ and clang statement expression; the value is moved out of a copy, so an
// lvalue argument is left as it was).
#define QUELTO_TRY(expr)                                                              \
  ({                                                                                  \
    auto quelto_try_r_ = (expr);                                                      \
    if (!quelto_try_r_) return ::std::unexpected(::std::move(quelto_try_r_).error()); \
    *::std::move(quelto_try_r_);                                                      \
  })
