#pragma once

// The command table and the dispatcher that runs its commands. Independent of
// any transport: the window hands it (name, argument object, reply callback).

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_state.h"
#include "core/arguments.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_runner.h"

namespace kw {

// What every handler receives besides its arguments.
struct CommandContext {
  AppState& state;
  EventSink& events;
  // Requested when the application shuts down; long waits watch it.
  std::stop_token stop;
};

enum class RunsOn {
  // Inline on the thread that dispatches (the window's main thread): memory
  // and local file work only, never the network or a child process.
  Main,
  // On the task runner; the reply comes later from that thread.
  Worker,
  // On the task runner, one at a time, in the order dispatched: for disk
  // work too slow for the main thread that must not overtake itself (a save
  // and then a load of the conversation list).
  InOrder,
};

// The command's result, or its user-facing error text.
using Reply = std::function<void(Result<Json>)>;

class CommandTable {
 public:
  using Call = std::function<Result<Json>(CommandContext&)>;

  struct Command {
    RunsOn runs_on;
    // Decodes the arguments and gives the call ready to run, or the
    // argument error text.
    std::function<Result<Call>(std::string_view name, Json arguments)> prepare;
  };

  template <typename Arguments>
  using Handler = std::function<Result<Json>(CommandContext&, const Arguments&)>;

  // Registers `handler` under `name`; its arguments are decoded into
  // `Arguments` before it runs.
  template <typename Arguments>
  void add(std::string name, RunsOn runs_on, Handler<Arguments> handler) {
    m_commands[std::move(name)] = Command{
        runs_on,
        [handler = std::move(handler)](std::string_view command, Json arguments) -> Result<Call> {
          auto decoded = decode_arguments<Arguments>(command, std::move(arguments));
          if (!decoded)
            return fail(std::move(decoded.error()));
          return Call([handler, decoded = std::move(*decoded)](CommandContext& context) {
            return handler(context, decoded);
          });
        }};
  }

  template <typename Arguments>
  void add(std::string name, RunsOn runs_on,
           Result<Json> (*handler)(CommandContext&, const Arguments&)) {
    add<Arguments>(std::move(name), runs_on, Handler<Arguments>(handler));
  }

  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> m_commands;
};

// The state and the event sink must outlive the task runner, whose tasks
// use them.
class Dispatcher {
 public:
  Dispatcher(CommandTable table, AppState& state, EventSink& events, TaskRunner& runner);

  // Answers the call exactly once through `reply`: at once for an unknown
  // command, bad arguments and "main" commands (before returning); from a
  // worker thread for "worker" and "in order" commands. A handler that throws is answered
  // with an error text. Call from one thread, the window's main thread.
  void dispatch(std::string_view name, Json arguments, Reply reply);

 private:
  CommandTable m_table;
  AppState& m_state;
  EventSink& m_events;
  TaskRunner& m_runner;
  SerialQueue m_in_order;
};

// Runs `call` and turns an escaping exception into an error text.
Result<Json> run_guarded(const CommandTable::Call& call, CommandContext& context);

}  // namespace kw
