// Formatting with errors: errorf, and Err as a {fmt} argument. Apart from
// err.h so that a unit that only passes errors along does not parse {fmt}.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "internal/base/err.h"

namespace quelto::base {

namespace detail {
template <class T>
inline constexpr bool kIsErr = std::is_same_v<std::remove_cvref_t<T>, Err>;

template <class First, class... Rest>
const Err* firstErr(const First& first, const Rest&... rest) {
  if constexpr (kIsErr<First>) {
    return &first;
  } else if constexpr (sizeof...(Rest) > 0) {
    return firstErr(rest...);
  } else {
    return nullptr;
  }
}
}  // namespace detail

// Like Go's fmt.Errorf with %w: an Err argument prints as its message and the
// first one stays reachable as the cause.
template <class... Args>
Err errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if constexpr (sizeof...(Args) > 0) {
    if (const Err* cause = detail::firstErr(args...)) return Err(std::move(text), *cause);
  }
  return Err(std::move(text));
}

}  // namespace quelto::base

// An Err prints as its message and takes a string's format specifications.
// The printing is compiled once, in err.cpp, so this header needs only
// fmt/core.h.
template <>
struct fmt::formatter<quelto::base::Err> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const quelto::base::Err& e, fmt::format_context& ctx) const;
};
