#include "agent/turn.h"

#include "agent/completion_stream.h"
#include "agent/events.h"
#include "agent/permissions.h"
#include "agent/prompt.h"
#include "agent/running_turns.h"
#include "agent/tool_protocol.h"
#include "core/uuid.h"
#include "tools/executor.h"
#include "tools/path_policy.h"
#include "tools/tool_table.h"

namespace kw {
namespace {

struct SendMessageArguments {
  std::string conversation_id;
  std::string page;
  std::vector<ChatTurn> messages;
  std::string model;
  std::optional<SendOptions> options;
  static constexpr auto FIELDS =
      std::make_tuple(field("conversationId", &SendMessageArguments::conversation_id),
                      field("page", &SendMessageArguments::page),
                      field("messages", &SendMessageArguments::messages),
                      field("model", &SendMessageArguments::model),
                      field("options", &SendMessageArguments::options));
};

struct StopGenerationArguments {
  std::string conversation_id;
  static constexpr auto FIELDS =
      std::make_tuple(field("conversationId", &StopGenerationArguments::conversation_id));
};

// What every turn shares: the permission broker and the table of running
// turns that stop_generation reaches.
struct TurnServices {
  std::shared_ptr<PermissionBroker> permissions;
  RunningTurns running;
  TurnLimits limits;
};

// One running turn. Lives on the turn's worker thread; emits every event of
// the turn in order.
class Turn {
 public:
  Turn(CommandContext& context, const SendMessageArguments& arguments, TurnServices& services,
       const RunningTurns::Entry& running)
      : m_context(context), m_services(services), m_running(running) {
    const std::string mode = page_mode(arguments.page);
    m_folder = working_folder_for(context.state, arguments.page);
    m_request = {arguments.conversation_id,
                 initial_messages(system_prompt(mode, m_folder), arguments.messages), mode,
                 arguments.model, arguments.options.value_or(SendOptions{})};
  }

  // Runs the cycles; fails with the error text of a failed completion.
  Result<void> run() {
    for (int cycle = 1; cycle <= TOOL_CYCLE_BUDGET; ++cycle) {
      if (stop_requested())
        return {};
      Result<std::string> reply = complete();
      if (!reply) {
        emit("error", {{"message", reply.error()}});
        return fail(reply.error());
      }
      const std::vector<ToolCall> calls = parse_tool_calls(*reply);
      if (calls.empty())
        return {};
      m_request.messages.push_back({"assistant", std::move(*reply)});

      std::string results;
      for (const ToolCall& call : calls) {
        if (stop_requested())
          break;
        results += handle(call);
      }
      const std::optional<std::string> content = format_tool_results(results);
      if (!content)
        return {};
      m_request.messages.push_back({"user", *content});
    }
    // The budget is spent: one last request to sum up. Its reply is shown but
    // not acted on, and its failure is not reported.
    m_request.messages.push_back({"user", BUDGET_MESSAGE});
    (void)complete();
    return {};
  }

 private:
  void emit(std::string_view kind, Json payload = Json::object()) {
    emit_agent_event(m_context.events, kind, m_request.conversation_id, std::move(payload));
  }

  Result<std::string> complete() {
    return stream_completion(
        m_context.state, m_context.events, m_request, [this] { return stop_requested(); },
        m_context.stop);
  }

  bool stop_requested() const { return m_running.stop_requested(); }

