#pragma once

// The `app` scheme: serves the embedded front end at app://localhost.

using WebKitWebContext = struct _WebKitWebContext;

namespace kw {

// Registers the scheme on `context` and marks it secure and CORS-enabled, so
// the page is a secure context and its module scripts and fetches of its own
// files work. Requests for any other host, and unknown paths, get 404. Main
// thread.
void register_app_scheme(WebKitWebContext* context);

}  // namespace kw
