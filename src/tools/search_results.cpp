#include "tools/search_results.h"

#include "core/text.h"

namespace kw {

void SearchResults::append_name(std::string& out) const {
  std::string shown;
  if (m_name.starts_with("./")) {
    shown = m_folder == "/" ? "" : m_folder;
    shown.append(std::string_view(m_name).substr(1));
  } else {
    shown = m_name;
  }
  out.append(escape_control_characters(decode_utf8_lossy(shown)));
}

void SearchResults::append(std::string_view bytes) {
  if (!m_named) {
    m_text.append(bytes);
    return;
  }
  m_rebuilt.clear();
  while (!bytes.empty()) {
    if (m_in_name) {
      const std::size_t end = bytes.find('\0');
      if (end == std::string_view::npos) {
        m_name.append(bytes);
        break;
      }
      m_name.append(bytes.substr(0, end));
      append_name(m_rebuilt);
      m_rebuilt.push_back(':');
      m_name.clear();
      m_in_name = false;
      bytes.remove_prefix(end + 1);
    } else {
      // The line itself stays as grep wrote it: it cannot hold a line break.
      const std::size_t end = bytes.find('\n');
      const std::size_t taken = end == std::string_view::npos ? bytes.size() : end + 1;
      m_rebuilt.append(bytes.substr(0, taken));
      m_in_name = end != std::string_view::npos;
      bytes.remove_prefix(taken);
    }
  }
  m_text.append(m_rebuilt);
}

void SearchResults::finish() {
  // A name cut off by the end of the output is still only a name.
  if (!m_name.empty()) {
    m_rebuilt.clear();
    append_name(m_rebuilt);
    m_text.append(m_rebuilt);
    m_name.clear();
  }
  m_text.finish();
}

}  // namespace kw
