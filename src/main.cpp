// The process entry: wires every subsystem's commands into one table and
// hands it, with the start-up hook, to the shell, which runs until the window
// closes.

#include <memory>
#include <string>
#include <utility>

#include "app_commands.h"
#include "core/core_commands.h"
#include "core/data_dir.h"
#include "net/http_client.h"
#include "shell/shell.h"

int main() {
  kw::ShellSetup setup;
  kw::register_all_commands(setup.commands);
  setup.build_state = []() -> std::unique_ptr<kw::AppState> {
    std::string data_dir = kw::resolve_data_dir();
    std::shared_ptr<kw::HttpClient> client = kw::make_http_client();
    // Not even a client with libcurl's defaults: the program cannot work.
    if (!client)
      return nullptr;
    return kw::load_app_state(std::move(data_dir), std::move(client));
  };
  return kw::run_shell(std::move(setup));
}
