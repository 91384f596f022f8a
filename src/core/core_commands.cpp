#include "core/core_commands.h"

#include "core/files.h"
#include "core/folder_browsing.h"
#include "core/settings_commands.h"
#include "core/state_files.h"
#include "core/store.h"

namespace kw {
namespace {

struct UndoToolCallsArguments {
  std::vector<std::string> ids;
  static constexpr auto FIELDS = std::make_tuple(field("ids", &UndoToolCallsArguments::ids));
};

Result<Json> undo_tool_calls(CommandContext& context, const UndoToolCallsArguments& arguments) {
  if (auto undone = context.state.checkpoints.undo(arguments.ids); !undone)
    return fail(std::move(undone.error()));
  return Json(nullptr);
}

}  // namespace

void register_core_commands(CommandTable& table) {
  // Reads and rewrites whole files: off the main thread.
  table.add("undo_tool_calls", RunsOn::Worker, &undo_tool_calls);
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
