/*
 * Runs the whole desktop program. run_shell starts GTK and a non-unique GtkApplication. Its
 * activate handler builds the window and the web view with its bridge, then the state through the
 * start-up hook, then the task runner and the dispatcher, and only last loads the start page. One
 * Application record on run_shell's stack is shared by every signal handler and outlives the main
 * loop. Closing is a handshake: the first close request asks the page to store its work, then
 * waits for close_ready or a timer.
 */
#include "shell/shell.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/task_runner.h"
#include "shell/app_scheme.h"
#include "shell/assets.h"
#include "shell/dialogs.h"
#include "shell/gobject_ptr.h"
#include "shell/navigation_policy.h"
#include "shell/web_bridge.h"

namespace kw {

namespace {

constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 840;
constexpr int WINDOW_MIN_WIDTH = 720;
constexpr int WINDOW_MIN_HEIGHT = 520;
// How long a close request waits for the page to store its pending work.
constexpr unsigned CLOSE_WAIT_MS = 2000;

// Everything that lives from start-up to exit. Members are destroyed in
// reverse order: the dispatcher, then the task runner (which waits for its
// tasks), then the bridge and the state those tasks used.
struct Application {
  ShellSetup setup;
  GtkApplication* gtk = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set when WEBKIT_INSPECTOR_SERVER is in the environment; only its presence matters.
  bool automation = false;
  std::unique_ptr<WebBridge> bridge;
  std::unique_ptr<AppState> state;
  std::unique_ptr<TaskRunner> runner;
  std::unique_ptr<Dispatcher> dispatcher;
  // Set once the page reports it has loaded; until then a close request closes the window at once.
  bool ready_reported = false;
  // Closing: the page has been asked to store its pending work; the window
  // closes when it answers or when the wait runs out.
  bool close_requested = false;
  bool close_allowed = false;
  // GLib source id of the close wait; 0 when none is pending.
  guint close_timer = 0;
  // The start-up hook could not build the state record.
  bool failed = false;

  // Removes a pending close timer first, since its callback would otherwise run with a pointer to
  // this record. The explicit resets put the dispatcher, which was built from the state, the
  // bridge and the runner, before all three, and leave the state for last.
  ~Application() {
    if (close_timer != 0)
      g_source_remove(close_timer);
    dispatcher.reset();
    runner.reset();
    bridge.reset();
    state.reset();
  }
};

void set_window_icon(GtkWindow* window) {
  const EmbeddedAsset* logo = find_asset("/logo.png");
  // A missing logo, a failed decompression or bytes the pixbuf loader rejects all leave the
  // window's default icon.
  if (logo == nullptr)
    return;
  Result<std::string> bytes = decompress_asset(*logo);
  if (!bytes)
    return;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  const bool loaded =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()),
                              bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr);
  // The pixbuf is read only after both write and close succeeded; it belongs to the loader.
  if (GdkPixbuf* icon = loaded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr) {
    gtk_window_set_icon(window, icon);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* app = static_cast<Application*>(data);
  // Returning FALSE for a supported type lets WebKit apply its default and show the response.
  // Ignoring an unsupported type stops it from becoming a download.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is ever downloaded.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null address becomes an empty one, which decide_navigation refuses. For example, a clicked
  // https link has user_gesture and link_click both true, so it opens outside. A script setting
  // the location to the same address is refused.
  const NavigationRequest request{
      uri != nullptr ? uri : "",
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow
                                                            : NavigationKind::Load,
      webkit_navigation_action_is_user_gesture(action) != FALSE,
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
  };
  switch (decide_navigation(request)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::OpenExternally:
      (void)open_externally(app->window, std::string(request.uri));
      webkit_policy_decision_ignore(decision);
      break;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  // Every navigation decision is made here, so WebKit's default policy never applies to one.
  return TRUE;
}

// Keeps the editing entries of the page's context menu and drops the ones
// that would navigate, open windows, download or inspect.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Iterates over a copy because removing an item changes the menu's own list.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool any_kept = false;
  for (GList* link = items; link != nullptr; link = link->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(link->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        any_kept = true;
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
        break;  // separators; harmless
      default:
        webkit_context_menu_remove(menu, item);
        break;
    }
  }
  g_list_free(items);
  // A menu of separators alone is not worth showing.
  return any_kept ? FALSE : TRUE;
}

void report_ready(Application& app) {
  if (app.ready_reported)
    return;
  // Marked before the checks, so the line is written at most once even if page_loaded arrives
  // again.
  app.ready_reported = true;
  const char* fd_text = g_getenv("KESTROVA_READY_FD");
  if (fd_text == nullptr)
    return;
  // atoi turns a non-number into 0. Descriptors 0 to 2 are refused, so standard input, output and
  // error are never written to or closed.
  const int fd = std::atoi(fd_text);
  if (fd <= 2)
    return;
  static constexpr char READY[] = "ready\n";
  (void)!write(fd, READY, sizeof READY - 1);
  close(fd);
}

void allow_close(Application& app) {
  if (app.close_allowed)
    return;
  // Set before gtk_window_close, whose delete-event must now pass straight through on_delete_event
  // instead of starting another wait.
  app.close_allowed = true;
  if (app.close_timer != 0) {
    g_source_remove(app.close_timer);
    app.close_timer = 0;
  }
  if (app.window != nullptr)
    gtk_window_close(app.window);
}

// The page keeps its conversation list in memory and saves it a moment after
// each change; closing at once would lose that last change. So the first
// close request asks the page to store what is pending and the window closes
// when the page answers, or after CLOSE_WAIT_MS whatever the page does.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* app = static_cast<Application*>(data);
  // The close goes through at once in three cases: it was already allowed, the page never reported
  // loading and so cannot answer, or there is no bridge to ask.
  if (app->close_allowed || !app->ready_reported || app->bridge == nullptr)
    return FALSE;
  // Only the first request asks the page and starts the timer; later requests made while waiting
  // are simply held back.
  if (!app->close_requested) {
    app->close_requested = true;
    app->bridge->emit(CLOSE_REQUEST_EVENT, "{}");
    app->close_timer = g_timeout_add(
        CLOSE_WAIT_MS,
        +[](gpointer data) -> gboolean {
          auto* app = static_cast<Application*>(data);
          // Cleared before allow_close so that allow_close does not remove this source, which
          // returning G_SOURCE_REMOVE already ends.
          app->close_timer = 0;
          allow_close(*app);
          return G_SOURCE_REMOVE;
        },
        app);
  }
  return TRUE;
}

