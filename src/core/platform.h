#pragma once

// The one place that names the platform the program runs on. Texts that tell
// the user or the model which platform this is take the word from here; the
// macOS wording is kept exact and tested through the same code by passing
// `Platform::MacOS` explicitly.

#include <string_view>

namespace kw {

enum class Platform { MacOS, Linux };

constexpr Platform running_platform() {
#ifdef __APPLE__
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

// "macOS" or "Linux".
constexpr std::string_view platform_name(Platform platform) {
  return platform == Platform::MacOS ? "macOS" : "Linux";
}

}  // namespace kw
