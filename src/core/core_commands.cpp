#include "core/core_commands.h"

#include "core/files.h"
#include "core/folder_browsing.h"
#include "core/settings_commands.h"
#include "core/state_files.h"
#include "core/store.h"

namespace kw {

void register_core_commands(CommandTable& table) {
  register_settings_commands(table);
  register_store_commands(table);
  register_folder_browsing_commands(table);
}

std::unique_ptr<AppState> load_app_state(std::string data_dir, std::shared_ptr<HttpClient> client) {
  prepare_data_dir(data_dir);
  Settings settings = load_settings(data_dir);
  Session session = load_session(data_dir);
  // A session file from before origins were kept: its token was issued by
  // the server stored alongside it.
  if (session.token && !session.origin)
    session.origin = settings.base_url;
  Workspaces workspaces = load_workspaces(data_dir);
  return std::make_unique<AppState>(std::move(data_dir), std::move(client), std::move(settings),
                                    std::move(session), std::move(workspaces));
}

}  // namespace kw
