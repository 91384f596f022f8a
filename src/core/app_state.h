#pragma once

// The one shared state record of the core. It is built once at start-up and
// lives until the process ends; every command handler receives a reference.

#include <memory>
#include <optional>
#include <string>

#include "core/app_info.h"
#include "core/guarded.h"
#include "core/json.h"

namespace kw {

class HttpClient;  // owned by the net layer; the core only holds it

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
  // The server address the token was issued by; the token goes to no other
  // origin.
  std::optional<std::string> origin;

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

  AppState(std::string data_dir, std::shared_ptr<HttpClient> client, Settings settings,
           Session session, Workspaces workspaces);
};

}  // namespace kw
