/*
 * WebBridge carries messages between the page and the core. Its constructor injects a relay script
 * into an isolated script world and a shim into the page's world, both for the top frame and
 * app-origin addresses only. Messages from the app's page go to the shell command table or the
 * dispatcher. Replies and events pass through one queue whose callback delivers them in batches.
 * The view is held weakly, so once it is destroyed messages and deliveries are dropped.
 */
#include "shell/web_bridge.h"

#include <webkit2/webkit2.h>

#include "shell/bridge_scripts.h"
#include "shell/gobject_ptr.h"
#include "shell/navigation_policy.h"

namespace kw {

namespace {

constexpr const char* HANDLER_NAME = "kestrova";
constexpr const char* WORLD_NAME = "kestrova-bridge";

void add_script(WebKitUserContentManager* manager, std::string_view source, const char* world) {
  const std::string text(source);
  // Scripts run only in documents whose address matches the app origin followed by a path.
  const std::string allowed = std::string(APP_ORIGIN) + "/*";
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager keeps its own reference, so the creation reference is dropped.
  webkit_user_script_unref(script);
}

// A missing or non-string property gives an empty string, which then fails to parse.
std::string string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!jsc_value_is_string(value.get()))
    return {};
  GCharPtr text(jsc_value_to_string(value.get()));
  return text ? std::string(text.get()) : std::string();
}

bool boolean_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  // Only a real boolean true counts; a missing property or the string "true" gives false.
  return jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
}

}  // namespace

WebBridge::WebBridge(WebKitUserContentManager* manager, WebKitWebView* view,
                     ShellCommandTable shell_commands)
    : m_manager(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))),
      m_view(view),
      m_shell_commands(std::move(shell_commands)),
      m_queue([this](std::vector<std::string> batch) { deliver(std::move(batch)); }) {
  // Sets m_view to null when the view is destroyed; every use of it tests it first.
  g_object_add_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
  // The relay goes first so the handler world exists before the page's view of it.
  add_script(m_manager, RELAY_SCRIPT, WORLD_NAME);
  add_script(m_manager, SHIM_SCRIPT, nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(m_manager, HANDLER_NAME,
                                                                       WORLD_NAME);
  m_handler_id = g_signal_connect(m_manager, "script-message-received::kestrova",
                                  G_CALLBACK(&WebBridge::on_script_message), this);
}

WebBridge::~WebBridge() {
  // Disconnecting first stops messages from reaching a destroyed bridge.
  g_signal_handler_disconnect(m_manager, m_handler_id);
  g_object_unref(m_manager);
  if (m_view != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
  }
}

void WebBridge::emit(std::string_view name, std::string payload) {
  m_queue.push(event_item(name, payload));
}

void WebBridge::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer self) {
  auto* bridge = static_cast<WebBridge*>(self);
  // Only the app's own page may talk to the core, whatever the relay says.
  if (bridge->m_view == nullptr)
    return;
  // The check is on the address the view shows now, not on anything in the message.
  const char* shown = webkit_web_view_get_uri(bridge->m_view);
  if (shown == nullptr || !is_app_address(shown))
    return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(value))
    return;
  try {
    bridge->handle(string_property(value, "text"), boolean_property(value, "gesture"));
  } catch (...) {
    // A failure here must not unwind into WebKit; the call simply stays
    // unanswered, as a page that sends garbage deserves.
  }
}

Reply WebBridge::reply_to(const BridgeMessage& message) {
  // A message without an id expects no answer, so its reply is discarded.
  if (!message.id)
    return [](Result<Json>) {};
  // The queue outlives every reply: the task runner is gone before the bridge.
  return [queue = &m_queue, page = message.page, id = *message.id](Result<Json> result) {
    queue->push(reply_item(page, id, result));
  };
}

void WebBridge::handle(const std::string& text, bool user_gesture) {
  Result<BridgeMessage> message = parse_bridge_message(text);
  // A message that cannot be parsed has no id to answer, so it is dropped.
  if (!message)
    return;
  Reply reply = reply_to(*message);
  if (message->kind == BridgeMessageKind::Shell) {
    // Shell commands do not need the dispatcher, so they run at any time.
    m_shell_commands.run(message->name, std::move(message->args), {user_gesture}, std::move(reply));
    return;
  }
  if (m_dispatcher == nullptr) {
    reply(fail("the application is still starting"));
    return;
  }
  m_dispatcher->dispatch(message->name, std::move(message->args), std::move(reply));
}

void WebBridge::deliver(std::vector<std::string> batch) {
  if (m_view == nullptr)
    return;
  // One script carries the whole batch. It runs in the bridge's world, where the relay script was
  // injected.
  const std::string script = delivery_script(batch);
  // Failures (the page is gone or reloading) are ignored: events may be lost
  // and replies belong to a page that no longer waits for them.
  webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                      WORLD_NAME, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kw
