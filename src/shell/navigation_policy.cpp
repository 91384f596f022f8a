#include "shell/navigation_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace kw {

namespace {

std::string lower_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.')
      return {};
    c = static_cast<char>(std::tolower(byte));
  }
  return scheme;
}

}  // namespace

bool is_app_address(std::string_view uri) {
  if (!uri.starts_with(APP_ORIGIN))
    return false;
  const std::string_view rest = uri.substr(APP_ORIGIN.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_scheme(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> SCHEMES{"http", "https", "mailto", "tel"};
  const std::string scheme = lower_scheme(uri);
  return std::find(SCHEMES.begin(), SCHEMES.end(), scheme) != SCHEMES.end();
}

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  // The app never uses frames. An empty or inline frame document would share
  // the app's origin and so reach the bridge of the page around it; the
  // content policy refuses every other frame address.
  if (request.uri.starts_with("about:"))
    return NavigationVerdict::Refuse;
  if (request.kind == NavigationKind::Load && is_app_address(request.uri))
    return NavigationVerdict::Allow;
  const bool chosen_by_user =
      request.user_gesture && (request.link_click || request.kind == NavigationKind::NewWindow);
  if (chosen_by_user && is_external_scheme(request.uri))
    return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

}  // namespace kw
