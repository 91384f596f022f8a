#include "agent/permissions.h"

#include <algorithm>
#include <mutex>

#include "agent/events.h"
#include "core/text.h"
#include "tools/tool_arguments.h"
#include "tools/tool_table.h"

namespace kw {
namespace {

struct ResolvePermissionArguments {
  std::string request_id;
  std::string decision;
  static constexpr auto FIELDS =
      std::make_tuple(field("requestId", &ResolvePermissionArguments::request_id),
                      field("decision", &ResolvePermissionArguments::decision));
};

struct RevokePermissionArguments {
  std::string grant;
  static constexpr auto FIELDS = std::make_tuple(field("grant", &RevokePermissionArguments::grant));
};

// The first word of valid UTF-8 text: up to the first Unicode white space
// after the leading white space.
std::string_view first_word(std::string_view text) {
  const std::string_view rest = trim_unicode_whitespace(text);
  std::size_t index = 0;
  while (index < rest.size()) {
    std::size_t next = index;
    if (is_unicode_whitespace(next_scalar(rest, next)))
      break;
    index = next;
  }
  return rest.substr(0, index);
}

// The first word as zsh splits it: it skips and ends at spaces, tabs and
// line breaks only, so a no-break space is part of the word.
std::string_view shell_first_word(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n";
  const std::size_t start = text.find_first_not_of(BLANKS);
  if (start == std::string_view::npos)
    return {};
  const std::string_view rest = text.substr(start);
  return rest.substr(0, rest.find_first_of(BLANKS));
}

// Printable ASCII and tab: the only text whose every character the user
// sees in the prompt and the shell reads the way the prompt shows it.
bool is_plain_command_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool covers_command_word(std::string_view tool) {
  const ToolRow* row = find_tool(tool);
  return row != nullptr && row->grant == GrantScope::CommandWord;
}

std::string command_text(const Json& args) {
  return described_arguments(args).command;
}

}  // namespace

PermissionDecision parse_decision(std::string_view answer) {
  if (answer == "allow")
    return PermissionDecision::Allow;
  if (answer == "always")
    return PermissionDecision::Always;
  return PermissionDecision::Deny;
}

bool needs_permission(std::string_view tool) {
  const ToolRow* row = find_tool(tool);
  return row != nullptr && row->asks(Json::object(), ToolContext{}).asks != ToolAsks::Never;
}

std::string grant_key(std::string_view tool, const Json& args) {
  if (!covers_command_word(tool))
    return std::string(tool);
  return std::string(tool) + ":" + std::string(first_word(command_text(args)));
}

bool grant_may_cover(std::string_view tool, const Json& args) {
  if (!covers_command_word(tool))
    return true;
  const std::string command = command_text(args);
  if (command.find_first_of(";&|`()<>\n\r") != std::string::npos)
    return false;
  // A grant covers what the user saw: the word it was given for must be the
  // very program the shell starts.
  return is_plain_command_text(command) && shell_first_word(command) == first_word(command);
}

std::optional<std::promise<PermissionDecision>> PermissionBroker::take_pending(
    const std::string& request_id) {
  auto pending = m_pending.lock();
  if (!pending)
    return std::nullopt;
  const auto found = (*pending)->find(request_id);
  if (found == (*pending)->end())
    return std::nullopt;
  std::promise<PermissionDecision> slot = std::move(found->second);
  (*pending)->erase(found);
  return slot;
}

void PermissionBroker::resolve(const std::string& request_id, PermissionDecision decision) {
  if (auto slot = take_pending(request_id))
    slot->set_value(decision);
}

void PermissionBroker::add_grant(const std::string& key) {
  if (auto grants = m_grants.lock())
    (*grants)->insert(key);
}

std::vector<std::string> PermissionBroker::grants() {
  const auto grants = m_grants.copy();
  if (!grants)
    return {};
  return {grants->begin(), grants->end()};  // a std::set is in byte order
}

void PermissionBroker::reset_grants() {
  if (auto grants = m_grants.lock())
    (*grants)->clear();
}

void PermissionBroker::revoke_grant(const std::string& key) {
  if (auto grants = m_grants.lock())
    (*grants)->erase(key);
}

std::size_t PermissionBroker::pending_count() {
  const auto pending = m_pending.lock();
  return pending ? (*pending)->size() : 0;
}

PermissionDecision PermissionBroker::ask(EventSink& events, const PermissionRequest& request,
                                         std::stop_token shutdown,
                                         std::chrono::milliseconds time_limit) {
  if (!request.every_time && grant_may_cover(request.tool, request.args)) {
    const std::string key = grant_key(request.tool, request.args);
    if (auto grants = m_grants.lock(); grants && (*grants)->contains(key)) {
      return PermissionDecision::Allow;
    }
  }

  std::promise<PermissionDecision> slot;
  std::future<PermissionDecision> decision = slot.get_future();
  if (auto pending = m_pending.lock()) {
    (**pending)[request.request_id] = std::move(slot);
  }
  Json payload = {{"args", request.args},
                  // The user decides on what this line shows, so nothing in
                  // it may hide or pass for a space.
                  {"description", show_invisible(request.description)},
                  {"requestId", request.request_id},
                  {"tool", request.tool}};
  if (!request.reason.empty())
    payload["reason"] = show_invisible(request.reason);
  if (request.preview) {
    if (Json preview = request.preview(); preview.is_object())
      payload.update(preview);
  }
  emit_agent_event(events, "permission", request.conversation_id, std::move(payload));

  // Quitting drops the slot, which ends the wait below as a refusal.
  const std::stop_callback on_shutdown(shutdown, [&] { take_pending(request.request_id); });
  if (decision.wait_for(time_limit) != std::future_status::ready) {
    take_pending(request.request_id);
    return PermissionDecision::Deny;
  }
  try {
    return decision.get();
  } catch (const std::future_error&) {
    return PermissionDecision::Deny;  // the slot was dropped without a decision
  }
}

void register_permission_commands(CommandTable& table, std::shared_ptr<PermissionBroker> broker) {
  table.add<ResolvePermissionArguments>(
      "resolve_permission", RunsOn::Main,
      [broker](CommandContext&, const ResolvePermissionArguments& arguments) -> Result<Json> {
        broker->resolve(arguments.request_id, parse_decision(arguments.decision));
        return Json(nullptr);
      });
  table.add<NoArguments>("list_permissions", RunsOn::Main,
                         [broker](CommandContext&, const NoArguments&) -> Result<Json> {
                           Json keys = Json::array();
                           for (std::string& key : broker->grants())
                             keys.push_back(std::move(key));
                           return keys;
                         });
  table.add<NoArguments>("reset_permissions", RunsOn::Main,
                         [broker](CommandContext&, const NoArguments&) -> Result<Json> {
                           broker->reset_grants();
                           return Json(nullptr);
                         });
  table.add<RevokePermissionArguments>(
      "revoke_permission", RunsOn::Main,
      [broker](CommandContext&, const RevokePermissionArguments& arguments) -> Result<Json> {
        broker->revoke_grant(arguments.grant);
        return Json(nullptr);
      });
}

}  // namespace kw
