#pragma once

// A whole core (core and net commands) with a real HTTP client, pointed at a
// scripted service process.

#include <memory>
#include <string>
#include <utility>

#include "core/core_commands.h"
#include "core/state_files.h"
#include "net/http_client.h"
#include "net/net_commands.h"
#include "service_process.h"
#include "support/app_fixture.h"

namespace kw::test {

inline void register_all_commands(CommandTable& table) {
  register_core_commands(table);
  register_net_commands(table);
}

class NetApp {
 public:
  NetApp() : m_client(make_http_client()), m_app(register_all_commands) {}

  // The state as start-up builds it, with this fixture's client.
  AppState& state() {
    AppState& state = m_app.state();
    if (!state.client)
      state.client = m_client;
    return state;
  }

  Result<Json> call(std::string_view name, Json arguments = Json::object()) {
    state();
    return m_app.call(name, std::move(arguments));
  }

  // Dispatches without waiting, from the calling thread (the "main" one).
  void dispatch(std::string_view name, Json arguments, Reply reply) {
    state();
    m_app.dispatch(name, std::move(arguments), std::move(reply));
  }

  // Stores `url` as the base URL exactly as given (trailing slashes too).
  void set_base_url(const std::string& url) {
    auto settings = state().settings.lock();
    (*settings)->base_url = url;
  }

  // Drops the state and loads it again from the data folder.
  void restart() { m_app.restart(); }

  const std::string& data_dir() const { return m_app.data_dir(); }
  RecordingEventSink& events() { return m_app.events(); }
  const std::shared_ptr<HttpClient>& client() const { return m_client; }

 private:
  std::shared_ptr<HttpClient> m_client;
  AppFixture m_app;
};

// A base URL where nothing listens: a port that was free a moment ago.
std::string unreachable_base_url();

}  // namespace kw::test
