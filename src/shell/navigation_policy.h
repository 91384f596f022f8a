#pragma once

// Where the web view may go. The view never leaves the app's own origin:
// a web or mail link the user chose opens in the system's handler instead,
// and everything else is refused. No GTK here, so the rules are tested alone.

#include <string_view>

namespace kw {

// The app's own origin; pages are served from it by the `app` scheme.
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";
inline constexpr std::string_view APP_START_ADDRESS = "app://localhost/";

// True when `uri` is exactly of the app's origin: scheme "app", host
// "localhost", no user part, no port. Prefix tricks ("app://localhost.evil/",
// "app://localhost@evil/") are not the origin.
bool is_app_address(std::string_view uri);

// True for the schemes whose addresses the system's handler may open:
// http, https, mailto and tel (any case).
bool is_external_scheme(std::string_view uri);

enum class NavigationKind {
  // A frame of the page loads another address.
  Load,
  // The page asks for a new window (a link with target "_blank", window.open).
  NewWindow,
};

enum class NavigationVerdict { Allow, OpenExternally, Refuse };

struct NavigationRequest {
  std::string_view uri;
  NavigationKind kind;
  // The request comes from something the user did (a click, a key press).
  bool user_gesture;
  // A link was followed (as opposed to a script setting the location).
  bool link_click;
};

// Loads of the app's origin are allowed; frame documents (about:blank,
// about:srcdoc) never load; a new window is never opened; a web or mail
// address the user followed or opened is handed to the system; anything else
// does nothing.
NavigationVerdict decide_navigation(const NavigationRequest& request);

}  // namespace kw
