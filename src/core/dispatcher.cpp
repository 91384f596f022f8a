/*
 * Looks commands up by name, decodes their arguments, and runs them inline, on the task runner, or
 * on a serial queue over that runner, answering each through its reply callback.
 */
#include "core/dispatcher.h"

#include <exception>

namespace kw {

const CommandTable::Command* CommandTable::find(std::string_view name) const {
  // The transparent comparator lets a string_view be looked up without building a string.
  const auto found = m_commands.find(name);
  return found == m_commands.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandTable::names() const {
  // The map keeps names sorted, so the list comes back in ascending order.
  std::vector<std::string> names;
  for (const auto& [name, command] : m_commands)
    names.push_back(name);
  return names;
}

Result<Json> run_guarded(const CommandTable::Call& call, CommandContext& context) {
  try {
    return call(context);
  } catch (const std::exception& error) {
    return fail(std::string("Unexpected failure: ") + error.what());
  } catch (...) {
    return fail("Unexpected failure");
  }
}

Dispatcher::Dispatcher(CommandTable table, AppState& state, EventSink& events, TaskRunner& runner)
    : m_table(std::move(table)),
      m_state(state),
      m_events(events),
      m_runner(runner),
      m_in_order(runner) {}

void Dispatcher::dispatch(std::string_view name, Json arguments, Reply reply) {
  const CommandTable::Command* command = m_table.find(name);
  if (command == nullptr) {
    reply(fail("unknown command `" + std::string(name) + "`"));
    return;
  }
  Result<CommandTable::Call> call = command->prepare(name, std::move(arguments));
  if (!call) {
    reply(fail(std::move(call.error())));
    return;
  }
  if (command->runs_on == RunsOn::Main) {
    // Main commands get a default-constructed stop token, on which a stop is never requested.
    CommandContext context{m_state, m_events, {}};
    reply(run_guarded(*call, context));
    return;
  }
  // The task holds references to the state and sink, not copies, and owns the prepared call and
  // reply, so nothing refers to this stack frame after dispatch returns.
  auto task = [&state = m_state, &events = m_events, call = std::move(*call),
               reply = std::move(reply)](std::stop_token stop) {
    CommandContext context{state, events, stop};
    reply(run_guarded(call, context));
  };
  if (command->runs_on == RunsOn::InOrder) {
    m_in_order.post(std::move(task));
  } else {
    m_runner.post(std::move(task));
  }
}

}  // namespace kw
