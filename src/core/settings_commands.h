#pragma once

#include "core/dispatcher.h"

namespace kw {

// get_settings, set_settings, get_workspaces, set_workspace.
void register_settings_commands(CommandTable& table);

}  // namespace kw
