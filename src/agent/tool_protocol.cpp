/*
 * Reads tool calls from fenced blocks of a finished reply. ToolBlockFilter hides the same blocks
 * while the reply streams. The section builders make the per-call texts that a cycle joins, and
 * format_tool_results wraps them into one user message.
 */
#include "agent/tool_protocol.h"

#include "core/text.h"

namespace kw {

std::vector<ToolCall> parse_tool_calls(std::string_view reply) {
  std::vector<ToolCall> calls;
  std::size_t position = 0;
  for (;;) {
    const std::size_t fence = reply.find(TOOL_FENCE, position);
    if (fence == std::string_view::npos)
      break;
    const std::size_t body_start = fence + TOOL_FENCE.size();
    // The closing fence is searched for after the opening one, so the opening fence's own
    // backticks cannot close it.
    const std::size_t closing = reply.find(CLOSING_FENCE, body_start);
    if (closing == std::string_view::npos)
      break;
    // Moves past the block before it is checked, so a skipped block does not stop later ones from
    // being found.
    position = closing + CLOSING_FENCE.size();

    const std::string_view body =
        trim_unicode_whitespace(reply.substr(body_start, closing - body_start));
    const std::optional<Json> value = parse_json(body);
    if (!value || !value->is_object())
      continue;
    const auto tool = value->find("tool");
    if (tool == value->end() || !tool->is_string())
      continue;
    const auto args = value->find("args");
    // Missing args become an empty object; args that are present are kept whatever their JSON
    // type.
    calls.push_back({tool->get<std::string>(), args == value->end() ? Json::object() : *args});
  }
  return calls;
}

std::string ToolBlockFilter::feed(std::string_view delta) {
  m_held.append(delta);
  std::string released;
  for (;;) {
    if (m_inside_block) {
      const std::size_t closing = m_held.find(CLOSING_FENCE);
      if (closing == std::string::npos) {
        // Block text is never shown: keep only what could begin the closing
        // fence, so a long block costs nothing per byte.
        const std::size_t keep = CLOSING_FENCE.size() - 1;
        if (m_held.size() > keep)
          m_held.erase(0, m_held.size() - keep);
        break;
      }
      m_held.erase(0, closing + CLOSING_FENCE.size());
      m_inside_block = false;
      // After a block closes, the rest of the held text is searched again for another fence.
      continue;
    }
    const std::size_t fence = m_held.find(TOOL_FENCE);
    if (fence != std::string::npos) {
      // Text before the fence is released; the fence itself is dropped.
      released.append(m_held, 0, fence);
      m_held.erase(0, fence + TOOL_FENCE.size());
      m_inside_block = true;
      continue;
    }
    if (m_held.size() <= TOOL_FENCE.size())
      break;
    // With 40 held bytes and no fence, the first 24 are released, cut back to a character
    // boundary, and the last 16 wait for the next delta.
    const std::size_t cut = utf8_boundary_before(m_held, m_held.size() - TOOL_FENCE.size());
    released.append(m_held, 0, cut);
    m_held.erase(0, cut);
    break;
  }
  return released;
}

std::string ToolBlockFilter::finish() {
  std::string rest;
  if (!m_inside_block)
    rest.swap(m_held);
  // Empties the filter even when an open block is discarded.
  m_held.clear();
  return rest;
}

std::string result_section(std::string_view tool, std::string_view text) {
  std::string section = "\n\n[";
  section.append(tool);
  section.append(" result]\n");
  section.append(text);
  return section;
}

std::string declined_section(std::string_view tool) {
  std::string section = "\n\n[";
  section.append(tool);
  section.append(
      "] The user declined this action. Do not retry it; suggest another approach or ask what "
      "they'd prefer.");
  return section;
}

std::optional<std::string> format_tool_results(std::string_view results) {
  if (trim_unicode_whitespace(results).empty())
    return std::nullopt;
  std::string content = "Tool results:";
  // Counts scalars, not bytes. Results of 30000 characters keep their first 28000, followed by the
  // truncation note.
  if (count_scalars(results) > TOOL_RESULTS_LIMIT) {
    content.append(first_scalars(results, TOOL_RESULTS_LIMIT));
    content.append("\n… (results truncated)");
  } else {
    content.append(results);
  }
  content.append("\n\nContinue.");
  return content;
}

}  // namespace kw
