#include "agent/permissions.h"

#include <future>
#include <mutex>

#include "agent/events.h"
#include "core/text.h"

namespace kw {
namespace {

struct ResolvePermissionArguments {
  std::string request_id;
  std::string decision;
  static constexpr auto FIELDS =
      std::make_tuple(field("requestId", &ResolvePermissionArguments::request_id),
                      field("decision", &ResolvePermissionArguments::decision));
};

// The first word of valid UTF-8 text: up to the first Unicode white space
// after the leading white space.
std::string_view first_word(std::string_view text) {
  const std::string_view rest = trim_unicode_whitespace(text);
  std::size_t index = 0;
  while (index < rest.size()) {
    std::size_t next = index;
    if (is_unicode_whitespace(next_scalar(rest, next))) break;
    index = next;
  }
  return rest.substr(0, index);
}

std::string command_text(const Json& args) {
  if (!args.is_object()) return {};
  const auto command = args.find("command");
  return command != args.end() && command->is_string() ? command->get<std::string>() : std::string();
}

// Takes the request's slot out of the table; the caller may then answer it.
std::optional<std::promise<std::string>> take_pending(AppState& state, const std::string& request_id) {
  auto pending = state.pending_permissions.lock();
  if (!pending) return std::nullopt;
  const auto found = (*pending)->find(request_id);
  if (found == (*pending)->end()) return std::nullopt;
  std::promise<std::string> slot = std::move(found->second);
  (*pending)->erase(found);
  return slot;
}

Result<Json> resolve_permission(CommandContext& context, const ResolvePermissionArguments& arguments) {
  if (auto slot = take_pending(context.state, arguments.request_id)) {
    slot->set_value(arguments.decision);
  }
  return Json(nullptr);
}

Result<Json> list_permissions(CommandContext& context, const NoArguments&) {
  Json keys = Json::array();
  if (auto grants = context.state.grants.copy()) {
    for (const std::string& key : *grants) keys.push_back(key);  // a std::set is in byte order
  }
  return keys;
}

Result<Json> reset_permissions(CommandContext& context, const NoArguments&) {
  if (auto grants = context.state.grants.lock()) (*grants)->clear();
  return Json(nullptr);
}

}  // namespace

bool needs_permission(std::string_view tool) {
  return tool == "write_file" || tool == "edit_file" || tool == "run_command";
}

std::string grant_key(std::string_view tool, const Json& args) {
  if (tool == "run_command") return "run_command:" + std::string(first_word(command_text(args)));
  return std::string(tool);
}

bool grant_may_cover(std::string_view tool, const Json& args) {
  if (tool != "run_command") return true;
  return command_text(args).find_first_of(";&|`()<>\n\r") == std::string::npos;
}

void add_grant(AppState& state, const std::string& key) {
  if (auto grants = state.grants.lock()) (*grants)->insert(key);
}

std::string ask_permission(AppState& state, EventSink& events, const PermissionRequest& request,
                           std::stop_token shutdown, std::chrono::milliseconds time_limit) {
  if (grant_may_cover(request.tool, request.args)) {
    const std::string key = grant_key(request.tool, request.args);
    if (auto grants = state.grants.lock(); grants && (*grants)->contains(key)) return "allow";
  }

  std::promise<std::string> slot;
  std::future<std::string> decision = slot.get_future();
  if (auto pending = state.pending_permissions.lock()) {
    (**pending)[request.request_id] = std::move(slot);
  }
  emit_agent_event(events, "permission", request.conversation_id,
                   {{"args", request.args},
                    {"description", request.description},
                    {"requestId", request.request_id},
                    {"tool", request.tool}});

  // Quitting drops the slot, which ends the wait below as a refusal.
  const std::stop_callback on_shutdown(shutdown, [&] { take_pending(state, request.request_id); });
  if (decision.wait_for(time_limit) != std::future_status::ready) {
    take_pending(state, request.request_id);
    return "deny";
  }
  try {
    return decision.get();
  } catch (const std::future_error&) {
    return "deny";  // the slot was dropped without a decision
  }
}

void register_permission_commands(CommandTable& table) {
  table.add("resolve_permission", RunsOn::Main, &resolve_permission);
  table.add("list_permissions", RunsOn::Main, &list_permissions);
  table.add("reset_permissions", RunsOn::Main, &reset_permissions);
}

}  // namespace kw