  // Announces, asks where needed, runs and reports one call; gives its section.
  std::string handle(const ToolCall& call) {
    const std::string id = new_uuid_v4();
    const Json card = {{"args", call.args}, {"id", id}, {"tool", call.tool}};
    const auto update = [&](const char* status, Json extra) {
      Json payload = card;
      payload["status"] = status;
      payload.update(extra);
      emit("tool", std::move(payload));
    };
    const std::string description = describe_tool(call.tool, call.args);
    update("running", {{"description", description}});

    const ToolContext tool_context{m_folder, m_context.state.data_dir, m_context.stop,
                                   m_services.limits.command_time_limit,
                                   [&](const FileChange& change) { keep_checkpoint(id, change); }};
    const PermissionNeed need = permission_need(call.tool, call.args, tool_context);
    if (need.asks != ToolAsks::Never) {
      const PermissionDecision decision = m_services.permissions->ask(
          m_context.events,
          {m_request.conversation_id, id, call.tool, call.args, description, need.reason,
           need.asks == ToolAsks::EveryTime,
           [&] { return permission_preview(call.tool, call.args, tool_context); }},
          m_context.stop, m_services.limits.permission_wait);
      if (decision == PermissionDecision::Always) {
        m_services.permissions->add_grant(grant_key(call.tool, call.args));
      } else if (decision == PermissionDecision::Deny) {
        update("denied", {{"result", DECLINED_RESULT}});
        return declined_section(call.tool);
      }
    }

    const ToolOutcome outcome = execute_tool(call.tool, call.args, tool_context);
    const std::string text = outcome.is_error ? "Error: " + outcome.text : outcome.text;
    update(outcome.is_error ? "error" : "done", {{"result", text}});
    return result_section(call.tool, text);
  }

  // Keeps what a write is about to replace, so the call can be undone. A
  // checkpoint that cannot be kept does not hold the write back: the user
  // allowed the change, and undoing it later reports that no record is kept.
  void keep_checkpoint(const std::string& call_id, const FileChange& change) {
    if (change.state != FileChange::Before::Read && change.state != FileChange::Before::Absent)
      return;
    const auto before =
        change.state == FileChange::Before::Read ? std::optional(change.before) : std::nullopt;
    // The write lands where links lead; undo then never follows one.
    const std::string target = real_location(change.path).value_or(change.path);
    (void)m_context.state.checkpoints.keep(m_request.conversation_id, call_id, target, before,
                                           change.after);
  }

  CommandContext& m_context;
  TurnServices& m_services;
  const RunningTurns::Entry& m_running;
  std::optional<std::string> m_folder;
  CompletionRequest m_request;
};

Result<Json> run_turn(CommandContext& context, const SendMessageArguments& arguments,
                      TurnServices& services) {
  const RunningTurns::Entry running = services.running.begin(arguments.conversation_id);
  Result<void> ran;
  bool unexpected = false;
  try {
    ran = Turn(context, arguments, services, running).run();
  } catch (const std::exception& error) {
    ran = fail(std::string("Unexpected failure: ") + error.what());
    unexpected = true;
  } catch (...) {
    ran = fail("Unexpected failure");
    unexpected = true;
  }
  // Whatever went wrong, the page must still hear why and that the turn is over.
  if (unexpected) {
    emit_agent_event(context.events, "error", arguments.conversation_id,
                     {{"message", ran.error()}});
  }
  emit_agent_event(context.events, "done", arguments.conversation_id);
  if (!ran)
    return fail(std::move(ran.error()));
  return Json(nullptr);
}

}  // namespace

void register_turn_commands(CommandTable& table, std::shared_ptr<PermissionBroker> permissions,
                            TurnLimits limits) {
  auto services = std::make_shared<TurnServices>();
  services->permissions = std::move(permissions);
  services->limits = limits;
  table.add<SendMessageArguments>(
      "send_message", RunsOn::Worker,
      [services](CommandContext& context, const SendMessageArguments& arguments) {
        return run_turn(context, arguments, *services);
      });
  table.add<StopGenerationArguments>(
      "stop_generation", RunsOn::Main,
      [services](CommandContext&, const StopGenerationArguments& arguments) -> Result<Json> {
        services->running.request_stop(arguments.conversation_id);
        return Json(nullptr);
      });
}

void register_agent_commands(CommandTable& table, TurnLimits limits) {
  auto permissions = std::make_shared<PermissionBroker>();
  register_permission_commands(table, permissions);
  register_turn_commands(table, std::move(permissions), limits);
}

}  // namespace kw
