#pragma once

#include "core/dispatcher.h"

namespace kw {

// The commands of the service connection: api_request and the six account
// commands.
void register_net_commands(CommandTable& table);

}  // namespace kw
