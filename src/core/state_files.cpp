/*
 * Reads, writes and prepares the JSON state files of the data folder. Loading runs
 * `read_state_file`, then `parse_json`, then `record_from_json`, and any failure gives the
 * record's defaults. Saving turns a record into JSON and passes it to `write_state_file`, which
 * ensures the folder exists for its owner alone and replaces the file atomically in pretty layout.
 * The `save_*` functions hold the record's lock for the whole write. `prepare_data_dir` sets up
 * the folder at start-up and removes old temporary files.
 */
#include "core/state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/files.h"
#include "core/os_error.h"

namespace kw {
namespace {

// The loading rule: any problem gives the record's defaults, whole.
template <typename Record>
Record record_from_json(const std::optional<Json>& value) {
  if (!value)
    return {};
  // A known key of the wrong type fails the decode, which also gives the defaults.
  auto decoded = decode_json<Record>(*value);
  return decoded ? std::move(*decoded) : Record{};
}

// An absent text is written as null, so its key is always present in the file.
Json optional_text_to_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// A save still in progress touches its temporary file within seconds.
constexpr auto STALE_TEMPORARY_AGE = std::chrono::minutes(10);

// The name `replace_file_atomically` gives the temporary file of one of our
// state files: a dot, the file's name, a dot, eight lower-case hexadecimal
// digits, ".tmp".
bool is_own_temporary_name(std::string_view name) {
  constexpr std::string_view SUFFIX = ".tmp";
  constexpr std::size_t ID_LENGTH = 8;
  for (const char* file : {SETTINGS_FILE, SESSION_FILE, WORKSPACES_FILE, CONVERSATIONS_FILE}) {
    const std::string prefix = "." + std::string(file) + ".";
    // The length is checked before the prefix and the suffix, so the `substr` below stays in
    // range. For example, ".settings.json.0a1b2c3d.tmp" is 15 + 8 + 4 = 27 characters.
    if (name.size() != prefix.size() + ID_LENGTH + SUFFIX.size() || !name.starts_with(prefix) ||
        !name.ends_with(SUFFIX)) {
      continue;
    }
    const std::string_view id = name.substr(prefix.size(), ID_LENGTH);
    // Upper-case hexadecimal digits do not match.
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

}  // namespace

std::optional<Json> read_state_file(const std::string& data_dir, const std::string& name) {
  const auto contents = read_whole_file(data_dir + "/" + name);
  if (!contents)
    return std::nullopt;
  return parse_json(*contents);
}

Result<void> create_data_dir(const std::string& data_dir) {
  // An empty path or one holding NUL gets the text for EINVAL.
  if (data_dir.empty() || data_dir.find('\0') != std::string::npos) {
    return fail(os_error_text(EINVAL));
  }
  // A slash at position 0, as in "/data", has only the root above it, so no parents are created;
  // "/home/u/.app" creates "/home/u" first.
  if (const auto slash = data_dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto parents = create_folders(data_dir.substr(0, slash)); !parents)
      return parents;
  }
  // An existing entry is accepted here, and the `stat` that follows checks that it is a folder.
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(os_error_text(errno));
  struct stat info {};
  if (::stat(data_dir.c_str(), &info) != 0)
    return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode))
    return fail(os_error_text(ENOTDIR));
  // Without a home folder the data folder is the current one, which is not
  // ours to narrow.
  if ((info.st_mode & 077) != 0 && data_dir != "." && info.st_uid == ::geteuid()) {
    if (::chmod(data_dir.c_str(), info.st_mode & 0700) != 0)
      return fail(os_error_text(errno));
  }
  return {};
}

void prepare_data_dir(const std::string& data_dir) {
  if (!create_data_dir(data_dir))
    return;
  // The current time comes from the file clock so that it can be compared with `last_write_time`.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code error;
  // Iteration stops at the first iterator error; the errors of per-entry checks are cleared below
  // so that they do not end the loop.
  for (std::filesystem::directory_iterator entries(data_dir, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (!is_own_temporary_name(name))
      continue;
    // Not a link, nor anything but a plain file, whatever its name.
    const auto status = entries->symlink_status(error);
    if (error || !std::filesystem::is_regular_file(status)) {
      error.clear();
      continue;
    }
    const auto written = entries->last_write_time(error);
    // A file written within the last ten minutes may belong to a save in progress.
    if (error || now - written < STALE_TEMPORARY_AGE) {
      error.clear();
      continue;
    }
    // A failed removal is ignored.
    std::filesystem::remove(entries->path(), error);
    error.clear();
  }
}

Result<void> write_state_file(const std::string& data_dir, const std::string& name,
                              const Json& value) {
  // The folder is created again on every write, in case it was removed after start-up.
  if (auto created = create_data_dir(data_dir); !created)
    return created;
  return replace_file_atomically(data_dir + "/" + name, write_json(value, JsonLayout::Pretty),
                                 0600);
}

Settings settings_from_json(const std::optional<Json>& value) {
  return record_from_json<Settings>(value);
}

Session session_from_json(const std::optional<Json>& value) {
  return record_from_json<Session>(value);
}

Workspaces workspaces_from_json(const std::optional<Json>& value) {
  return record_from_json<Workspaces>(value);
}

Json settings_to_json(const Settings& settings) {
  return Json{
      {"base_url", settings.base_url}, {"model", settings.model}, {"theme", settings.theme}};
}

Json session_to_json(const Session& session) {
  return Json{{"guest", session.guest},
              {"origin", optional_text_to_json(session.origin)},
              {"token", optional_text_to_json(session.token)},
              {"user", session.user}};
}

Json workspaces_to_json(const Workspaces& workspaces) {
  return Json{{"code", optional_text_to_json(workspaces.code)},
              {"work", optional_text_to_json(workspaces.work)}};
}

Settings load_settings(const std::string& data_dir) {
  return settings_from_json(read_state_file(data_dir, SETTINGS_FILE));
}

Session load_session(const std::string& data_dir) {
  return session_from_json(read_state_file(data_dir, SESSION_FILE));
}

Workspaces load_workspaces(const std::string& data_dir) {
  return workspaces_from_json(read_state_file(data_dir, WORKSPACES_FILE));
}

void save_settings(AppState& state) {
  // The lock is held across the write, and a failed write is ignored.
  auto settings = state.settings.lock();
  if (!settings)
    return;
  (void)write_state_file(state.data_dir, SETTINGS_FILE, settings_to_json(**settings));
}

void save_session(AppState& state) {
  auto session = state.session.lock();
  if (!session)
    return;
  (void)write_state_file(state.data_dir, SESSION_FILE, session_to_json(**session));
}

void save_workspaces(AppState& state) {
  auto workspaces = state.workspaces.lock();
  if (!workspaces)
    return;
  (void)write_state_file(state.data_dir, WORKSPACES_FILE, workspaces_to_json(**workspaces));
}

}  // namespace kw
