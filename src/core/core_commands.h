#pragma once

#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/dispatcher.h"

namespace kw {

// The commands this layer owns: settings and workspaces, the conversation
// store and folder browsing.
void register_core_commands(CommandTable& table);

// The start-up steps that need no window: creates `data_dir` (a failure is
// ignored: reads then find nothing and saves fail silently), loads the three
// state files by the loading rule and builds the state record.
std::unique_ptr<AppState> load_app_state(std::string data_dir, std::shared_ptr<HttpClient> client);

}  // namespace kw
