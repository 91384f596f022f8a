#include "core/state_files.h"

#include "core/files.h"

namespace kw {
namespace {

// Each reader leaves the field at its default when the key is absent and
// answers false when the key holds a value of the wrong type.
bool read_text(const Json& object, const char* key, std::string& field) {
  const auto found = object.find(key);
  if (found == object.end()) return true;
  if (!found->is_string()) return false;
  field = found->get<std::string>();
  return true;
}

bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& field) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  field = found->get<std::string>();
  return true;
}

bool read_flag(const Json& object, const char* key, bool& field) {
  const auto found = object.find(key);
  if (found == object.end()) return true;
  if (!found->is_boolean()) return false;
  field = found->get<bool>();
  return true;
}

Json optional_text_to_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::optional<Json> read_state_file(const std::string& data_dir, const std::string& name) {
  const auto contents = read_whole_file(data_dir + "/" + name);
  if (!contents) return std::nullopt;
  return parse_json(*contents);
}

Result<void> write_state_file(const std::string& data_dir, const std::string& name,
                              const Json& value, FileAccess access) {
  if (auto created = create_folders(data_dir); !created) return created;
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  return replace_file_atomically(data_dir + "/" + name, write_json(value, JsonLayout::Pretty),
                                 mode);
}

Settings settings_from_json(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return {};
  Settings settings;
  if (read_text(*value, "base_url", settings.base_url) && read_text(*value, "model", settings.model) &&
      read_text(*value, "theme", settings.theme)) {
    return settings;
  }
  return {};
}

Session session_from_json(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return {};
  Session session;
  if (!read_optional_text(*value, "token", session.token) ||
      !read_flag(*value, "guest", session.guest) ||
      !read_optional_text(*value, "origin", session.origin)) {
    return {};
  }
  if (const auto user = value->find("user"); user != value->end()) session.user = *user;
  return session;
}

Workspaces workspaces_from_json(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return {};
  Workspaces workspaces;
  if (read_optional_text(*value, "work", workspaces.work) &&
      read_optional_text(*value, "code", workspaces.code)) {
    return workspaces;
  }
  return {};
}

Json settings_to_json(const Settings& settings) {
  return Json{{"base_url", settings.base_url}, {"model", settings.model}, {"theme", settings.theme}};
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
  auto settings = state.settings.lock();
  if (!settings) return;
  (void)write_state_file(state.data_dir, SETTINGS_FILE, settings_to_json(**settings));
}

void save_session(AppState& state) {
  auto session = state.session.lock();
  if (!session) return;
  (void)write_state_file(state.data_dir, SESSION_FILE, session_to_json(**session),
                         FileAccess::OwnerOnly);
}

void save_workspaces(AppState& state) {
  auto workspaces = state.workspaces.lock();
  if (!workspaces) return;
  (void)write_state_file(state.data_dir, WORKSPACES_FILE, workspaces_to_json(**workspaces));
}

}  // namespace kw
