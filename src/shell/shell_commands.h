#pragma once

// The shell's own commands for the page (folder picker, opening a link,
// window drag, page loaded, close ready): one table, built by the shell and
// run on the main thread, whose arguments go through the same decoder and
// wording as the dispatcher's. No GTK here.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arguments.h"
#include "core/dispatcher.h"

namespace kw {

// What a shell command knows of its message besides the arguments.
struct ShellCallContext {
  // The user had just clicked or typed when the page sent the message.
  bool user_gesture = false;
};

class ShellCommandTable {
 public:
  template <typename Arguments>
  using Handler = std::function<void(const Arguments&, const ShellCallContext&, Reply)>;

  // Registers `handler` under `name`; it runs only with arguments that
  // decode into `Arguments` and must answer through its `Reply` once.
  template <typename Arguments>
  void add(std::string name, Handler<Arguments> handler) {
    m_commands[std::move(name)] = [handler = std::move(handler)](
                                      std::string_view command, Json arguments,
                                      const ShellCallContext& context, Reply reply) {
      auto decoded = decode_arguments<Arguments>(command, std::move(arguments));
      if (!decoded)
        return reply(fail(std::move(decoded.error())));
      handler(*decoded, context, std::move(reply));
    };
  }

  // Registers an action that takes no arguments and answers null.
  void add_action(std::string name, std::function<void()> action);

  // Runs the command `name`, answering through `reply`: at once for an
  // unknown name or bad arguments, otherwise as the handler does. Main thread.
  void run(std::string_view name, Json arguments, const ShellCallContext& context,
           Reply reply) const;

  std::vector<std::string> names() const;

 private:
  using Entry = std::function<void(std::string_view, Json, const ShellCallContext&, Reply)>;
  std::map<std::string, Entry, std::less<>> m_commands;
};

}  // namespace kw
