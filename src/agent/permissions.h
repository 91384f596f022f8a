#pragma once

// Asks the user before a call that writes or runs, unless a standing grant
// covers it, and owns the commands around permissions.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/dispatcher.h"
#include "core/event_sink.h"
#include "core/json.h"

namespace kw {

inline constexpr std::chrono::milliseconds PERMISSION_TIME_LIMIT = std::chrono::seconds(900);

// True for the three tools that change the computer.
bool needs_permission(std::string_view tool);

// "write_file", "edit_file", or "run_command:" and the command's first word.
std::string grant_key(std::string_view tool, const Json& args);

// A run_command line holding `; & | ` ( ) < >` or a line break is always asked
// about: a grant for its first word must not cover what it chains after it.
bool grant_may_cover(std::string_view tool, const Json& args);

struct PermissionRequest {
  std::string conversation_id;
  std::string request_id;
  std::string tool;
  Json args;
  std::string description;
};

// The user's decision for the call: "allow" at once when a grant covers it;
// otherwise emits agent:permission and waits, holding no lock, for
// resolve_permission to deliver a decision. No answer within `time_limit`, or
// the application shutting down, gives "deny". Thread-safe; call from the
// turn's worker thread.
std::string ask_permission(AppState& state, EventSink& events, const PermissionRequest& request,
                           std::stop_token shutdown,
                           std::chrono::milliseconds time_limit = PERMISSION_TIME_LIMIT);

// Adds a standing grant (the "always" decision); nothing when poisoned.
void add_grant(AppState& state, const std::string& key);

// resolve_permission, list_permissions, reset_permissions.
void register_permission_commands(CommandTable& table);

}  // namespace kw
