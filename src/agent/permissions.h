#pragma once

// Asks the user before a call that writes or runs, unless a standing grant
// covers it, and owns the commands around permissions.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.h"
#include "core/event_sink.h"
#include "core/guarded.h"
#include "core/json.h"

namespace kw {

// How long a call waits for the user's answer before it counts as declined.
inline constexpr std::chrono::milliseconds PERMISSION_TIME_LIMIT = std::chrono::seconds(900);

enum class PermissionDecision {
  Allow,
  // Allow, and keep a standing grant for calls the same grant key covers.
  Always,
  Deny,
};

// "allow" and "always" as such; any other answer declines.
PermissionDecision parse_decision(std::string_view answer);

// True for the three tools that change the computer, which always ask
// (reads ask only for some paths: see `permission_need`).
bool needs_permission(std::string_view tool);

// "write_file", "edit_file", or "run_command:" and the command's first word.
std::string grant_key(std::string_view tool, const Json& args);

// A run_command line holding `; & | ` ( ) < >` or a line break is always asked
// about: a grant for its first word must not cover what it chains after it.
// So is a line holding anything but printable ASCII and tab: a no-break space
// or an invisible character would make the shell start another program than
// the word the grant names.
bool grant_may_cover(std::string_view tool, const Json& args);

struct PermissionRequest {
  std::string conversation_id;
  std::string request_id;
  std::string tool;
  Json args;
  std::string description;
  // One sentence that says why, where the tool alone does not tell.
  std::string reason;
  // No standing grant covers the call: it is asked every time.
  bool every_time = false;
  // Gives keys that show what the call would do (a write's `diff` or
  // `previewError`), added to the request as they are. Called only when the
  // user is asked, so a call a grant covers reads and compares nothing.
  std::function<Json()> preview = {};
};

// The agent's bookkeeping of permissions: the standing grants and the
// requests waiting for the user. They live in memory only; every start
// begins with none. Thread-safe: each table has its own lock, never two are
// held at once, and none is held while waiting.
class PermissionBroker {
 public:
  // The user's decision for the call: `Allow` at once when a grant covers
  // it; otherwise emits agent:permission and waits, holding no lock, for
  // `resolve` to deliver a decision. No answer within `time_limit`, or the
  // application shutting down, gives `Deny`. Call from the turn's worker
  // thread.
  PermissionDecision ask(EventSink& events, const PermissionRequest& request,
                         std::stop_token shutdown,
                         std::chrono::milliseconds time_limit = PERMISSION_TIME_LIMIT);

  // Delivers the decision to the request waiting under `request_id`; an
  // unknown, late or repeated answer is ignored.
  void resolve(const std::string& request_id, PermissionDecision decision);

  // Adds a standing grant (the "always" decision); nothing when poisoned.
  void add_grant(const std::string& key);
  // The grant keys in byte order.
  std::vector<std::string> grants();
  void reset_grants();
  // Drops one standing grant; a key that is not held changes nothing.
  void revoke_grant(const std::string& key);

  // How many requests wait for an answer.
  std::size_t pending_count();

 private:
  // Takes the request's slot out of the table; the caller may then answer it.
  std::optional<std::promise<PermissionDecision>> take_pending(const std::string& request_id);

  // Standing grants, e.g. "write_file" or "run_command:git".
  Guarded<std::set<std::string>> m_grants;
  // Request id → the one-shot slot that carries the user's decision.
  Guarded<std::map<std::string, std::promise<PermissionDecision>>> m_pending;
};

// resolve_permission, list_permissions, reset_permissions, revoke_permission, all answered by
// `broker`, which the turns share.
void register_permission_commands(CommandTable& table, std::shared_ptr<PermissionBroker> broker);

}  // namespace kw
