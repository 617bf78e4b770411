// A unified diff of two texts, line by line, as diff -u prints it.
#pragma once

#include <string>
#include <string_view>

namespace quelto::base {

// The empty text when the texts are equal; otherwise the "--- oldName" and
// "+++ newName" header and the hunks with context lines around each change.
// A text whose last line has no newline gets "\ No newline at end of file"
// after that line. Texts too long for the line-by-line comparison (more than
// a few thousand lines each) are shown as one hunk that replaces the whole.
std::string unifiedDiff(std::string_view oldName, std::string_view newName,
                        std::string_view oldText, std::string_view newText, size_t context = 3);

}  // namespace quelto::base
