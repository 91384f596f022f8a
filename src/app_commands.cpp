#include "app_commands.h"

#include "agent/permissions.h"
#include "agent/turn.h"
#include "core/core_commands.h"
#include "net/net_commands.h"

namespace kw {

void register_all_commands(CommandTable& table) {
  register_core_commands(table);
  register_net_commands(table);
  register_permission_commands(table);
  register_turn_commands(table);
}

}  // namespace kw
