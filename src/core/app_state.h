#pragma once

// The one shared state record of the core. It is built once at start-up and
// lives until the process ends; every command handler receives a reference.

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace kw {

class HttpClient;  // owned by the net layer; the core only holds it

inline constexpr const char* APP_ID = "com.kestrova.work";
inline constexpr const char* APP_NAME = "Kestrova Work";
inline constexpr const char* APP_VERSION = "1.0.0";
inline constexpr const char* DEFAULT_BASE_URL = "https://kestrova.com";
inline constexpr const char* DEFAULT_MODEL = "kavri-5";
inline constexpr const char* DEFAULT_THEME = "white";

struct Settings {
  std::string base_url = DEFAULT_BASE_URL;
  std::string model = DEFAULT_MODEL;
  std::string theme = DEFAULT_THEME;

  bool operator==(const Settings&) const = default;
};

struct Session {
  std::optional<std::string> token;
  // The user record exactly as the service returned it; null when none.
  Json user;
  bool guest = false;

  bool operator==(const Session&) const = default;
};

struct Workspaces {
  std::optional<std::string> work;
  std::optional<std::string> code;

  bool operator==(const Workspaces&) const = default;
};

struct AppState {
  std::string data_dir;
  std::shared_ptr<HttpClient> client;
  Guarded<Settings> settings;
  Guarded<Session> session;
  Guarded<Workspaces> workspaces;
  // Standing permission grants, e.g. "write_file" or "run_command:git".
  Guarded<std::set<std::string>> grants;
  // Permission request id → the one-shot slot that carries the user's decision.
  Guarded<std::map<std::string, std::promise<std::string>>> pending_permissions;
  // Conversation ids whose running turn the user asked to stop.
  Guarded<std::set<std::string>> stop_requests;

  AppState(std::string data_dir, std::shared_ptr<HttpClient> client, Settings settings,
           Session session, Workspaces workspaces);
};

}  // namespace kw