struct PickFolderArguments {
  std::string title;
  static constexpr auto FIELDS = std::make_tuple(field("title", &PickFolderArguments::title));
};

struct OpenExternalArguments {
  std::string url;
  static constexpr auto FIELDS = std::make_tuple(field("url", &OpenExternalArguments::url));
};

// The shell's own commands; none of them reaches the dispatcher.
ShellCommandTable make_shell_commands(Application& app) {
  // The handlers keep a reference to the Application, which outlives the bridge holding this
  // table.
  ShellCommandTable table;
  table.add<PickFolderArguments>("pick_folder", [&app](const PickFolderArguments& arguments,
                                                       const ShellCallContext&, Reply reply) {
    pick_folder(app.window, arguments.title, std::move(reply));
  });
  table.add<OpenExternalArguments>(
      "open_external",
      [&app](const OpenExternalArguments& arguments, const ShellCallContext& context, Reply reply) {
        // user_gesture is the gesture flag the bridge read from the page's message.
        if (!context.user_gesture)
          return reply(fail("a link opens only when the user clicks it"));
        // Uses the same scheme list as navigation, so an address with, say, the file scheme gets
        // this failure.
        if (!is_external_scheme(arguments.url))
          return reply(fail("only web, mail and phone links open outside"));
        // Answers null when the system handler took the address, otherwise the failure text.
        reply(open_externally(app.window, arguments.url));
      });
  table.add_action("start_drag", [&app] { begin_window_drag(app.window); });
  table.add_action("toggle_maximize", [&app] { toggle_maximized(app.window); });
  // The page's document has been parsed (DOMContentLoaded).
  table.add_action("page_loaded", [&app] { report_ready(app); });
  // The page has written out what it must keep; the window may close.
  table.add_action("close_ready", [&app] { allow_close(app); });
  return table;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, APP_NAME);
  webkit_application_info_set_version(info, PROJECT_VERSION_MAJOR, PROJECT_VERSION_MINOR,
                                      PROJECT_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the existing view instead of getting a new one.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<Application*>(data)->view;
                   }),
                   data);
}

