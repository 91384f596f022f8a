#pragma once

// grep names the file of each match before the line; a file name may hold a
// line break or any other character, so a hostile name could make up result
// lines of its own. grep writes each name followed by a NUL byte (-Z), which
// no name holds, and each result line is rebuilt with the name written as
// the folder listing writes names.

#include <string>
#include <string_view>
#include <utility>

#include "tools/bounded_output.h"

namespace kw {

// Turns grep's -Z output into result lines "name:number:line" for `text`.
// Not thread-safe.
class SearchResults final : public OutputReceiver {
 public:
  // grep searched its current folder ("."), which is `folder`: every result
  // line starts with a name "./…", shown as `folder` followed by the rest.
  static SearchResults in_folder(BoundedText& text, std::string folder) {
    return SearchResults(text, true, std::move(folder));
  }
  // grep searched one file and names none: its lines are kept as they are.
  static SearchResults in_one_file(BoundedText& text) { return SearchResults(text, false, {}); }

  void append(std::string_view bytes) override;
  void finish() override;
  bool settled() const override { return m_text.settled(); }

 private:
  SearchResults(BoundedText& text, bool named, std::string folder)
      : m_text(text), m_named(named), m_folder(std::move(folder)) {}
  void append_name(std::string& out) const;

  BoundedText& m_text;
  bool m_named;
  std::string m_folder;
  bool m_in_name = true;
  // The start of a name whose end has not arrived yet.
  std::string m_name;
  // The latest piece rebuilt; kept to reuse its memory for the next piece.
  std::string m_rebuilt;
};

}  // namespace kw
