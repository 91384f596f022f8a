/*
 * Tests the search tool (grep under the hood) and the shell command tool: result formatting,
 * per-file match limits, truncation at the shared output bound, path policy, time limits,
 * cancellation through a stop token, cleanup of started processes, inherited descriptors and
 * memory use. Helpers build the expected texts: ran gives the command header, no_matches the
 * empty-search text, and shell_output runs a reference command for comparison. process_is_gone
 * reads /proc to tell whether a pid has exited or is a zombie, and the process-cleanup tests poll
 * it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tool_fixture.h"
#include "tools/bounded_output.h"
#include "tools/process_tools.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using test::ToolFixture;

// Marker appended after cut output; expectations concatenate it or check that the text ends with
// it.
const std::string TRUNCATED = "\n\xE2\x80\xA6 (truncated)";

std::string no_matches(const std::string& query) {
  return "No matches for \xE2\x80\x9C" + query + "\xE2\x80\x9D.";
}

// Wraps a command string in the argument map run_command takes.
ToolOutcome run(const std::string& command, const ToolContext& context) {
  return run_command({{"command", command}}, context);
}

// Header format: ran("true", 0, "(no output)") gives "$ true\n(exit 0)\n(no output)".
std::string ran(const std::string& command, int code, const std::string& output) {
  return "$ " + command + "\n(exit " + std::to_string(code) + ")\n" + output;
}

// Everything a shell command line prints on standard output, read to its end.
std::string shell_output(const std::string& command) {
  std::string output;
  // popen runs the line through the shell; the loop reads in 64 KiB chunks until fread returns 0
  // at end of output.
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, got);
  }
  ::pclose(pipe);
  return output;
}

// Results read "path:line:text"; the listed folders are skipped at any depth; the file holding a
// NUL byte counts as binary and is not reported.
TEST(SearchFiles, ReportsMatchesWithPathAndLineNumber) {
  ToolFixture fixture;
  test::write_file(fixture.at("src/a.txt"), "one\nneedle here\nthree\n");
  test::write_file(fixture.at("b.txt"), "-v is a flag\n");
  for (const char* skipped : {"node_modules", ".git", "target", "dist", "src/deep/node_modules"}) {
    test::write_file(fixture.at(std::string(skipped) + "/x.txt"), "needle in a skipped folder\n");
  }
  test::write_file(fixture.at("image.bin"), std::string("needle\0binary", 13));

  EXPECT_EQ(search_files({{"query", "needle"}}, fixture.context()),
            ToolOutcome::success(fixture.at("src/a.txt") + ":2:needle here\n"));
  // "-v" is searched as a pattern, not taken as a grep option.
  EXPECT_EQ(search_files({{"query", "-v"}, {"path", "."}}, fixture.context()),
            ToolOutcome::success(fixture.at("b.txt") + ":1:-v is a flag\n"));
  // The query is a pattern: "." matches any character.
  EXPECT_EQ(search_files({{"query", "ne.dle h"}, {"path", "src"}}, fixture.context()),
            ToolOutcome::success(fixture.at("src/a.txt") + ":2:needle here\n"));
  EXPECT_EQ(search_files({{"query", "haystack"}}, fixture.context()),
            ToolOutcome::success(no_matches("haystack")));
  // A malformed pattern only makes grep complain on standard error.
  EXPECT_EQ(search_files({{"query", "a\\("}}, fixture.context()),
            ToolOutcome::success(no_matches("a\\(")));
}

// A name is data: whatever it holds, it stays inside the one result line it
// names, written as the folder listing writes it.
TEST(SearchFiles, HostileFileNamesCannotForgeResultLines) {
  ToolFixture fixture;
  test::write_file(fixture.at("plain.txt"), "needle\n");
  // A file name holding a newline followed by text shaped like another result line.
  test::write_file(fixture.at("x\n" + fixture.home() + "/.ssh/id_rsa:1:needle"), "needle\n");
  test::write_file(fixture.at("report\xE2\x80\xAEtxt.exe\x1B[2K"), "a needle\n");
  const ToolOutcome outcome = search_files({{"query", "needle"}}, fixture.context());
  ASSERT_FALSE(outcome.is_error) << outcome.text;
  std::multiset<std::string> lines;
  std::istringstream text(outcome.text);
  for (std::string line; std::getline(text, line);)
    lines.insert(line);
  EXPECT_EQ(lines, (std::multiset<std::string>{
                       fixture.at("plain.txt") + ":1:needle",
                       fixture.at("x\\n" + fixture.home() + "/.ssh/id_rsa:1:needle") + ":1:needle",
                       fixture.at("report\\u{202E}txt.exe\\u{001B}[2K") + ":1:a needle",
                   }));
  // One file searched: grep names none.
  EXPECT_EQ(search_files({{"query", "needle"}, {"path", "report\xE2\x80\xAEtxt.exe\x1B[2K"}},
                         fixture.context()),
            ToolOutcome::success("1:a needle\n"));
}

// Ten matching lines exist, but only the first five of the file are reported.
TEST(SearchFiles, ReportsFiveMatchesPerFile) {
  ToolFixture fixture;
  std::string lines;
  for (int i = 1; i <= 10; ++i)
    lines += "match " + std::to_string(i) + "\n";
  test::write_file(fixture.at("ten.txt"), lines);
  std::string expected;
  for (int i = 1; i <= 5; ++i) {
    expected +=
        fixture.at("ten.txt") + ":" + std::to_string(i) + ":match " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(search_files({{"query", "match"}}, fixture.context()), ToolOutcome::success(expected));
  // grep names no file when given a single file.
  EXPECT_EQ(search_files({{"query", "match 1$"}, {"path", "ten.txt"}}, fixture.context()),
            ToolOutcome::success("1:match 1\n"));
}

// 300 files of five matching lines with non-ASCII bytes; the reference grep uses the same flags,
// so the tool's output must equal truncate_output applied to the full text.
TEST(SearchFiles, CutsLongResultsExactlyAsTheWholeOutputWould) {
  ToolFixture fixture;
  for (int i = 0; i < 300; ++i) {
    std::string lines;
    for (int j = 0; j < 5; ++j)
      lines += "h\xC3\xA9llo needle " + std::string(40, 'x') + "\n";
    test::write_file(fixture.at("f" + std::to_string(i) + ".txt"), lines);
  }
  const std::string full = shell_output("grep -rIn -m 5 -e needle " + fixture.work());
  // The full output is over twice the bound, so truncation surely happens.
  ASSERT_GT(full.size(), 24000u * 2);
  const ToolOutcome outcome = search_files({{"query", "needle"}}, fixture.context());
  EXPECT_EQ(outcome, ToolOutcome::success(truncate_output(full)));
  EXPECT_TRUE(outcome.text.ends_with(TRUNCATED));
}

// An outside path is refused with the policy's own message; a missing query fails before grep
// runs.
TEST(SearchFiles, RefusesOutsidePathsAndSkipsTheDataFolder) {
  ToolFixture fixture;
  EXPECT_EQ(search_files({{"query", "x"}, {"path", "/etc"}}, fixture.context()),
            ToolOutcome::failure("/etc is outside the selected folder (" + fixture.work() + ")."));
  EXPECT_EQ(search_files({{"path", "."}}, fixture.context()),
            ToolOutcome::failure("Missing `query`"));
  // A NUL byte cannot be handed to grep at all.
  EXPECT_EQ(search_files({{"query", std::string("a\0b", 3)}}, fixture.context()),
            ToolOutcome::failure("Search failed: Invalid argument (os error 22)"));
  // A NUL byte in the path gives a different message from one in the query.
  EXPECT_EQ(search_files({{"query", "a"}, {"path", std::string("a\0b", 3)}}, fixture.context()),
            ToolOutcome::failure("Search failed: file name contained an unexpected NUL byte"));

  // The data folder lies inside home; searching with home as the folder finds the token only in
  // notes.txt.
  test::write_file(fixture.data_dir() + "/session.json", "token secret-token\n");
  test::write_file(fixture.at("notes.txt"), "no secret-token here\n");
  ToolContext at_home = fixture.context();
  at_home.folder = fixture.home();
  EXPECT_EQ(search_files({{"query", "secret-token"}}, at_home),
            ToolOutcome::success(fixture.at("notes.txt") + ":1:no secret-token here\n"));
}

// PATH points at a folder with no grep, so starting it fails with ENOENT.
TEST(SearchFiles, ReportsAMissingGrep) {
  ToolFixture fixture;
  test::ScopedEnvironment empty_path("PATH", fixture.root());
  EXPECT_EQ(search_files({{"query", "x"}}, fixture.context()),
            ToolOutcome::failure("Search failed: No such file or directory (os error 2)"));
}

// A pattern whose back-references make grep try every way to split a line
// of 2001 letters into four parts twice over: it runs for far longer than any
// test waits.
const std::string RUNAWAY_PATTERN = "^\\(.*\\)\\(.*\\)\\(.*\\)\\(.*\\)\\1\\2\\3\\4$";

// One line of 2001 letters, which makes RUNAWAY_PATTERN run past any test's wait.
void write_runaway_line(const ToolFixture& fixture) {
  std::ofstream(fixture.at("long.txt")) << std::string(2001, 'a') << "\n";
}

// A one-second limit keeps the runaway case short.
TEST(SearchFiles, EndsOnNamedPipesAndRunawayPatterns) {
  ToolFixture fixture;
  ToolContext context = fixture.context();
  context.command_time_limit = std::chrono::seconds(1);
  // grep would wait for ever for a writer on a named pipe.
  ASSERT_EQ(::mkfifo(fixture.at("fifo").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(search_files({{"query", "x"}, {"path", "fifo"}}, context),
            ToolOutcome::success(no_matches("x")));
  // The fifo is passed over well inside the one-second limit, so the result is "no matches" rather
  // than a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  write_runaway_line(fixture);
  start = std::chrono::steady_clock::now();
  // The runaway pattern hits the limit; the 10-second bound checks grep was stopped, not waited
  // for.
  EXPECT_EQ(search_files({{"query", RUNAWAY_PATTERN}}, context),
            ToolOutcome::failure("Search timed out after 1s and was stopped."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The stop is requested after 300 ms while grep runs; the search fails with the ECANCELED text.
TEST(SearchFiles, AbandonedSearchStopsGrep) {
  ToolFixture fixture;
  write_runaway_line(fixture);
  std::stop_source stop;
  ToolContext context = fixture.context();
  context.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  EXPECT_EQ(search_files({{"query", RUNAWAY_PATTERN}}, context),
            ToolOutcome::failure("Search failed: Operation canceled (os error 125)"));
  stopper.join();
}

// stdout and stderr are joined with a blank line when both have text; output made only of
// whitespace counts as "(no output)"; a process killed by a signal reports exit -1.
TEST(RunCommand, JoinsOutputsAndShowsTheExitCode) {
  ToolFixture fixture;
  const std::pair<std::string, std::string> cases[] = {
      {"echo out; echo err >&2", ran("echo out; echo err >&2", 0, "out\n\nerr\n")},
      {"echo err >&2", ran("echo err >&2", 0, "err\n")},
      {"true", ran("true", 0, "(no output)")},
      {"", ran("", 0, "(no output)")},
      {"printf ' \\n\\t'; printf '\\n' >&2",
       ran("printf ' \\n\\t'; printf '\\n' >&2", 0, "(no output)")},
      {"echo fine; exit 3", ran("echo fine; exit 3", 3, "fine\n")},
      {"kill -9 $$", ran("kill -9 $$", -1, "(no output)")},
      {"cat", ran("cat", 0, "(no output)")},  // standard input is empty
      {"printf '\\xff\\xe2\\x82'", ran("printf '\\xff\\xe2\\x82'", 0, "\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"printf '\\xe2\\x82'; sleep 0.2; printf '\\xac'",
       ran("printf '\\xe2\\x82'; sleep 0.2; printf '\\xac'", 0, "\xE2\x82\xAC")},
  };
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(run(command, fixture.context()), ToolOutcome::success(text)) << command;
  }
}

// The command runs in the folder, or in home without one; a missing folder fails at start with
// ENOENT.
TEST(RunCommand, RunsInTheWorkingFolderOrHome) {
  ToolFixture fixture;
  EXPECT_EQ(run("pwd", fixture.context()),
            ToolOutcome::success(ran("pwd", 0, fixture.work() + "\n")));
  EXPECT_EQ(run("pwd", fixture.context_without_folder()),
            ToolOutcome::success(ran("pwd", 0, fixture.home() + "\n")));
  ToolContext missing = fixture.context();
  missing.folder = fixture.at("missing");
  EXPECT_EQ(
      run("pwd", missing),
      ToolOutcome::failure("Could not start command: No such file or directory (os error 2)"));
  // A command that is not a string counts as missing.
  EXPECT_EQ(run_command({{"command", 1}}, fixture.context()),
            ToolOutcome::failure("Missing `command`"));
  EXPECT_EQ(run(std::string("echo \0", 6), fixture.context()),
            ToolOutcome::failure("Could not start command: Invalid argument (os error 22)"));
}

// The header is included in the bound and characters are counted, not bytes.
TEST(RunCommand, CutsTheWholeResultAt24000Characters) {
  ToolFixture fixture;
  // The header counts towards the limit; characters, not bytes, are counted.
  const std::string command = "for i in {1..30000}; do printf '\\xc3\\xa9'; done";
  std::string expected = ran(command, 0, "");
  // The header is ASCII, so its byte size equals its character count; one two-byte character per
  // step brings the total to 24000 characters.
  for (std::size_t i = expected.size(); i < 24000; ++i)
    expected += "\xC3\xA9";
  const ToolOutcome outcome = run(command, fixture.context());
  EXPECT_EQ(outcome, ToolOutcome::success(expected + TRUNCATED));
}

// Both commands outlast the one-second limit and get the timeout text.
TEST(RunCommand, StopsAtTheTimeLimit) {
  ToolFixture fixture;
  ToolContext context = fixture.context();
  context.command_time_limit = std::chrono::seconds(1);
  const std::string timed_out = "Command timed out after 1s and was stopped.";
  for (const std::string command : {"echo started; sleep 30",
                                    // The shell exits, the background holds the pipes.
                                    "sleep 30 &"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(command, context), ToolOutcome::failure(timed_out)) << command;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// Declared early because kill_leftovers uses it; defined further below.
bool process_is_gone(const std::string& pid);

// Kills what a failing test left running, so one fault does not linger.
void kill_leftovers(const std::string& pid) {
  // Keeps a failed test from leaving a sixty-second sleep behind.
  if (!pid.empty() && !process_is_gone(pid))
    ::kill(std::stoi(pid), SIGKILL);
}

// The shell records its own pid and the background job's pid in pids, then waits; after the
// timeout both must be gone.
TEST(RunCommand, TimeLimitKillsEverythingTheCommandStarted) {
  ToolFixture fixture;
  ToolContext context = fixture.context();
  context.command_time_limit = std::chrono::seconds(1);
  // As a build tool's children would: the background job holds no pipe.
  EXPECT_EQ(run("echo $$ > pids; sleep 60 >/dev/null 2>&1 & echo $! >> pids; wait", context),
            ToolOutcome::failure("Command timed out after 1s and was stopped."));
  std::ifstream listed(fixture.at("pids"));
  std::string shell_pid;
  std::string background_pid;
  listed >> shell_pid >> background_pid;
  ASSERT_FALSE(background_pid.empty());
  // Polls up to 100 times 20 ms, two seconds in all, for the background process to disappear.
  for (int i = 0; i < 100 && !process_is_gone(background_pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(process_is_gone(shell_pid));
  EXPECT_TRUE(process_is_gone(background_pid));
  kill_leftovers(background_pid);
}

// The socket and the file are opened without close-on-exec, so only the tool can keep them from
// reaching the command.
TEST(RunCommand, InheritsNoDescriptorButTheStandardThree) {
  ToolFixture fixture;
  // What a library might leave open without close-on-exec: a socket, a file.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(socket, 0);
  ASSERT_GE(file, 0);
  // The listing sees the standard three and its own handle on the folder it
  // lists, which takes the lowest free number.
  const std::string command = "exec ls /proc/self/fd";
  // Any leaked descriptor would add numbers beyond 3 to the listing.
  EXPECT_EQ(run(command, fixture.context()), ToolOutcome::success(ran(command, 0, "0\n1\n2\n3\n")));
  ::close(socket);
  ::close(file);
}

// The subshell still holds the pipes after the shell finishes, so its late line is waited for and
// included.
TEST(RunCommand, WaitsForBackgroundOutputUntilThePipesClose) {
  ToolFixture fixture;
  const std::string command = "(sleep 0.5; echo late) & echo early";
  EXPECT_EQ(run(command, fixture.context()),
            ToolOutcome::success(ran(command, 0, "early\nlate\n")));
  // A background process that lets go of the pipes is not waited for.
  const std::string detached = "sleep 30 >/dev/null 2>&1 & echo done";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(detached, fixture.context()), ToolOutcome::success(ran(detached, 0, "done\n")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// No /proc entry means the process is gone; otherwise the state letter is read after the last ")",
// because the command name in parentheses may itself hold spaces or parentheses.
bool process_is_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat)
    return true;
  std::string contents((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = contents.rfind(')');
  // A zombie, state "Z", has exited but not yet been reaped, and counts as gone.
  return close != std::string::npos && contents.substr(close + 2, 1) == "Z";
}

TEST(RunCommand, AbandonedCallKillsEverythingItStarted) {
  ToolFixture fixture;
  const std::string pids = fixture.at("pids");
  std::stop_source stop;
  ToolContext context = fixture.context();
  context.stop = stop.get_token();
  std::thread stopper([&] {
    // Polls up to 100 times 50 ms until pids holds two lines, so the stop comes only after both
    // pids are written.
    for (int i = 0; i < 100 && shell_output("cat " + pids + " 2>/dev/null | wc -l") != "2\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const ToolOutcome outcome =
      run("echo $$ > pids; sleep 60 & echo $! >> pids; sleep 60; echo never", context);
  stopper.join();
  EXPECT_EQ(outcome, ToolOutcome::failure("Command failed: Operation canceled (os error 125)"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  std::ifstream listed(pids);
  std::string shell_pid;
  std::string background_pid;
  listed >> shell_pid >> background_pid;
  ASSERT_FALSE(background_pid.empty());
  for (int i = 0; i < 100 && !process_is_gone(background_pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(process_is_gone(shell_pid));
  EXPECT_TRUE(process_is_gone(background_pid));
}

// The peak resident size of this process, which Linux reports in KiB; only growth past the earlier
// peak shows in a difference.
long peak_memory_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 200 MB of spaces, then "x" on stdout and 100 MB on stderr; the result is the header, spaces up
// to 24000 characters and the marker, and peak memory must grow by under 16 MiB.
TEST(RunCommand, HugeOutputKeepsMemoryBoundedAndTheResultExact) {
  ToolFixture fixture;
  const long before = peak_memory_kib();
  // 200 MB of spaces: blank so far, so all of it is looked at, and then one
  // word on each stream that makes it count.
  const std::string command =
      "head -c 200000000 /dev/zero | tr '\\0' ' '; echo x; head -c 100000000 /dev/zero >&2";
  const ToolOutcome outcome = run(command, fixture.context());
  const long grown_kib = peak_memory_kib() - before;

  const std::string header = ran(command, 0, "");
  EXPECT_EQ(outcome,
            ToolOutcome::success(header + std::string(24000 - header.size(), ' ') + TRUNCATED));
  EXPECT_LT(grown_kib, 16 * 1024) << "peak memory grew by " << grown_kib << " KiB";
}

// 30000 spaces come before visible text, so looking only at the start would wrongly call the
// output blank.
TEST(RunCommand, BlankLookingStartDoesNotDecideBlankness) {
  ToolFixture fixture;
  const std::string command = "printf '%30000s' ''; echo visible; printf '%30000s' '' >&2";
  const std::string header = ran(command, 0, "");
  EXPECT_EQ(run(command, fixture.context()),
            ToolOutcome::success(header + std::string(24000 - header.size(), ' ') + TRUNCATED));
  // Short enough to show whole: standard error stays out when blank.
  const std::string short_command = "printf '   '; echo visible; printf '   ' >&2";
  // With a short result the blank stderr is left out entirely, with no separator line.
  EXPECT_EQ(run(short_command, fixture.context()),
            ToolOutcome::success(ran(short_command, 0, "   visible\n")));
}

}  // namespace
}  // namespace kw
