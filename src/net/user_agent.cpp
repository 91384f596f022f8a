/*
 * Builds the User-Agent from the product name, the short version, the platform name and the shell
 * name.
 */
#include "net/user_agent.h"

#include "core/app_info.h"

namespace kw {

std::string user_agent(Platform platform) {
  std::string text = APP_PRODUCT;
  text += "/";
  text += APP_SHORT_VERSION;
  text += " (";
  text += platform_name(platform);
  text += "; ";
  text += SHELL_NAME;
  text += ")";
  return text;
}

}  // namespace kw
