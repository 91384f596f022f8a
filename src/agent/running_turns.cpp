/*
 * Keeps a count of running turns and one stop_source for each conversation. begin adds a turn and
 * returns an Entry whose destructor calls end. end drops the conversation once its count reaches
 * zero, so a later request_stop finds nothing.
 */
#include "agent/running_turns.h"

#include <utility>

namespace kw {

// Nulls the moved-from pointer, so only the Entry that receives it ends the turn.
RunningTurns::Entry::Entry(Entry&& other) noexcept
    : m_table(std::exchange(other.m_table, nullptr)),
      m_conversation_id(std::move(other.m_conversation_id)) {}

RunningTurns::Entry::~Entry() {
  if (m_table != nullptr)
    m_table->end(m_conversation_id);
}

bool RunningTurns::Entry::stop_requested() const {
  auto conversations = m_table->m_conversations.lock();
  // An unusable table, or a conversation that is gone, reads as not stopped.
  if (!conversations)
    return false;
  const auto found = (*conversations)->find(m_conversation_id);
  return found != (*conversations)->end() && found->second.stop.stop_requested();
}

RunningTurns::Entry RunningTurns::begin(const std::string& conversation_id) {
  // The Entry is returned even when the lock fails; its end then finds nothing to count down.
  if (auto conversations = m_conversations.lock()) {
    Conversation& conversation = (**conversations)[conversation_id];
    // A stop source cannot be un-requested; a fresh one clears the request
    // for every turn of the conversation, as they all look it up by id.
    if (conversation.stop.stop_requested())
      conversation.stop = std::stop_source();
    ++conversation.turns;
  }
  return Entry(*this, conversation_id);
}

void RunningTurns::request_stop(const std::string& conversation_id) {
  auto conversations = m_conversations.lock();
  if (!conversations)
    return;
  const auto found = (*conversations)->find(conversation_id);
  if (found != (*conversations)->end())
    found->second.stop.request_stop();
}

void RunningTurns::end(const std::string& conversation_id) {
  auto conversations = m_conversations.lock();
  if (!conversations)
    return;
  const auto found = (*conversations)->find(conversation_id);
  if (found != (*conversations)->end() && --found->second.turns <= 0)
    (*conversations)->erase(found);
}

}  // namespace kw
