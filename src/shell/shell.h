#pragma once

// The desktop shell: one GTK window whose whole surface is a WebKitGTK view
// showing the embedded front end, the bridge between page and core, the
// native dialogs and opening links outside. The only code that touches GTK.

#include <functional>
#include <memory>

#include "core/app_state.h"
#include "core/dispatcher.h"

namespace kw {

inline constexpr const char* START_FAILURE_TEXT = "error while running Kestrova Work";

struct ShellSetup {
  // Every command the page may call.
  CommandTable commands;
  // The start-up hook: builds the state record. Runs once on the main thread
  // after the window exists and before the page loads, so no command is
  // handled before the state exists. Null (or an exception) stops the
  // program with START_FAILURE_TEXT.
  std::function<std::unique_ptr<AppState>()> build_state;
};

// Runs the application until its window is closed and returns the process's
// exit status. When the application cannot start (no display, say) it prints
// START_FAILURE_TEXT and the reason to standard error and returns 1.
//
// With WEBKIT_INSPECTOR_SERVER in the environment (WebKitWebDriver sets it),
// the window's view accepts an automation session; nothing else changes.
// With KESTROVA_READY_FD set to an open file descriptor, "ready\n" is written
// to it once the page's document has been parsed (the start-up benchmark).
int run_shell(ShellSetup setup);

}  // namespace kw
