#pragma once

// A complete core without a window: state in a temporary data folder, the
// command table, a dispatcher on a real task runner and an event sink that
// records what it is given. Later subsystems register their commands through
// `register_commands` before the first call.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_commands.h"
#include "core/dispatcher.h"
#include "core/event_sink.h"
#include "support/printers.h"
#include "support/temp_dir.h"

namespace kw::test {

class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  // Keeps the payload parsed; text that is not one JSON object fails the test.
  void emit(std::string_view name, std::string payload) override {
    std::optional<Json> parsed = parse_json(payload);
    EXPECT_TRUE(parsed && parsed->is_object()) << payload;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({std::string(name), parsed.value_or(Json())});
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<Event> m_events;
};

class AppFixture {
 public:
  explicit AppFixture(std::function<void(CommandTable&)> register_commands = register_core_commands)
      : m_register(std::move(register_commands)) {}

  const std::string& data_dir() const { return m_data.path(); }
  std::string data_file(std::string_view name) const { return m_data / name; }

  // The state as the start-up hook would build it from the current files;
  // built on first use, so tests can write files first.
  AppState& state() {
    ensure_started();
    return *m_state;
  }

  // Drops the state and reads it again from disk, as a restart would.
  void restart() {
    m_runner.reset();
    m_dispatcher.reset();
    m_state.reset();
  }

  // Dispatches and waits for the one reply, whichever thread sends it.
  Result<Json> call(std::string_view name, Json arguments = Json::object()) {
    auto reply = std::make_shared<std::promise<Result<Json>>>();
    auto answered = reply->get_future();
    dispatch(name, std::move(arguments), [reply](Result<Json> result) {
      reply->set_value(std::move(result));  // a second answer would throw here
    });
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply to " << name;
      return fail("no reply");
    }
    return answered.get();
  }

  void dispatch(std::string_view name, Json arguments, Reply reply) {
    ensure_started();
    m_dispatcher->dispatch(name, std::move(arguments), std::move(reply));
  }

  RecordingEventSink& events() { return m_events; }

 private:
  void ensure_started() {
    if (m_state)
      return;
    m_state = load_app_state(m_data.path(), nullptr);
    m_runner = std::make_unique<TaskRunner>();
    CommandTable table;
    m_register(table);
    m_dispatcher = std::make_unique<Dispatcher>(std::move(table), *m_state, m_events, *m_runner);
  }

  std::function<void(CommandTable&)> m_register;
  TempDir m_data;
  RecordingEventSink m_events;
  // Destroyed in reverse: the runner's tasks end before the state goes.
  std::unique_ptr<AppState> m_state;
  std::unique_ptr<Dispatcher> m_dispatcher;
  std::unique_ptr<TaskRunner> m_runner;
};

}  // namespace kw::test