WebKitWebView* create_view(Application& app) {
  // An ephemeral context keeps no website data on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // One page for the whole run: no back-forward cache, a small memory cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(context);
  if (app.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }

  // Turns off developer tools, script-opened windows, swipe navigation, file address access and
  // web storage, and lets media play without a gesture.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-html5-database", FALSE,
      "enable-html5-local-storage", FALSE, "media-playback-requires-user-gesture", FALSE, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      content, "is-controlled-by-automation", app.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to these three objects, so the creation references are
  // dropped.
  g_object_unref(context);
  g_object_unref(settings);
  g_object_unref(content);

  app.view = view;
  // The bridge registers its scripts in the content manager here, before any page loads.
  app.bridge = std::make_unique<WebBridge>(content, view, make_shell_commands(app));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(
      view, "script-dialog",
      G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
        return show_script_dialog(static_cast<Application*>(data)->window, dialog);
      }),
      &app);
  // The page (or an automation session) closing the view closes the window.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* app = static_cast<Application*>(data);
                     if (app->window != nullptr)
                       gtk_window_close(app->window);
                   }),
                   &app);
  return view;
}

void create_window(Application& app) {
  app.window = GTK_WINDOW(gtk_application_window_new(app.gtk));
  // Clears app.window when the window is destroyed; on_activate, allow_close and the view's close
  // handler test it before use.
  g_object_add_weak_pointer(G_OBJECT(app.window), reinterpret_cast<gpointer*>(&app.window));
  gtk_window_set_title(app.window, APP_NAME);
  gtk_window_set_default_size(app.window, WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry limits{};
  limits.min_width = WINDOW_MIN_WIDTH;
  limits.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(app.window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(app.window, GTK_WIN_POS_CENTER);
  set_window_icon(app.window);
  // Connected before the window is shown, so every close request goes through the handshake.
  g_signal_connect(app.window, "delete-event", G_CALLBACK(on_delete_event), &app);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(create_view(app)));
  gtk_widget_show_all(GTK_WIDGET(app.window));
  gtk_window_present(app.window);
}

void on_activate(GtkApplication*, gpointer data) {
  auto* app = static_cast<Application*>(data);
  // A later activation only raises the existing window.
  if (app->window != nullptr) {
    gtk_window_present(app->window);
    return;
  }
  // The window and bridge come first, and the page loads only after the dispatcher is set. So no
  // core command is dispatched without state, and one that arrived early would be answered as
  // still starting.
  create_window(*app);
  try {
    app->state = app->setup.build_state();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", START_FAILURE_TEXT, error.what());
    // Marks the failure and ends the main loop, so run_shell returns.
    app->failed = true;
    g_application_quit(G_APPLICATION(app->gtk));
    return;
  }
  if (!app->state) {
    std::fprintf(stderr, "%s\n", START_FAILURE_TEXT);
    app->failed = true;
    g_application_quit(G_APPLICATION(app->gtk));
    return;
  }
  app->runner = std::make_unique<TaskRunner>();
  // The command table moves out of the setup; the dispatcher is built from the state, the bridge
  // and the runner.
  app->dispatcher = std::make_unique<Dispatcher>(std::move(app->setup.commands), *app->state,
                                                 *app->bridge, *app->runner);
  app->bridge->set_dispatcher(app->dispatcher.get());
  webkit_web_view_load_uri(app->view, std::string(APP_START_ADDRESS).c_str());
}

}  // namespace

int run_shell(ShellSetup setup) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: cannot open the display\n", START_FAILURE_TEXT);
    return 1;
  }
  // Lives on this stack frame for the whole main loop, so the pointers handed to signal handlers
  // stay valid.
  Application app;
  app.setup = std::move(setup);
  app.automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  g_set_application_name(APP_NAME);
  // Several instances may run at once; none waits for a message bus.
  app.gtk = gtk_application_new(APP_ID, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
  // No arguments are passed, so GApplication parses no command line. The call returns when the
  // application quits.
  const int status = g_application_run(G_APPLICATION(app.gtk), 0, nullptr);
  g_object_unref(app.gtk);
  if (status != 0)
    std::fprintf(stderr, "%s\n", START_FAILURE_TEXT);
  return status;
}

}  // namespace kw
