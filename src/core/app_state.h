#pragma once

// The one shared state record of the core. It is built once at start-up and
// lives until the process ends; every command handler receives a reference.

#include <memory>
#include <optional>
#include <string>

#include "core/app_info.h"
#include "core/arguments.h"
#include "core/checkpoints.h"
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

  // As settings.json holds it: an absent key keeps its default.
  static constexpr auto FIELDS = std::make_tuple(kept_if_absent("base_url", &Settings::base_url),
                                                 kept_if_absent("model", &Settings::model),
                                                 kept_if_absent("theme", &Settings::theme));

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

  static constexpr auto FIELDS =
      std::make_tuple(field("token", &Session::token), kept_if_absent("user", &Session::user),
                      kept_if_absent("guest", &Session::guest), field("origin", &Session::origin));

  bool operator==(const Session&) const = default;
};

struct Workspaces {
  std::optional<std::string> work;
  std::optional<std::string> code;

  static constexpr auto FIELDS =
      std::make_tuple(field("work", &Workspaces::work), field("code", &Workspaces::code));

  bool operator==(const Workspaces&) const = default;
};

struct AppState {
  std::string data_dir;
  std::shared_ptr<HttpClient> client;
  Guarded<Settings> settings;
  Guarded<Session> session;
  Guarded<Workspaces> workspaces;
  // The previous content of files the agent changed, for undoing.
  Checkpoints checkpoints;

  AppState(std::string data_dir, std::shared_ptr<HttpClient> client, Settings settings,
           Session session, Workspaces workspaces);
};

}  // namespace kw
