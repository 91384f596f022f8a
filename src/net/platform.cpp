/*
 * Names the platform for outgoing texts and builds the User-Agent from that name and the shell
 * name.
 */
#include "net/platform.h"

namespace kw {

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::MacOS:
      return "macOS";
    case Platform::Linux:
      return "Linux";
  }
  // A value outside both enumerators falls through to Linux.
  return "Linux";
}

std::string user_agent(Platform platform) {
  std::string text = "KestrovaWork/1.0 (";
  text += platform_name(platform);
  text += "; ";
  text += SHELL_NAME;
  text += ")";
  return text;
}

}  // namespace kw
