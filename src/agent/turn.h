#pragma once

// One agent turn, from send_message to agent:done: up to twelve cycles of
// completion request, tool calls (asking permission where needed) and
// results sent back, then one last request after the budget message.

#include <chrono>
#include <memory>
#include <string>

#include "agent/permissions.h"
#include "core/dispatcher.h"
#include "tools/tool_outcome.h"

namespace kw {

inline constexpr int TOOL_CYCLE_BUDGET = 12;
inline constexpr const char* BUDGET_MESSAGE =
    "You've used the tool budget for this turn. Summarise what you did and what's left, with no "
    "further tool blocks.";
inline constexpr const char* DECLINED_RESULT = "Declined by the user.";

// The waits of a turn. The product uses the defaults; tests shorten them.
struct TurnLimits {
  std::chrono::milliseconds permission_wait = PERMISSION_TIME_LIMIT;
  std::chrono::seconds command_time_limit = COMMAND_TIME_LIMIT;
};

// send_message (worker) and stop_generation (main). The turns ask
// `permissions` before calls that write or run.
void register_turn_commands(CommandTable& table, std::shared_ptr<PermissionBroker> permissions,
                            TurnLimits limits = {});

// The turn and permission commands around one permission broker.
void register_agent_commands(CommandTable& table, TurnLimits limits = {});

}  // namespace kw
