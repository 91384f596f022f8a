/*
 * Tests the permission broker and its commands. It covers grant keys, asking the page through an
 * agent:permission event and waiting for resolve_permission, standing grants and what they cover,
 * the escaping of the card's description, and ending a wait by time limit or shutdown. Each test
 * builds its own broker and an AppFixture with the core and permission commands around it.
 * answer_when_asked plays the page from another thread by polling the recorded events for the
 * request id. An ask nobody answers ends as Deny once its limit passes, and most refusal cases
 * rely on this with limits of a few milliseconds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/permissions.h"
#include "support/app_fixture.h"

namespace kw {

// Found by gtest through argument-dependent lookup, which an unnamed
// namespace would hide.
std::ostream& operator<<(std::ostream& out, PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::Allow:
      return out << "Allow";
    case PermissionDecision::Always:
      return out << "Always";
    case PermissionDecision::Deny:
      return out << "Deny";
  }
  // A value outside the three named ones prints as "?".
  return out << "?";
}

namespace {

using namespace std::chrono_literals;

// A core with the permission commands around `broker`.
test::AppFixture app_with(std::shared_ptr<PermissionBroker> broker) {
  // The broker is shared, so the test can call ask and add_grant directly on the same grants the
  // commands use.
  return test::AppFixture([broker](CommandTable& table) {
    register_core_commands(table);
    register_permission_commands(table, broker);
  });
}

TEST(GrantKey, NamesTheToolOrTheCommandsFirstWord) {
  struct Case {
    const char* tool;
    Json args;
    const char* key;
    bool may_cover;
  };
  // The key is the tool name, or for run_command the name plus the first word, with letter case
  // kept and leading blanks skipped. Missing, non-string or blank commands give "run_command:"
  // with nothing after the colon. may_cover is false whenever the command contains chaining,
  // piping, substitution, redirection, a line break, or any byte outside printable ASCII other
  // than space and tab. Some such characters end the first word and others stay in it, as the
  // expected keys show.
  const Case cases[] = {
      {"write_file", {{"path", "a"}}, "write_file", true},
      {"edit_file", Json::object(), "edit_file", true},
      {"run_command", {{"command", "git status -s"}}, "run_command:git", true},
      {"run_command",
       {{"command", " \t\xC2\xA0make\xE3\x80\x80install"}},
       "run_command:make",
       false},
      {"run_command", {{"command", "   "}}, "run_command:", true},
      {"run_command", Json::object(), "run_command:", true},
      {"run_command", {{"command", 42}}, "run_command:", true},
      {"run_command", "not an object", "run_command:", true},
      {"run_command", {{"command", "Git log"}}, "run_command:Git", true},
      {"run_command", {{"command", "git status; rm -rf x"}}, "run_command:git", false},
      {"run_command", {{"command", "git pull && make"}}, "run_command:git", false},
      {"run_command", {{"command", "git log | head"}}, "run_command:git", false},
      {"run_command", {{"command", "git log `x`"}}, "run_command:git", false},
      {"run_command", {{"command", "git $(x)"}}, "run_command:git", false},
      {"run_command", {{"command", "git log > out"}}, "run_command:git", false},
      {"run_command", {{"command", "git log\nrm x"}}, "run_command:git", false},
      {"run_command", {{"command", "git log\rrm x"}}, "run_command:git", false},
      // zsh ends a word only at space, tab and line break: behind a no-break
      // space or an invisible character it would start another program.
      {"run_command", {{"command", "git\tstatus"}}, "run_command:git", true},
      {"run_command", {{"command", "ls\xC2\xA0/x.sh"}}, "run_command:ls", false},
      {"run_command", {{"command", "ls\xE2\x80\x83-la"}}, "run_command:ls", false},
      {"run_command", {{"command", "\xC2\xA0ls -la"}}, "run_command:ls", false},
      {"run_command", {{"command", "ls\xE2\x80\x8B -la"}}, "run_command:ls\xE2\x80\x8B", false},
      {"run_command", {{"command", "ls\x0B/x.sh"}}, "run_command:ls", false},
      {"run_command", {{"command", "ls\x0C/x.sh"}}, "run_command:ls", false},
      {"run_command", {{"command", "ls\x1B[2K -la"}}, "run_command:ls\x1B[2K", false},
      {"run_command", {{"command", "ls \xC3\xA9t\xC3\xA9"}}, "run_command:ls", false},
      {"run_command", {{"command", "ls \x7F"}}, "run_command:ls", false},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(grant_key(item.tool, item.args), item.key) << item.args.dump();
    EXPECT_EQ(grant_may_cover(item.tool, item.args), item.may_cover) << item.args.dump();
  }
  // needs_permission compares names exactly, so "Write_file" is not recognised.
  EXPECT_TRUE(needs_permission("run_command"));
  EXPECT_FALSE(needs_permission("read_file"));
  EXPECT_FALSE(needs_permission("Write_file"));
}

// Answers the permission event of `request_id` from another thread, the way
// the page answers through resolve_permission.
[[nodiscard]] std::jthread answer_when_asked(test::AppFixture& app, std::string request_id,
                                             std::string decision) {
  // The thread polls for about 5 s and captures app by reference, so the returned jthread must be
  // joined by its destructor before app goes away. If the event never appears, nothing is answered
  // and the ask ends at its own limit.
  return std::jthread([&app, request_id, decision] {
    for (int i = 0; i < 5000; ++i) {
      for (const auto& event : app.events().events()) {
        if (event.name == "agent:permission" && event.payload["requestId"] == request_id) {
          app.dispatch("resolve_permission", {{"requestId", request_id}, {"decision", decision}},
                       [](Result<Json>) {});
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
}

PermissionRequest request_for(std::string id, std::string tool, Json args) {
  // The description is always "Write to a.txt", whatever tool or arguments are passed.
  return {"conv-1", std::move(id), std::move(tool), std::move(args), "Write to a.txt", {}, false};
}

TEST(AskPermission, AsksWaitsAndReturnsTheDecision) {
  auto broker = std::make_shared<PermissionBroker>();
  auto app = app_with(broker);
  // Any answer other than "allow" or "always" counts as a refusal.
  const std::pair<const char*, PermissionDecision> answers[] = {
      {"allow", PermissionDecision::Allow},
      {"deny", PermissionDecision::Deny},
      {"always", PermissionDecision::Always},
      {"whatever", PermissionDecision::Deny},
  };
  for (const auto& [answer, decision] : answers) {
    const std::string id = std::string("id-") + answer;
    // Each round starts its own answerer, which is joined when the loop body ends.
    const auto answering = answer_when_asked(app, id, answer);
    const auto request = request_for(id, "write_file", {{"path", "a.txt"}});
    EXPECT_EQ(broker->ask(app.events(), request, {}, 10s), decision) << answer;
  }
  const auto events = app.events().events();
  // Four asks leave exactly four events. The payload has only these five keys when no reason or
  // preview is set.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "agent:permission");
  EXPECT_EQ(events[0].payload, Json({{"args", {{"path", "a.txt"}}},
                                     {"conversationId", "conv-1"},
                                     {"description", "Write to a.txt"},
                                     {"requestId", "id-allow"},
                                     {"tool", "write_file"}}));
  // Nothing stays pending once answered.
  EXPECT_EQ(broker->pending_count(), 0u);
}

TEST(AskPermission, ThePreviewIsWorkedOutOnlyWhenTheUserIsAsked) {
  auto broker = std::make_shared<PermissionBroker>();
  auto app = app_with(broker);
  int previews = 0;
  auto request = request_for("id-1", "write_file", {{"path", "a.txt"}});
  // Counts how many times the broker asks for the preview.
  request.preview = [&] {
    ++previews;
    return Json({{"diff", "--- a/a.txt"}});
  };
  {
    const auto answering = answer_when_asked(app, "id-1", "always");
    EXPECT_EQ(broker->ask(app.events(), request, {}, 10s), PermissionDecision::Always);
  }
  // The preview's keys are merged into the permission payload next to the usual keys.
  EXPECT_EQ(app.events().events().at(0).payload["diff"], "--- a/a.txt");
  broker->add_grant("write_file");
  request.request_id = "id-2";
  // With the grant held, the ask returns Allow without an event, so the preview is not worked out
  // a second time.
  EXPECT_EQ(broker->ask(app.events(), request, {}, 10s), PermissionDecision::Allow);
  EXPECT_EQ(previews, 1);
}

TEST(AskPermission, GrantsCoverLaterCallsButNeverChainedCommands) {
  auto broker = std::make_shared<PermissionBroker>();
  auto app = app_with(broker);
  broker->add_grant("run_command:git");
  broker->add_grant("write_file");
  // A grant for git covers any plain git command, however drastic it is.
  EXPECT_EQ(broker->ask(app.events(), request_for("a", "run_command", {{"command", "git push -f"}}),
                        {}, 10s),
            PermissionDecision::Allow);
  EXPECT_EQ(broker->ask(app.events(), request_for("b", "write_file", {{"path", "x"}}), {}, 10s),
            PermissionDecision::Allow);
  // Calls covered by a grant raise no event.
  EXPECT_TRUE(app.events().events().empty());

  // A chained line and another program still ask; with nobody answering the
  // short limit ends the wait as a refusal.
  EXPECT_EQ(
      broker->ask(app.events(),
                  request_for("c", "run_command", {{"command", "git log && rm -rf ~"}}), {}, 20ms),
      PermissionDecision::Deny);
  EXPECT_EQ(
      broker->ask(app.events(), request_for("d", "run_command", {{"command", "make"}}), {}, 20ms),
      PermissionDecision::Deny);
  // The grant for git does not run a program named git and a no-break space.
  EXPECT_EQ(
      broker->ask(app.events(), request_for("e", "run_command", {{"command", "git\xC2\xA0/x.sh"}}),
                  {}, 20ms),
      PermissionDecision::Deny);
  // Each of the three refused calls raised one event before its 20 ms wait ran out.
  EXPECT_EQ(app.events().events().size(), 3u);
  // A write that would run later is asked every time, grant or not, and
  // the card says why.
  PermissionRequest start_up = request_for("f", "write_file", {{"path", "~/.bashrc"}});
  start_up.reason = "Changing ~/.bashrc can make programs run later on their own.";
  // every_time overrides the write_file grant held above, so the call asks and, with nobody
  // answering, is refused.
  start_up.every_time = true;
  EXPECT_EQ(broker->ask(app.events(), start_up, {}, 20ms), PermissionDecision::Deny);
  ASSERT_EQ(app.events().events().size(), 4u);
  EXPECT_EQ(app.events().events()[3].payload["reason"], start_up.reason);
  EXPECT_EQ(broker->pending_count(), 0u);

  // reset_permissions answers null and leaves no grant behind.
  EXPECT_EQ(app.call("list_permissions"), Json({"run_command:git", "write_file"}));
  EXPECT_EQ(app.call("reset_permissions"), Json(nullptr));
  EXPECT_EQ(app.call("list_permissions"), Json::array());
}

TEST(RevokePermission, DropsOneGrantSoItsCallsAskAgain) {
  auto broker = std::make_shared<PermissionBroker>();
  auto app = app_with(broker);
  broker->add_grant("run_command:git");
  broker->add_grant("write_file");
  EXPECT_EQ(app.call("revoke_permission", {{"grant", "run_command:git"}}), Json(nullptr));
  // Revoking a grant that is not held, or twice, is harmless.
  EXPECT_EQ(app.call("revoke_permission", {{"grant", "run_command:git"}}), Json(nullptr));
  EXPECT_EQ(app.call("revoke_permission", {{"grant", "edit_file"}}), Json(nullptr));
  EXPECT_EQ(app.call("list_permissions"), Json({"write_file"}));
  // With the git grant gone, the call asks again (one event) and times out as a refusal.
  EXPECT_EQ(broker->ask(app.events(), request_for("a", "run_command", {{"command", "git status"}}),
                        {}, 20ms),
            PermissionDecision::Deny);
  EXPECT_EQ(app.events().events().size(), 1u);
  // A call without the grant argument is refused as invalid arguments.
  EXPECT_FALSE(app.call("revoke_permission", Json::object()).has_value());
}

TEST(AskPermission, TheDescriptionShowsWhatWouldPassForASpaceOrNothing) {
  auto broker = std::make_shared<PermissionBroker>();
  auto app = app_with(broker);
  const std::pair<const char*, const char*> cases[] = {
      {"Run `ls -la`", "Run `ls -la`"},
      {"Run `ls\xC2\xA0/x.sh`", "Run `ls\\u{00A0}/x.sh`"},
      {"Run `rm\trf\nx\ry`", "Run `rm\\trf\\nx\\ry`"},
      {"Run `echo \x1B[2Khi\x07`", "Run `echo \\u{001B}[2Khi\\u{0007}`"},
      {"Write to a\xE2\x80\xAEtxt.exe", "Write to a\\u{202E}txt.exe"},
      {"Write to a\xE2\x80\x8B.txt", "Write to a\\u{200B}.txt"},
      {"Write to \xC2\x85\xE3\x80\x80\xEF\xBB\xBF", "Write to \\u{0085}\\u{3000}\\u{FEFF}"},
      {"Write to caf\xC3\xA9 \xE6\x97\xA5\xE8\xA8\x98.md",
       "Write to caf\xC3\xA9 \xE6\x97\xA5\xE8\xA8\x98.md"},
  };
  int index = 0;
  for (const auto& [description, shown] : cases) {
    PermissionRequest request =
        request_for("v" + std::to_string(index++), "write_file", {{"path", "x"}});
    request.description = description;
    // With a 1 ms limit and nobody answering, the ask times out as Deny after sending its event.
    EXPECT_EQ(broker->ask(app.events(), request, {}, 1ms), PermissionDecision::Deny);
    const auto events = app.events().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload["description"], shown);
    // The arguments themselves reach the page unchanged.
    EXPECT_EQ(events.back().payload["args"], Json({{"path", "x"}}));
  }
}

TEST(ResolvePermission, UnknownLateAndRepeatedAnswersAreIgnored) {
  auto broker = std::make_shared<PermissionBroker>();
  auto app = app_with(broker);
  // An answer for an id that was never issued returns null rather than an error.
  EXPECT_EQ(app.call("resolve_permission", {{"requestId", "never-issued"}, {"decision", "allow"}}),
            Json(nullptr));
  EXPECT_EQ(broker->ask(app.events(), request_for("late", "edit_file", Json::object()), {}, 10ms),
            PermissionDecision::Deny);
  // An answer arriving after the ask timed out is ignored in the same way.
  EXPECT_EQ(app.call("resolve_permission", {{"requestId", "late"}, {"decision", "allow"}}),
            Json(nullptr));

  const auto answering = answer_when_asked(app, "twice", "deny");
  EXPECT_EQ(broker->ask(app.events(), request_for("twice", "edit_file", Json::object()), {}, 10s),
            PermissionDecision::Deny);
  // A second answer for an id already answered changes nothing.
  EXPECT_EQ(app.call("resolve_permission", {{"requestId", "twice"}, {"decision", "allow"}}),
            Json(nullptr));
  EXPECT_EQ(app.call("resolve_permission", {{"decision", "allow"}}),
            fail("invalid arguments for command `resolve_permission`: `requestId` is missing"));
}

TEST(AskPermission, ShuttingDownEndsTheWaitAsARefusal) {
  auto broker = std::make_shared<PermissionBroker>();
  auto app = app_with(broker);
  std::stop_source shutdown;
  std::thread quitter([&] {
    std::this_thread::sleep_for(30ms);
    shutdown.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // No limit is passed, so the default applies; only the stop request can end the wait this early.
  EXPECT_EQ(broker->ask(app.events(), request_for("q", "write_file", Json::object()),
                        shutdown.get_token()),
            PermissionDecision::Deny);
  quitter.join();
  // 60 s only has to be well below the 900 s default, so this proves the stop ended the wait, not
  // the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // far below the 900 s limit
}

}  // namespace
}  // namespace kw
