// The undo log of the Apache stage: every step that changes a site file, a
// site link or a module registers how to take the change back; a failure
// runs the undos newest first, a success commits them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// An undo that did not work: what it was to do (naming the file), why it
// failed, and the command that does it by hand.
struct UndoFailure {
  std::string what;
  base::Err err;
  std::string repair;
  bool final = false;  // the log's final step
};

class UndoLog {
 public:
  using Undo = std::function<base::Status(const sys::Context&)>;

  UndoLog() = default;
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;
  // Changes neither committed nor rolled back are rolled back: a stage that
  // returns by a path nobody thought of still leaves the previous state.
  ~UndoLog();

  // Registers the undo of a change that is about to be made or has been made;
  // an undo must be harmless when the change did not happen.
  void add(std::string what, std::string repair, Undo undo);
  // The step that runs after every other undo, whatever they gave (bringing
  // Apache back to the restored files); setting it again replaces it.
  void setFinal(std::string what, std::string repair, Undo undo);

  // Runs every undo newest first, then the final step, under a context of
  // its own so that an interrupt cannot stop it half-way; every step runs even
  // when an earlier one failed. The log is empty afterwards.
  std::vector<UndoFailure> rollback();
  // The changes stay; the log is empty.
  void commit();
  bool empty() const { return steps_.empty() && !final_; }

 private:
  struct Step {
    std::string what;
    std::string repair;
    Undo undo;
  };
  std::vector<Step> steps_;
  std::optional<Step> final_;
};

// "<what>: <why>; run: <repair>", made safe for a terminal.
std::string describeUndoFailure(const UndoFailure& failure);

// The lines that tell the operator what the rollback left undone, each
// with its repair command; empty when nothing failed.
std::string rollbackReport(const std::vector<UndoFailure>& failures);

// err with the report appended to its cause; its component label stays.
base::Err withRollbackReport(const base::Err& err, const std::vector<UndoFailure>& failures);

// A word as a POSIX shell reads it back: as it is when it holds only safe
// characters, otherwise in single quotes.
std::string shellWord(std::string_view word);

}  // namespace quelto::setup
