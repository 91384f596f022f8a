#pragma once

// grep names the file of each match before the line; a file name may hold a
// line break or any other character, so a hostile name could make up result
// lines of its own. grep writes each name followed by a NUL byte (-Z), which
// no name holds, and each result line is rebuilt with the name written as
// the folder listing writes names.

#include <string>
#include <string_view>

#include "tools/bounded_output.h"

namespace kw {

enum class GrepNames {
  // grep searched a folder: every result line starts with a file name.
  Given,
  // grep searched one file and names none.
  None,
};

// Turns grep's -Z output into result lines "name:number:line" for `text`.
// Not thread-safe.
class SearchResults final : public OutputReceiver {
 public:
  SearchResults(BoundedText& text, GrepNames names) : m_text(text), m_names(names) {}

  void append(std::string_view bytes) override;
  void finish() override;
  bool settled() const override { return m_text.settled(); }

 private:
  void append_name(std::string& out) const;

  BoundedText& m_text;
  GrepNames m_names;
  bool m_in_name = true;
  // The start of a name whose end has not arrived yet.
  std::string m_name;
  // The latest piece rebuilt; kept to reuse its memory for the next piece.
  std::string m_rebuilt;
};

}  // namespace kw
