#pragma once

// Native dialogs and platform actions the page asks for. Main thread only.

#include <string>

#include "core/dispatcher.h"

using GtkWindow = struct _GtkWindow;
using WebKitScriptDialog = struct _WebKitScriptDialog;

namespace kw {

// The system folder picker: folders only, one selection. `reply` gets the
// chosen folder's path, or null when the user cancels.
void pick_folder(GtkWindow* parent, const std::string& title, Reply reply);

// Shows the page's alert or confirm as a native message dialog and answers the
// page when the user closes it. False for the other kinds, which WebKit
// then handles itself.
bool show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog);

// Hands `uri` to the system's default handler for its scheme.
Result<Json> open_externally(GtkWindow* parent, const std::string& uri);

// Starts moving the window with the pointer, as a title bar would.
void begin_window_drag(GtkWindow* window);

void toggle_maximized(GtkWindow* window);

}  // namespace kw
