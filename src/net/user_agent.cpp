#include "net/platform.h"

namespace kw {

std::string user_agent(Platform platform) {
  std::string text = "KestrovaWork/1.0 (";
  text += platform_name(platform);
  text += "; ";
  text += SHELL_NAME;
  text += ")";
  return text;
}

}  // namespace kw
