#pragma once

// Reads the conversation records the application uploads and applies the
// same limits it does, so a client that skips them cannot store more.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "server/storage.h"

namespace kw::server {

inline constexpr std::size_t MAX_CONVERSATIONS_PER_SYNC = 10;
inline constexpr std::size_t MAX_TITLE_UNITS = 200;
inline constexpr std::size_t MAX_MESSAGES = 400;
inline constexpr std::size_t MAX_CONTENT_UNITS = 200'000;
inline constexpr const char* DEFAULT_TITLE = "New Chat";

// 8-4-4-4-12 hexadecimal digits with dashes, either letter case.
bool is_uuid(std::string_view text);

// The longest prefix of valid UTF-8 text that is at most `limit` UTF-16 code
// units long; a character that would be cut in half is left out whole.
std::string_view first_utf16_units(std::string_view text, std::size_t limit);

// The body of an upload → records to store. The error is the text the
// client is shown. Records left with no messages are dropped, as the
// application drops them. `updated_at` is the newest message's time (the
// creation time when that is later), so a device's own copy is never seen as
// older than what it uploaded.
Result<std::vector<ConversationRecord>> read_sync_upload(const Json& body, std::int64_t now);

// A stored record as the history reply gives it.
Json conversation_json(const ConversationRecord& record);

}  // namespace kw::server
