#pragma once

// The bridge transport between the page and the core, on WebKitGTK.
//
// Page → core: the page's `window.kestrova` (main world) hands each call to a
// relay script in a private script world, the only world where the shell's
// message handler exists; both scripts go into the app's top frame only. The
// shell answers a message only while the view shows the app's own origin.
// Core → page: replies and `agent:*` events go through one `DeliveryQueue`
// onto the main thread and reach the page in the order they were produced,
// each batch as one script in the private world.

#include <cstdint>
#include <functional>
#include <string>

#include "core/dispatcher.h"
#include "core/event_sink.h"
#include "shell/bridge_protocol.h"
#include "shell/delivery_queue.h"
#include "shell/shell_commands.h"

using WebKitUserContentManager = struct _WebKitUserContentManager;
using WebKitWebView = struct _WebKitWebView;
using WebKitJavascriptResult = struct _WebKitJavascriptResult;

namespace kw {

// The event that tells the page the window is about to close. The page
// answers with the `close_ready` shell command once its pending work is stored.
inline constexpr std::string_view CLOSE_REQUEST_EVENT = "window:close-requested";

class WebBridge final : public EventSink {
 public:
  // Installs the scripts and the message handler into `manager`, which must be
  // the one `view` uses. Main thread.
  WebBridge(WebKitUserContentManager* manager, WebKitWebView* view,
            ShellCommandTable shell_commands);
  ~WebBridge() override;
  WebBridge(const WebBridge&) = delete;
  WebBridge& operator=(const WebBridge&) = delete;

  // Commands arrive only once the dispatcher is set. Main thread.
  void set_dispatcher(Dispatcher* dispatcher) { m_dispatcher = dispatcher; }

  // Thread-safe; never waits for the page.
  void emit(std::string_view name, std::string payload) override;

 private:
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                void* self);
  void handle(const std::string& text, bool user_gesture);
  Reply reply_to(const BridgeMessage& message);
  void deliver(std::vector<std::string> batch);

  WebKitUserContentManager* m_manager;  // owned reference
  WebKitWebView* m_view;                // weak: cleared when the view goes away
  ShellCommandTable m_shell_commands;
  Dispatcher* m_dispatcher = nullptr;
  unsigned long m_handler_id = 0;
  // Last: replies from workers may still arrive while the members above go.
  DeliveryQueue m_queue;
};

}  // namespace kw
