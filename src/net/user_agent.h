#pragma once

// The User-Agent: the program's name and version (from core/app_info.h), the
// platform (from core/platform.h) and the desktop shell. It is built from a `Platform` value rather
// than from the build, so the macOS wording can be checked on any machine through the same code.

#include <string>
#include <string_view>

#include "core/platform.h"

namespace kw {

// The desktop shell that hosts the window, as the User-Agent names it.
inline constexpr std::string_view SHELL_NAME = "WebKitGTK";

// "KestrovaWork/1.0 ({platform}; {shell})".
std::string user_agent(Platform platform = running_platform());

}  // namespace kw
