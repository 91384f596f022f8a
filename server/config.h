#pragma once

// The server's configuration: one JSON file (`--config`, or `config.json` in
// the data folder when it exists) and flags that override it. Secrets are
// read from files named in the configuration, never taken from the command
// line, so they stay out of `ps` and shell histories.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kw::server {

inline constexpr const char* DEFAULT_LISTEN = "127.0.0.1:8787";
inline constexpr const char* DEFAULT_UPSTREAM = "http://127.0.0.1:11434/v1";
inline constexpr const char* DEFAULT_UPSTREAM_MODEL = "llama3.2";

enum class SecureCookies {
  Auto,  // Secure when a trusted proxy says the client used HTTPS
  Always,
  Never,
};

struct Config {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8787;
  std::string data_dir;  // empty: the default data folder
  std::string database;  // empty: SQLite file in the data folder
  std::string upstream = DEFAULT_UPSTREAM;
  std::optional<std::string> upstream_key;  // read from upstream_key_file
  // A PEM file of certificate authorities trusted for an https upstream in
  // addition to the system's (a team's own CA).
  std::optional<std::string> upstream_ca_file;
  // App model id → upstream model; ids not in the map use `upstream_model`.
  std::map<std::string, std::string> models;
  std::string upstream_model = DEFAULT_UPSTREAM_MODEL;
  std::chrono::milliseconds upstream_connect_timeout{10'000};
  // How long the upstream may take to send its response head (a local
  // model server may first have to load the model).
  std::chrono::milliseconds upstream_start_timeout{120'000};
  // How long a started stream may stay silent.
  std::chrono::milliseconds upstream_idle_timeout{300'000};
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  std::chrono::seconds session_lifetime{30LL * 24 * 3600};
  SecureCookies secure_cookies = SecureCookies::Auto;
  // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed.
  std::vector<std::string> trusted_proxies;
  int io_threads = 2;
  int storage_threads = 4;
  int guest_completions_per_hour = 30;
  int sign_in_failures_per_window = 10;
  std::chrono::seconds sign_in_window{15 * 60};
  // "interactive" (the default) or "moderate": libsodium's Argon2id limits.
  std::string password_strength = "interactive";
};

// The data folder when none is configured: $XDG_DATA_HOME/kestrova-server or
// ~/.local/share/kestrova-server.
std::string default_data_dir();

// Reads the configuration file (if any) and the flags, in that order.
// `arguments` are the flags after any subcommand. The error is a usage text.
Result<Config> load_config(const std::vector<std::string>& arguments);

// "host:port" → parts; IPv6 hosts in brackets.
Result<std::pair<std::string, std::uint16_t>> parse_listen_address(const std::string& text);

std::string usage_text();

}  // namespace kw::server
