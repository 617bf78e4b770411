#include "internal/base/diff.h"

#include <fmt/format.h>
#include <algorithm>
#include <vector>

namespace quelto::base {

namespace {

struct Line {
  std::string_view text;  // without its newline
  bool newline = true;
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), false});
      break;
    }
    lines.push_back({text.substr(pos, nl - pos), true});
    pos = nl + 1;
  }
  return lines;
}

bool same(const Line& a, const Line& b) {
  return a.text == b.text && a.newline == b.newline;
}

enum class Op { kKeep, kRemove, kAdd };
struct Edit {
  Op op;
  size_t oldIndex;  // the line of the old text (kKeep, kRemove)
  size_t newIndex;  // the line of the new text (kKeep, kAdd)
};

// The comparison table grows with the product of the line counts.
constexpr size_t kMaxCells = size_t{16} << 20;

std::vector<Edit> editScript(const std::vector<Line>& a, const std::vector<Line>& b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<Edit> edits;
  if (n * m > kMaxCells) {
    for (size_t i = 0; i < n; ++i)
      edits.push_back({Op::kRemove, i, 0});
    for (size_t j = 0; j < m; ++j)
      edits.push_back({Op::kAdd, n, j});
    return edits;
  }
  // lcs[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<unsigned> lcs((n + 1) * (m + 1), 0);
  auto at = [m](size_t i, size_t j) { return i * (m + 1) + j; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      lcs[at(i, j)] = same(a[i], b[j]) ? lcs[at(i + 1, j + 1)] + 1
                                       : std::max(lcs[at(i + 1, j)], lcs[at(i, j + 1)]);
  size_t i = 0;
  size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && same(a[i], b[j])) {
      edits.push_back({Op::kKeep, i++, j++});
    } else if (j < m && (i == n || lcs[at(i, j + 1)] >= lcs[at(i + 1, j)])) {
      edits.push_back({Op::kAdd, i, j++});
    } else {
      edits.push_back({Op::kRemove, i++, j});
    }
  }
  // Removals before additions within a run of changes, as diff prints them.
  for (size_t k = 0; k < edits.size();) {
    if (edits[k].op == Op::kKeep) {
      ++k;
      continue;
    }
    size_t end = k;
    while (end < edits.size() && edits[end].op != Op::kKeep)
      ++end;
    std::stable_partition(edits.begin() + static_cast<std::ptrdiff_t>(k),
                          edits.begin() + static_cast<std::ptrdiff_t>(end),
                          [](const Edit& e) { return e.op == Op::kRemove; });
    k = end;
  }
  return edits;
}

std::string range(size_t start, size_t count) {
  // diff -u numbers from 1; an empty range names the line before it.
  if (count == 1) return std::to_string(start + 1);
  return fmt::format("{},{}", count == 0 ? start : start + 1, count);
}

void appendLine(std::string& out, char mark, const Line& line) {
  out += mark;
  out.append(line.text);
  out += '\n';
  if (!line.newline) out += "\\ No newline at end of file\n";
}

}  // namespace

std::string unifiedDiff(std::string_view oldName, std::string_view newName,
                        std::string_view oldText, std::string_view newText, size_t context) {
  if (oldText == newText) return {};
  const std::vector<Line> a = splitLines(oldText);
  const std::vector<Line> b = splitLines(newText);
  const std::vector<Edit> edits = editScript(a, b);

  std::string out = fmt::format("--- {}\n+++ {}\n", oldName, newName);
  size_t k = 0;
  while (k < edits.size()) {
    while (k < edits.size() && edits[k].op == Op::kKeep)
      ++k;
    if (k == edits.size()) break;
    // A hunk: from context lines before the first change to context lines
    // after the last change that is not farther than 2 * context from the next.
    size_t begin = k >= context ? k - context : 0;
    size_t end = k;
    size_t keepRun = 0;
    for (size_t x = k; x < edits.size(); ++x) {
      if (edits[x].op == Op::kKeep) {
        if (++keepRun > 2 * context) break;
      } else {
        keepRun = 0;
        end = x + 1;
      }
    }
    end = std::min(edits.size(), end + context);
    size_t oldStart = 0;
    size_t newStart = 0;
    for (size_t x = 0; x < begin; ++x) {
      if (edits[x].op != Op::kAdd) ++oldStart;
      if (edits[x].op != Op::kRemove) ++newStart;
    }
    size_t oldCount = 0;
    size_t newCount = 0;
    for (size_t x = begin; x < end; ++x) {
      if (edits[x].op != Op::kAdd) ++oldCount;
      if (edits[x].op != Op::kRemove) ++newCount;
    }
    out += fmt::format("@@ -{} +{} @@\n", range(oldStart, oldCount), range(newStart, newCount));
    for (size_t x = begin; x < end; ++x) {
      const Edit& e = edits[x];
      if (e.op == Op::kKeep) appendLine(out, ' ', a[e.oldIndex]);
      if (e.op == Op::kRemove) appendLine(out, '-', a[e.oldIndex]);
      if (e.op == Op::kAdd) appendLine(out, '+', b[e.newIndex]);
    }
    k = end;
  }
  return out;
}

}  // namespace quelto::base
