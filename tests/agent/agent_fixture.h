/*
 * Test fixture that wires the core, permission and turn commands into an AppFixture and points a
 * real HTTP client at a scripted service process through the base URL setting. Tests script the
 * service, dispatch commands through call, and then read back what happened. They can see the
 * recorded events as short lines, pick events by full name, or read the request bodies the
 * completion endpoint received. wait_for_event polls the recorded events so a test can act once an
 * asynchronous turn reaches a given point. The free helpers build a scripted streaming reply, a
 * fenced tool block and the arguments of a send.
 */
#pragma once

// A core with the agent's commands and a real HTTP client pointed at a
// scripted service process, plus readable views of the events a turn emits.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/permissions.h"
#include "agent/turn.h"
#include "core/core_commands.h"
#include "net/http_client.h"
#include "service_process.h"
#include "support/app_fixture.h"

namespace kw::test {

class AgentApp {
 public:
  // The lambda captures this and uses m_permissions, and the body then reads m_service. Both are
  // declared before m_app, so both are already built when m_app is constructed.
  explicit AgentApp(TurnLimits limits = {})
      : m_app([this, limits](CommandTable& table) {
          register_core_commands(table);
          register_permission_commands(table, m_permissions);
          register_turn_commands(table, m_permissions, limits);
        }) {
    AppState& state = m_app.state();
    state.client = make_http_client();
    (*state.settings.lock())->base_url = m_service.base_url();
  }

  AppFixture& app() { return m_app; }
  AppState& state() { return m_app.state(); }
  ServiceProcess& service() { return m_service; }
  PermissionBroker& permissions() { return *m_permissions; }

  Result<Json> call(std::string_view name, Json arguments = Json::object()) {
    return m_app.call(name, std::move(arguments));
  }

  // Every event, each as one short line: "content Hello", "tool running
  // read_file", "permission write_file", "error text", "done".
  std::vector<std::string> event_lines() {
    std::vector<std::string> lines;
    for (const auto& event : m_app.events().events()) {
      const Json& payload = event.payload;
      // substr(6) strips the six-character "agent:" prefix that these lines assume every event
      // name carries.
      const std::string kind = event.name.substr(6);
      if (kind == "content" || kind == "thinking") {
        lines.push_back(kind + " " + payload["delta"].get<std::string>());
      } else if (kind == "tool") {
        lines.push_back("tool " + payload["status"].get<std::string>() + " " +
                        payload["tool"].get<std::string>());
      } else if (kind == "permission") {
        lines.push_back("permission " + payload["tool"].get<std::string>());
      } else if (kind == "error") {
        lines.push_back("error " + payload["message"].get<std::string>());
      } else {
        // Other kinds show no payload at all, so two different events of such a kind give the same
        // line.
        lines.push_back(kind);
      }
    }
    return lines;
  }

  // Compares the full name, prefix included, and returns copies in the order they were recorded.
  std::vector<RecordingEventSink::Event> events(const std::string& name) {
    std::vector<RecordingEventSink::Event> found;
    for (auto& event : m_app.events().events()) {
      if (event.name == name)
        found.push_back(event);
    }
    return found;
  }

  // The request bodies the completion endpoint received, parsed.
  std::vector<Json> completion_bodies() {
    std::vector<Json> bodies;
    for (const Json& request : m_service.requests()) {
      // Requests the service received on other paths are skipped; each body is parsed from the raw
      // string the service recorded.
      if (request["path"] == "/api/vireon")
        bodies.push_back(Json::parse(request["body"].get<std::string>()));
    }
    return bodies;
  }

  // Waits (up to 20 s) until an event satisfies `match`; false on time-out.
  template <typename Match>
  bool wait_for_event(Match match) {
    // 20000 rounds with a 1 ms sleep give a bound of at least 20 s. Each round rescans every
    // event, so a match recorded before the call also counts.
    for (int i = 0; i < 20000; ++i) {
      for (const auto& event : m_app.events().events()) {
        if (match(event))
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  // The declaration order is needed: m_service and m_permissions must exist before m_app's
  // constructor uses them.
  ServiceProcess m_service;
  std::shared_ptr<PermissionBroker> m_permissions = std::make_shared<PermissionBroker>();
  AppFixture m_app;
};

// A scripted completion whose content arrives in the given deltas.
inline nlohmann::json reply_stream(const std::vector<std::string>& deltas, bool repeat = false) {
  // Each delta becomes one content item, and the done marker is appended after them. repeat is
  // passed to the service script unchanged.
  nlohmann::json pieces = nlohmann::json::array();
  for (const std::string& delta : deltas)
    pieces.push_back({{"data", {{"type", "content"}, {"delta", delta}}}});
  pieces.push_back({{"data", "[DONE]"}});
  return {{"path", "/api/vireon"}, {"stream", pieces}, {"repeat", repeat}};
}

inline std::string tool_block(const std::string& tool, const nlohmann::json& args) {
  // The tool call is a single JSON line inside a fence with the tool tag, the form the completion
  // stream keeps out of content events.
  return "```kestrova-tool\n" + nlohmann::json{{"tool", tool}, {"args", args}}.dump() + "\n```";
}

inline Json send_arguments(const std::string& conversation, const std::string& page,
                           const std::string& text) {
  // A single user message in the given conversation and page, with a fixed model name.
  return {{"conversationId", conversation},
          {"page", page},
          {"messages", Json::array({{{"role", "user"}, {"content", text}}})},
          {"model", "kavri-5"}};
}

}  // namespace kw::test
