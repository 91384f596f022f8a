#include "tools/sensitive_paths.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <string_view>
#include <vector>

#include "tools/path_policy.h"

namespace kw {
namespace {

// Relative to the home folder.
constexpr std::array<std::string_view, 30> CREDENTIAL_LOCATIONS = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".azure",
    ".config/gcloud",
    ".kube",
    ".docker/config.json",
    ".netrc",
    ".git-credentials",
    ".pgpass",
    ".password-store",
    // Keyrings and wallets.
    ".local/share/keyrings",
    ".gnome2/keyrings",
    ".local/share/kwalletd",
    ".kde/share/apps/kwallet",
    "Library/Keychains",
    // Browser profiles: cookies, saved passwords, session tokens.
    ".mozilla",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/opera",
    "snap/firefox",
    "snap/chromium",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Firefox",
    "Library/Application Support/BraveSoftware",
    "Library/Cookies",
    "Library/Safari",
};

constexpr std::array<std::string_view, 22> START_UP_LOCATIONS = {
    ".bashrc",
    ".bash_profile",
    ".bash_login",
    ".bash_logout",
    ".profile",
    ".zshrc",
    ".zshenv",
    ".zprofile",
    ".zlogin",
    ".zlogout",
    ".config/fish",
    ".xprofile",
    ".xinitrc",
    ".xsessionrc",
    ".pam_environment",
    ".config/environment.d",
    ".ssh",
    ".config/autostart",
    ".config/systemd/user",
    ".local/share/systemd/user",
    "Library/LaunchAgents",
    ".config/plasma-workspace/env",
};

// zsh reads its start-up files from $ZDOTDIR when that is set, the home
// folder's own ones (above) otherwise; ~/.zshenv is where $ZDOTDIR is
// usually set.
constexpr std::array<std::string_view, 5> ZSH_START_UP_FILES = {
    ".zshenv", ".zshrc", ".zprofile", ".zlogin", ".zlogout",
};

// Start-up locations in the configuration folder, which $XDG_CONFIG_HOME
// moves away from ~/.config.
constexpr std::array<std::string_view, 5> CONFIG_START_UP_LOCATIONS = {
    "autostart", "systemd/user", "environment.d", "fish", "plasma-workspace/env",
};

// The value of an environment variable naming a folder; none when it is
// unset, empty or relative (such a value is ignored by the programs that
// read it).
std::optional<std::string> folder_from_environment(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || value[0] != '/')
    return std::nullopt;
  return normalize_path(value);
}

// `place` as the user knows it: "~/…" inside the home folder.
std::string shown_place(const std::string& place, const std::string& home) {
  const std::string normal_home = normalize_path(home);
  if (!lies_within(place, normal_home) || place == normal_home)
    return place;
  return "~" + place.substr(normal_home.size());
}

// True when the real location of `path` lies within the real location of
// `place`.
bool lies_in_place(const std::string& real_path, const std::string& place) {
  const auto real = real_location(place);
  return real && lies_within(real_path, *real);
}

// Each location's real place, so a link on either side changes nothing.
template <std::size_t N>
std::optional<std::string> location_holding(const std::string& path,
                                            const std::array<std::string_view, N>& locations) {
  const auto home = home_folder();
  if (!home)
    return std::nullopt;
  const auto real_path = real_location(path);
  if (!real_path)
    return std::nullopt;
  for (const std::string_view location : locations) {
    const auto real = real_location(*home + "/" + std::string(location));
    if (real && lies_within(*real_path, *real))
      return "~/" + std::string(location);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> credential_location_of(const std::string& path) {
  return location_holding(path, CREDENTIAL_LOCATIONS);
}

std::optional<std::string> credential_location_under(const std::string& path) {
  const auto home = home_folder();
  const auto real_path = real_location(path);
  if (!home || !real_path)
    return std::nullopt;
  for (const std::string_view location : CREDENTIAL_LOCATIONS) {
    // Only a location that exists would be read.
    const std::string place = *home + "/" + std::string(location);
    struct stat info {};
    if (::stat(place.c_str(), &info) != 0)
      continue;
    const auto real = real_location(place);
    if (real && lies_within(*real, *real_path))
      return "~/" + std::string(location);
  }
  return std::nullopt;
}

std::optional<std::string> start_up_location_of(const std::string& path) {
  if (auto location = location_holding(path, START_UP_LOCATIONS))
    return location;
  const auto home = home_folder();
  const auto real_path = real_location(path);
  if (!home || !real_path)
    return std::nullopt;
  std::vector<std::string> places;
  if (const auto zsh_folder = folder_from_environment("ZDOTDIR")) {
    for (const std::string_view file : ZSH_START_UP_FILES)
      places.push_back(*zsh_folder + "/" + std::string(file));
  }
  if (const auto config = folder_from_environment("XDG_CONFIG_HOME")) {
    for (const std::string_view location : CONFIG_START_UP_LOCATIONS)
      places.push_back(*config + "/" + std::string(location));
  }
  for (const std::string& place : places) {
    if (lies_in_place(*real_path, place))
      return shown_place(place, *home);
  }
  return std::nullopt;
}

}  // namespace kw
