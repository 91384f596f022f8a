#pragma once

// The platform the program names in the texts it sends out (the User-Agent
// here, the system prompt in the agent). The texts are built from a
// `Platform` value rather than from the build, so the macOS wording can be
// checked on any machine through the same code.

#include <string>
#include <string_view>

namespace kw {

enum class Platform {
  MacOS,
  Linux,
};

#if defined(__APPLE__)
inline constexpr Platform RUNNING_PLATFORM = Platform::MacOS;
#else
inline constexpr Platform RUNNING_PLATFORM = Platform::Linux;
#endif

// The desktop shell that hosts the window, as the User-Agent names it.
inline constexpr std::string_view SHELL_NAME = "WebKitGTK";

// "macOS" or "Linux".
std::string_view platform_name(Platform platform);

// "KestrovaWork/1.0 ({platform}; {shell})".
std::string user_agent(Platform platform = RUNNING_PLATFORM);

}  // namespace kw
