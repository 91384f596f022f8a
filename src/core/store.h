#pragma once

#include "core/dispatcher.h"

namespace kw {

// store_load and store_save: the interface's conversation list, kept as an
// opaque JSON value in conversations.json.
void register_store_commands(CommandTable& table);

}  // namespace kw
