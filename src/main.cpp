// The process entry: wires every subsystem's commands into one table and
// hands it, with the start-up hook, to the shell, which runs until the window
// closes.

#include <memory>
#include <utility>

#include "agent/permissions.h"
#include "core/core_commands.h"
#include "core/data_dir.h"
#include "shell/shell.h"

int main() {
  kw::ShellSetup setup;
  kw::register_core_commands(setup.commands);
  kw::register_permission_commands(setup.commands);
  setup.build_state = [] { return kw::load_app_state(kw::resolve_data_dir(), nullptr); };
  return kw::run_shell(std::move(setup));
}
