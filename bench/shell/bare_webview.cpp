// The floor for the start-up benchmark: the least a WebKitGTK program does to
// show a page. One GTK window with a web view that loads a one-line page from
// a custom scheme, and reports the page's DOMContentLoaded through a script
// message handler, exactly as the application's start-up is measured.

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr char PAGE[] = "<!doctype html><title>floor</title><p>Hello.</p>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(PAGE, sizeof PAGE - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof PAGE - 1, "text/html");
  g_object_unref(stream);
}

void report_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  const char* fd_text = g_getenv("KESTROVA_READY_FD");
  if (fd_text == nullptr)
    return;
  const int fd = std::atoi(fd_text);
  static constexpr char READY[] = "ready\n";
  (void)!write(fd, READY, sizeof READY - 1);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(report_ready), nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', () => "
      "window.webkit.messageHandlers.ready.postMessage(1));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
