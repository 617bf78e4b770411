// The interactive dialogue: the terminal Prompter and the questions of a run,
// shaped by what detection found.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/setup/prompter.h"
#include "internal/setup/records.h"

namespace quelto::setup {

// Prompts to Out, answers from the descriptor In. One 4096-byte buffer over
// In serves Line, Confirm and the non-terminal Secret, so what one question
// read ahead is there for the next; it must be the only reader of In.
class IOPrompter : public Prompter {
 public:
  IOPrompter(int in, std::ostream* out) : In(in), Out(out) {}
  IOPrompter(const IOPrompter&) = delete;
  IOPrompter& operator=(const IOPrompter&) = delete;

  // "label [default]: " or "label "; the trimmed answer, or the default for
  // an empty one. End of input with nothing typed is an error.
  base::Expected<std::string> Line(const std::string& label, const std::string& def) override;
  // "label [Y/n] " / "label [y/N] "; y, yes, n, no in any case, else def.
  base::Expected<bool> Confirm(const std::string& label, bool def) override;
  // On a terminal: one line read with echo off, kept as typed. Otherwise a
  // line from the buffer with only its line end removed.
  base::Expected<std::string> Secret(const std::string& label) override;
  void print(std::string_view text) override;

  int In;
  std::ostream* Out;
  // When set, Secret returns its result and does nothing else.
  std::function<base::Expected<std::string>(const std::string&)> secret;

 private:
  struct LineRead {
    std::string text;              // up to and including the LF
    std::optional<base::Err> err;  // the LF was not reached
  };
  // Reads from the buffer up to and including the next LF.
  LineRead readLine();

  std::array<char, 4096> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

std::unique_ptr<IOPrompter> NewIOPrompter(int in, std::ostream* out);

// The completed answers, or the first error of a question or of a check.
// Without a prompter it asks on standard input and standard output.
base::Expected<Answers> Collect(Prompter* prompter, const State& state, Answers answers);
// The same with the record of Certbot's failures at acmeFailures (the
// default is kACMEFailuresFile): when it holds Certbot back for the host
// name, the dialogue asks whether to try anyway.
base::Expected<Answers> Collect(Prompter* prompter, const State& state, Answers answers,
                                const std::string& acmeFailures);

base::Expected<SMTPConfig> collectSMTP(Prompter& prompter);
base::Expected<GoogleConfig> collectGoogle(Prompter& prompter, std::string_view hostname);

}  // namespace quelto::setup
