#pragma once

// The turns that are running, by conversation: what stop_generation reaches.
// A stop request is kept per conversation, not per turn: every running turn
// of the conversation sees it, and the next turn of that conversation starts
// with it cleared. With no turn running, a stop request has nothing to stop
// and is dropped.

#include <map>
#include <stop_token>
#include <string>

#include "core/guarded.h"

namespace kw {

class RunningTurns {
 public:
  // A turn's place in the table for as long as it lives. Movable only.
  class Entry {
   public:
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    ~Entry();

    // Whether the user asked the conversation to stop since this turn (or a
    // later one of the same conversation) began. Takes the table's lock for
    // the look-up alone. Thread-safe.
    bool stop_requested() const;

   private:
    friend class RunningTurns;
    Entry(RunningTurns& table, std::string conversation_id)
        : m_table(&table), m_conversation_id(std::move(conversation_id)) {}

    RunningTurns* m_table;
    std::string m_conversation_id;
  };

  // Registers a turn of `conversation_id` and clears the conversation's old
  // stop request, which must not stop the new turn. Thread-safe.
  Entry begin(const std::string& conversation_id);

  // Asks every running turn of `conversation_id` to stop at its next check
  // point. Thread-safe; returns at once.
  void request_stop(const std::string& conversation_id);

 private:
  struct Conversation {
    std::stop_source stop;
    int turns = 0;
  };

  void end(const std::string& conversation_id);

  // Conversation id → its stop source and how many of its turns run. An
  // unusable (poisoned) table records nothing and finds nothing.
  Guarded<std::map<std::string, Conversation>> m_conversations;
};

}  // namespace kw
