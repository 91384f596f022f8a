#pragma once

// The messages between the page's bridge script and the shell, as text. No
// GTK here. Page → shell: one JSON object per message. Shell → page: a batch
// of replies and events, delivered by one script whose only variable part is
// a JSON string literal, so nothing the core produces can run as code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kw {

enum class BridgeMessageKind {
  // A command for the dispatcher.
  Call,
  // A helper of the shell itself (folder picker, opening a link, dragging).
  Shell,
};

struct BridgeMessage {
  BridgeMessageKind kind;
  // The page instance that sent the call; echoed in the reply so a reloaded
  // page never takes a reply meant for its predecessor.
  std::string page;
  // Absent for messages that want no reply.
  std::optional<std::uint64_t> id;
  std::string name;
  // The argument value as the page sent it (an object, or anything else for
  // the dispatcher to reject).
  Json args;
};

// Reads one message: {"kind": "call"|"shell", "page": text, "id": whole
// number, "name": text, "args": any}. `page` and `id` may be absent (and
// `id` null); a missing `args` is an empty object. An error text for
// anything else.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// One reply as a batch item: {"id":..,"ok":<result>,"page":..} or
// {"error":<text>,"id":..,"page":..}. Thread-safe.
std::string reply_item(std::string_view page, std::uint64_t id, const Result<Json>& result);

// One event as a batch item: {"event":<name>,"payload":<payload>}. Thread-safe.
std::string event_item(std::string_view name, std::string_view payload);

// The global the relay script defines in its private script world.
inline constexpr std::string_view RELAY_GLOBAL = "kestrovaRelay";

// The script that hands `items` to the page, in order:
//   kestrovaRelay.deliver("[item,item,...]")
// The batch is passed as one escaped string, never spliced in as code.
std::string delivery_script(const std::vector<std::string>& items);

}  // namespace kw
