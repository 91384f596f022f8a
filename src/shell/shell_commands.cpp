/*
 * Implements the non-template members of ShellCommandTable: actions without arguments are wrapped
 * as handlers that answer null, and commands are looked up and run by name or listed.
 */
#include "shell/shell_commands.h"

namespace kw {

void ShellCommandTable::add_action(std::string name, std::function<void()> action) {
  add<NoArguments>(std::move(name), [action = std::move(action)](
                                        const NoArguments&, const ShellCallContext&, Reply reply) {
    action();
    reply(Json(nullptr));
  });
}

void ShellCommandTable::run(std::string_view name, Json arguments, const ShellCallContext& context,
                            Reply reply) const {
  const auto found = m_commands.find(name);
  if (found == m_commands.end())
    return reply(fail("unknown shell helper `" + std::string(name) + "`"));
  // The entry gets the name so that decoding errors can mention the command.
  found->second(name, std::move(arguments), context, std::move(reply));
}

std::vector<std::string> ShellCommandTable::names() const {
  std::vector<std::string> names;
  // std::map yields the names in sorted order.
  for (const auto& [name, entry] : m_commands)
    names.push_back(name);
  return names;
}

}  // namespace kw
