// The questions of a run go through a Prompter; IOPrompter (collect.h) is the
// terminal implementation.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "internal/base/err.h"

namespace quelto::setup {

class Prompter {
 public:
  virtual ~Prompter() = default;
  // A yes/no question. On a read error the caller gets the error (and stops).
  virtual base::Expected<bool> Confirm(const std::string& label, bool def) = 0;
  // A line of text with a default.
  virtual base::Expected<std::string> Line(const std::string& label, const std::string& def) = 0;
  // A text read without echo.
  virtual base::Expected<std::string> Secret(const std::string& label) = 0;
  // Prints a notice as it stands.
  virtual void print(std::string_view text) = 0;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
  }
};

}  // namespace quelto::setup
