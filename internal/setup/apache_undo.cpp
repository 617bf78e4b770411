/*
 * Keeps a list of undo steps while changes are made and, when a run fails, plays them back and
 * turns what could not be undone into text for the operator. Callers register steps with add and
 * one last step with setFinal, then end with commit or rollback; the destructor rolls back
 * whatever is still held. The failures that rollback returns go to withRollbackReport, which
 * appends them to the error being reported.
 */
#include "internal/setup/apache_undo.h"

#include <chrono>

#include "internal/base/text.h"
#include "internal/setup/errors.h"

namespace quelto::setup {

namespace {

using namespace std::chrono_literals;

// Long enough for a configuration test and a start of a loaded Apache; an
// interrupt of the run does not shorten it.
constexpr auto kRollbackTimeout = 2min;

// The message of the cause under a component label, which the report's own
// heading already places.
std::string causeText(const base::Err& err) {
  if (auto labelled = asError(err); labelled && labelled->Err) return labelled->Err->message();
  return err.message();
}

}  // namespace

UndoLog::~UndoLog() {
  if (!empty()) {
    // Nobody is left to read the failures; the changes are taken back all
    // the same.
    (void)rollback();
  }
}

void UndoLog::add(std::string what, std::string repair, Undo undo) {
  steps_.push_back({std::move(what), std::move(repair), std::move(undo)});
}

void UndoLog::setFinal(std::string what, std::string repair, Undo undo) {
  final_ = Step{std::move(what), std::move(repair), std::move(undo)};
}

std::vector<UndoFailure> UndoLog::rollback() {
  std::vector<UndoFailure> failures;
  // One two-minute limit covers the whole rollback, so a slow undo leaves less time for those
  // after it. An undo must not add to this log: growing steps_ could invalidate the iterator.
  auto [ctx, release] = sys::withTimeout(sys::Context::background(), kRollbackTimeout);
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    if (auto st = it->undo(ctx); !st) failures.push_back({it->what, st.error(), it->repair});
  }
  if (final_) {
    if (auto st = final_->undo(ctx); !st)
      failures.push_back({final_->what, st.error(), final_->repair, true});
  }
  release();
  // Emptied here so that the destructor, or a second call, does not run the same undos again.
  steps_.clear();
  final_.reset();
  return failures;
}

void UndoLog::commit() {
  steps_.clear();
  final_.reset();
}

std::string describeUndoFailure(const UndoFailure& f) {
  return base::escapeControl(f.what) + ": " + base::escapeControl(base::trimmed(causeText(f.err))) +
         "; run: " + base::escapeControl(f.repair);
}

std::string rollbackReport(const std::vector<UndoFailure>& failures) {
  if (failures.empty()) return "";
  std::string text = "Rollback incomplete; repair by hand:";
  for (const UndoFailure& f : failures)
    text += "\n- " + describeUndoFailure(f);
  return text;
}

base::Err withRollbackReport(const base::Err& err, const std::vector<UndoFailure>& failures) {
  if (failures.empty()) return err;
  const std::string report = rollbackReport(failures);
  auto labelled = asError(err);
  if (!labelled) return base::Err(base::trimmed(err.message()) + "\n" + report, err);
  const std::string cause = labelled->Err ? base::trimmed(labelled->Err->message()) : "";
  // The report joins the cause, inside the label, and the old cause is passed along so that a
  // cancellation is still recognised as one.
  base::Err extended =
      labelled->Err ? base::Err(cause + "\n" + report, *labelled->Err) : base::Err(report);
  return base::Err::labelled(labelled->Component, extended);
}

std::string shellWord(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./:@%+=,-") == std::string_view::npos;
  if (plain) return std::string(word);
  // A quote inside the word closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  return "'" + base::replaceAll(word, "'", "'\\''") + "'";
}

}  // namespace quelto::setup
