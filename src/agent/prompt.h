#pragma once

// The message list a turn starts from: instructions as the first user
// message, a fixed acknowledgement, then the newest part of the conversation.
// Computed once per turn.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/arguments.h"
#include "core/platform.h"

namespace kw {

struct ChatTurn {
  std::string role;
  std::string content;

  bool operator==(const ChatTurn&) const = default;
  static constexpr auto FIELDS =
      std::make_tuple(field("role", &ChatTurn::role), field("content", &ChatTurn::content));
};

inline constexpr std::size_t HISTORY_WINDOW = 50;
inline constexpr std::size_t LISTING_LIMIT = 60;

// "code" for the Code page, "agent" for the Work page, "chat" for anything else.
std::string page_mode(std::string_view page);

// A copy of the page's working folder: the Code or Work folder, never one for
// the Chat page or any other text; none when the record is poisoned.
std::optional<std::string> working_folder_for(AppState& state, std::string_view page);

// At most 60 top-level names (folders with a trailing "/") and "…" once the
// 60th is reached, sorted by bytes and joined by two spaces. Hidden names,
// "target" and "node_modules" are skipped; problems only shorten the listing.
std::string folder_listing(const std::string& folder);

// The instruction text for the mode word and the folder context.
std::string system_prompt(std::string_view mode, const std::optional<std::string>& folder,
                          Platform platform = running_platform());

// The fixed acknowledgement that follows the instructions.
std::string priming_reply(Platform platform = running_platform());

// Instructions, acknowledgement, then the last 50 turns of `history` unchanged.
std::vector<ChatTurn> initial_messages(const std::string& system_prompt,
                                       const std::vector<ChatTurn>& history,
                                       Platform platform = running_platform());

}  // namespace kw
