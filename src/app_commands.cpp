/*
 * Fills the one command table from the core, network and agent subsystems, in that order.
 */
#include "app_commands.h"

#include "agent/turn.h"
#include "core/core_commands.h"
#include "net/net_commands.h"

namespace kw {

void register_all_commands(CommandTable& table) {
  register_core_commands(table);
  register_net_commands(table);
  register_agent_commands(table);
}

}  // namespace kw
