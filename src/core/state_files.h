#pragma once

// The small JSON files of the data folder and the records they hold.
//
// Loading rule: a missing or unreadable file, one that is not JSON or not an
// object, or one with a known key of the wrong type gives the record's
// defaults, whole; unknown keys are ignored and dropped at the next save.

#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/json.h"
#include "core/result.h"

namespace kw {

inline constexpr const char* SETTINGS_FILE = "settings.json";
inline constexpr const char* SESSION_FILE = "session.json";
inline constexpr const char* WORKSPACES_FILE = "workspaces.json";
inline constexpr const char* CONVERSATIONS_FILE = "conversations.json";

// Reads `data_dir/name` as UTF-8 JSON; nothing when it is missing, unreadable,
// not valid UTF-8 or not valid JSON.
std::optional<Json> read_state_file(const std::string& data_dir, const std::string& name);

// Creates `data_dir` with its missing parents. The folder itself, history,
// session and all, is for its owner alone: it gets permission bits 0700, and
// an existing folder open to others is narrowed to them. The error is the
// operating system's text.
Result<void> create_data_dir(const std::string& data_dir);

// Readies the data folder at start-up: creates or narrows it as
// `create_data_dir` does, and removes the temporary files of saves that a
// crash interrupted. Only files named as `write_state_file` names its own
// temporaries, for the files above, and untouched for a while are removed,
// so a save of another running instance is never disturbed.
void prepare_data_dir(const std::string& data_dir);

// Creates the data folder as `create_data_dir` does, then replaces
// `data_dir/name` with the pretty-printed value through a temporary file, so
// that a crash or a full disk never leaves a partial file. The file gets
// permission bits 0600. The error is the operating system's text.
Result<void> write_state_file(const std::string& data_dir, const std::string& name,
                              const Json& value);

Settings settings_from_json(const std::optional<Json>& value);
Session session_from_json(const std::optional<Json>& value);
Workspaces workspaces_from_json(const std::optional<Json>& value);

Json settings_to_json(const Settings& settings);
Json session_to_json(const Session& session);
Json workspaces_to_json(const Workspaces& workspaces);

Settings load_settings(const std::string& data_dir);
Session load_session(const std::string& data_dir);
Workspaces load_workspaces(const std::string& data_dir);

// Write the record's file while holding its lock, so two saves of one file
// never interleave. A failure is ignored (the in-memory change stands and the
// next save tries again); a poisoned record is not saved.
void save_settings(AppState& state);
void save_session(AppState& state);
void save_workspaces(AppState& state);

}  // namespace kw
