#pragma once

#include "core/dispatcher.h"

namespace kw {

// Every command of the program, from every subsystem: the one place where
// they are all wired into the table the window dispatches from.
void register_all_commands(CommandTable& table);

}  // namespace kw
