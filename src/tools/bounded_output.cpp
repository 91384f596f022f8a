#include "tools/bounded_output.h"

#include "core/text.h"

namespace kw {
namespace {

constexpr std::string_view TRUNCATION_LINE = "\n\xE2\x80\xA6 (truncated)";

// Number of bytes at the end of `bytes` that begin a well-formed sequence the
// next bytes could still complete. Any other ending decodes the same whatever
// follows, so it can be decoded now.
std::size_t unfinished_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((lead & 0xC0) == 0x80)
      continue;  // a continuation byte: look further back
    if (lead < 0xC2 || lead > 0xF4)
      return 0;
    const std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (back >= needed)
      return 0;
    if (back >= 2) {
      // Only the first continuation byte has a narrower range for some leads.
      const auto second = static_cast<unsigned char>(bytes[bytes.size() - back + 1]);
      unsigned low = 0x80;
      unsigned high = 0xBF;
      if (lead == 0xE0)
        low = 0xA0;
      if (lead == 0xED)
        high = 0x9F;
      if (lead == 0xF0)
        low = 0x90;
      if (lead == 0xF4)
        high = 0x8F;
      if (second < low || second > high)
        return 0;
    }
    return back;
  }
  return 0;
}

bool holds_non_whitespace(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    if (!is_unicode_whitespace(next_scalar(text, index)))
      return true;
  }
  return false;
}

}  // namespace

std::string truncate_output(std::string_view text) {
  const std::string_view kept = first_scalars(text, RESULT_CHARACTER_LIMIT);
  if (kept.size() == text.size())
    return std::string(text);
  std::string cut(kept);
  cut.append(TRUNCATION_LINE);
  return cut;
}

void BoundedText::append(std::string_view bytes) {
  if (settled() || bytes.empty())
    return;
  m_pending.append(bytes);
  const std::size_t ready = m_pending.size() - unfinished_tail(m_pending);
  if (ready == 0)
    return;
  m_decoded.clear();
  append_utf8_lossy(m_decoded, std::string_view(m_pending).substr(0, ready));
  take_decoded(m_decoded);
  m_pending.erase(0, ready);
}

void BoundedText::finish() {
  if (!m_pending.empty() && !settled()) {
    m_decoded.clear();
    append_utf8_lossy(m_decoded, m_pending);
    take_decoded(m_decoded);
  }
  m_pending.clear();
}

void BoundedText::take_decoded(std::string_view decoded) {
  if (!m_cut) {
    const std::string_view room = first_scalars(decoded, m_kept_limit - m_kept);
    m_text.append(room);
    m_kept += count_scalars(room);
    m_cut = room.size() < decoded.size();
  }
  if (!m_has_content)
    m_has_content = holds_non_whitespace(decoded);
}

}  // namespace kw
