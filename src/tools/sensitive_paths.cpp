#include "tools/sensitive_paths.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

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
  return location_holding(path, START_UP_LOCATIONS);
}

}  // namespace kw
