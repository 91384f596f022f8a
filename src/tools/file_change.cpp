#include "tools/file_change.h"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace kw {
namespace {

// Past this many differing lines on both sides together, the edit script
// would take too long to find; the differing middle is then shown as
// removed whole and added whole, which is still a correct diff.
constexpr std::size_t COMPARED_LINE_LIMIT = 20000;

// Lines with their line break, so a last line without one differs from the
// same line with one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

enum class LineKind { Common, Removed, Added };

struct DiffLine {
  LineKind kind;
  std::string_view text;
};

// The edit script from `before` to `after`, in order.
std::vector<DiffLine> edit_script(const std::vector<std::string_view>& before,
                                  const std::vector<std::string_view>& after) {
  // The lines both share at the start and at the end need no search.
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head])
    ++head;
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  std::vector<DiffLine> script;
  for (std::size_t i = 0; i < head; ++i)
    script.push_back({LineKind::Common, before[i]});

  const std::vector<std::string_view> removed_middle(before.begin() + head, before.end() - tail);
  const std::vector<std::string_view> added_middle(after.begin() + head, after.end() - tail);
  if (removed_middle.size() + added_middle.size() > COMPARED_LINE_LIMIT) {
    for (std::string_view line : removed_middle)
      script.push_back({LineKind::Removed, line});
    for (std::string_view line : added_middle)
      script.push_back({LineKind::Added, line});
  } else {
    dtl::Diff<std::string_view, std::vector<std::string_view>> diff(removed_middle, added_middle);
    diff.onHuge();
    diff.compose();
    for (const auto& [line, info] : diff.getSes().getSequence()) {
      const LineKind kind = info.type == dtl::SES_ADD      ? LineKind::Added
                            : info.type == dtl::SES_DELETE ? LineKind::Removed
                                                           : LineKind::Common;
      script.push_back({kind, line});
    }
  }
  for (std::size_t i = before.size() - tail; i < before.size(); ++i)
    script.push_back({LineKind::Common, before[i]});
  // Within each run of changed lines the removed ones come first, as readers
  // of diffs expect.
  for (auto run = script.begin(); run != script.end();) {
    const auto end = std::find_if(
        run, script.end(), [](const DiffLine& line) { return line.kind == LineKind::Common; });
    std::stable_partition(run, end,
                          [](const DiffLine& line) { return line.kind == LineKind::Removed; });
    run = end == script.end() ? end : end + 1;
  }
  return script;
}

// "@@ -l,n +l,n @@" as diff(1) writes it: an empty side starts at the line
// before it.
std::string hunk_header(std::size_t before_start, std::size_t before_count, std::size_t after_start,
                        std::size_t after_count) {
  const auto side = [](std::size_t start, std::size_t count) {
    return std::to_string(count == 0 ? start - 1 : start) + "," + std::to_string(count);
  };
  return "@@ -" + side(before_start, before_count) + " +" + side(after_start, after_count) + " @@";
}

// Collects the output lines and cuts them at the limits.
class DiffText {
 public:
  void add(std::string line) {
    if (m_cut_lines > 0 || m_lines.size() >= DIFF_LINE_LIMIT ||
        m_bytes + line.size() + 1 > DIFF_BYTE_LIMIT) {
      ++m_cut_lines;
      return;
    }
    m_bytes += line.size() + 1;
    m_lines.push_back(std::move(line));
  }

  void add_script_line(const DiffLine& line) {
    const char mark = line.kind == LineKind::Added     ? '+'
                      : line.kind == LineKind::Removed ? '-'
                                                       : ' ';
    std::string_view text = line.text;
    const bool has_break = text.ends_with('\n');
    if (has_break)
      text.remove_suffix(1);
    add(mark + std::string(text));
    if (!has_break)
      add("\\ No newline at end of file");
  }

  std::string finish() {
    std::string text;
    for (const std::string& line : m_lines) {
      text += line;
      text += '\n';
    }
    if (m_cut_lines > 0) {
      text += "\xE2\x80\xA6 (diff cut here: " + std::to_string(m_cut_lines) +
              " more lines not shown)\n";
    }
    return text;
  }

 private:
  std::vector<std::string> m_lines;
  std::size_t m_bytes = 0;
  std::size_t m_cut_lines = 0;
};

std::string unified_diff(std::string_view before, std::string_view after,
                         std::string_view shown_path) {
  const std::vector<DiffLine> script = edit_script(split_lines(before), split_lines(after));
  DiffText text;
  text.add("--- a/" + std::string(shown_path));
  text.add("+++ b/" + std::string(shown_path));

  // The line numbers each entry of the script starts at, on either side.
  std::vector<std::size_t> before_line(script.size() + 1, 1);
  std::vector<std::size_t> after_line(script.size() + 1, 1);
  for (std::size_t i = 0; i < script.size(); ++i) {
    before_line[i + 1] = before_line[i] + (script[i].kind != LineKind::Added ? 1 : 0);
    after_line[i + 1] = after_line[i] + (script[i].kind != LineKind::Removed ? 1 : 0);
  }

  std::size_t at = 0;
  while (at < script.size()) {
    if (script[at].kind == LineKind::Common) {
      ++at;
      continue;
    }
    // A hunk runs from the context before this change to the context after
    // the last change that lies within two contexts of the one before it.
    const std::size_t first = at >= DIFF_CONTEXT_LINES ? at - DIFF_CONTEXT_LINES : 0;
    std::size_t last_change = at;
    for (std::size_t i = at; i < script.size(); ++i) {
      if (script[i].kind != LineKind::Common) {
        last_change = i;
      } else if (i - last_change > 2 * DIFF_CONTEXT_LINES) {
        break;
      }
    }
    const std::size_t end = std::min(script.size(), last_change + 1 + DIFF_CONTEXT_LINES);
    text.add(hunk_header(before_line[first], before_line[end] - before_line[first],
                         after_line[first], after_line[end] - after_line[first]));
    for (std::size_t i = first; i < end; ++i)
      text.add_script_line(script[i]);
    at = end;
  }
  return text.finish();
}

bool is_binary(std::string_view content) {
  return content.find('\0') != std::string_view::npos || !is_valid_utf8(content);
}

std::string shown_path_of(const std::string& path, const std::optional<std::string>& folder) {
  if (folder && path.size() > folder->size() + 1 && path.starts_with(*folder) &&
      path[folder->size()] == '/') {
    return path.substr(folder->size() + 1);
  }
  return path;
}

}  // namespace

std::string change_diff(const FileChange& change, std::string_view shown_path) {
  switch (change.state) {
    case FileChange::Before::TooLarge:
      return std::string(TOO_LARGE_NOTE);
    case FileChange::Before::Unreadable:
      return std::string(UNREADABLE_NOTE);
    case FileChange::Before::Absent:
    case FileChange::Before::Read:
      break;
  }
  if (change.before.size() > DIFF_CONTENT_LIMIT || change.after.size() > DIFF_CONTENT_LIMIT)
    return std::string(TOO_LARGE_NOTE);
  if (is_binary(change.before) || is_binary(change.after))
    return std::string(BINARY_NOTE);
  if (change.state == FileChange::Before::Read && change.before == change.after)
    return std::string(NO_CHANGE_NOTE);
  return unified_diff(change.before, change.after, shown_path);
}

Json change_preview(const Result<FileChange>& planned, const std::optional<std::string>& folder) {
  if (!planned)
    return {{"previewError", planned.error()}};
  return {{"diff", change_diff(*planned, shown_path_of(planned->path, folder))}};
}

}  // namespace kw
