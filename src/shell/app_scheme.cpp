/*
 * Serves the embedded front end through WebKit's handler for custom URI schemes. Each request is
 * checked for the app address, looked up in the asset table, decompressed and answered with the
 * asset headers. An unknown address or path gets 404; a damaged asset gets 500, with the error
 * text as the body. Registration also marks the scheme secure and CORS-enabled on the context's
 * security manager.
 */
#include "shell/app_scheme.h"

#include <string>

#include <webkit2/webkit2.h>

#include "shell/assets.h"
#include "shell/gobject_ptr.h"
#include "shell/navigation_policy.h"

namespace kw {

namespace {

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
             std::string_view path) {
  // The body moves to the heap and is handed to GBytes with a deleter. Its bytes then live as long
  // as the stream that reads them, and are freed with the last GBytes reference rather than when
  // this function returns.
  auto* owned = new std::string(std::move(body));
  const std::size_t size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes, so this one can be dropped at once.
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  // Errors pass a path such as "/404.txt", so they get a text type and the same security headers.
  // The content type is read from the front of the list, where asset_response_headers puts
  // Content-Type.
  const HeaderList headers = asset_response_headers(path);
  webkit_uri_scheme_response_set_content_type(response.get(), headers.front().second.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset =
      uri != nullptr && path != nullptr && is_app_address(uri) ? find_asset(path) : nullptr;
  if (asset == nullptr) {
    respond(request, 404, "Not Found", "Not Found", "/404.txt");
    return;
  }
  Result<std::string> bytes = decompress_asset(*asset);
  if (!bytes) {
    respond(request, 500, "Internal Server Error", bytes.error(), "/500.txt");
    return;
  }
  respond(request, 200, "OK", std::move(*bytes), asset->path);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  const std::string scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kw
