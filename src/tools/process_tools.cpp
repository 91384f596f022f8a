#include "tools/process_tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/files.h"
#include "core/os_error.h"
#include "tools/bounded_output.h"
#include "tools/child_process.h"
#include "tools/path_policy.h"
#include "tools/search_results.h"
#include "tools/tool_arguments.h"

namespace kw {
namespace {

constexpr const char* SHELL_PROGRAM = "/bin/zsh";

std::string base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// grep reads --exclude-dir values as glob patterns.
std::string escape_glob(std::string_view name) {
  std::string escaped;
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
      escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// grep skips folders by name only. When the data folder lies inside the
// searched path, skipping every folder of its name is the nearest it can do;
// another folder of that exact name is rare, and missing it is the safe side.
std::vector<std::string> data_dir_exclusions(const std::string& searched,
                                             std::string_view data_dir) {
  std::vector<std::string> exclusions;
  if (data_dir.empty())
    return exclusions;
  std::vector<std::string> names;
  const std::string lexical = normalize_path(data_dir);
  if (lies_within(lexical, searched))
    names.push_back(base_name(lexical));
  const auto real_data_dir = real_location(data_dir);
  const auto real_searched = real_location(searched);
  if (real_data_dir && real_searched && lies_within(*real_data_dir, *real_searched)) {
    names.push_back(base_name(*real_data_dir));
  }
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == "..")
      continue;
    std::string option = "--exclude-dir=" + escape_glob(name);
    if (std::find(exclusions.begin(), exclusions.end(), option) == exclusions.end()) {
      exclusions.push_back(std::move(option));
    }
  }
  return exclusions;
}

std::string command_folder(const ToolContext& context) {
  if (context.folder)
    return *context.folder;
  return home_folder().value_or("/");
}

// Opens the folder or file to search. With a working folder the system
// keeps the opening beneath it; where it cannot, the path is looked at once
// more right before it is opened by name.
Result<UniqueFd> open_searched(const ToolContext& context, const std::string& path) {
  if (context.folder) {
    if (auto beneath = open_beneath(*context.folder, path, O_RDONLY, context.beneath))
      return std::move(*beneath);
    if (!really_lies_within(path, *context.folder))
      return fail(LEADS_OUT_TEXT);
  }
  return open_for_reading(path);
}

}  // namespace

ToolOutcome search_files(const Json& args, const ToolContext& context) {
  const auto arguments = decode_tool_arguments<SearchFilesArguments>(args);
  if (!arguments)
    return ToolOutcome::failure(arguments.error());
  const std::string& query = arguments->query;
  const auto path = resolve_tool_path(context.folder, arguments->path, context.data_dir);
  if (!path)
    return ToolOutcome::failure(path.error());
  const auto search_failed = [](const std::string& error) {
    return ToolOutcome::failure("Search failed: " + error);
  };
  if (path->find('\0') != std::string::npos)
    return search_failed(NUL_IN_PATH_TEXT);

  const auto no_matches = [&] {
    return ToolOutcome::success("No matches for \xE2\x80\x9C" + query + "\xE2\x80\x9D.");
  };
  // grep is given the searched folder or file already open, so it cannot be
  // led elsewhere by a link swapped in after the path policy looked.
  auto searched = open_searched(context, *path);
  if (!searched) {
    if (searched.error() == LEADS_OUT_TEXT)
      return search_failed(searched.error());
    // grep would only have complained about the path and found nothing.
    return no_matches();
  }
  struct stat info {};
  if (::fstat(searched->get(), &info) != 0)
    return search_failed(os_error_text(errno));
  // A named pipe or a device could keep grep reading for ever, and a socket
  // cannot be read at all.
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
    return no_matches();

  ChildOptions options;
  options.lookup = ProgramLookup::SearchPath;
  options.arguments = {"grep", "-rInZ", "--exclude-dir=.git", "--exclude-dir=node_modules",
                       "--exclude-dir=target", "--exclude-dir=dist", "-m", "5",
                       // Pipes and devices inside the folder too.
                       "--devices=skip"};
  for (std::string& exclusion : data_dir_exclusions(*path, context.data_dir)) {
    options.arguments.push_back(std::move(exclusion));
  }
  // After "-e" a query that begins with "-" is still the pattern. A folder is
  // searched as grep's current folder, a single file as its input.
  const bool folder = S_ISDIR(info.st_mode);
  options.arguments.insert(options.arguments.end(), {"-e", query, folder ? "." : "-"});
  if (folder) {
    options.working_folder_descriptor = searched->get();
  } else {
    options.input_descriptor = searched->get();
  }

  auto grep = ChildProcess::start(options);
  if (!grep)
    return search_failed(grep.error());
  searched->reset();
  // A back-reference pattern can keep grep busy for ages on one long line.
  const auto deadline = std::chrono::steady_clock::now() + context.command_time_limit;
  BoundedText output;
  SearchResults results =
      folder ? SearchResults::in_folder(output, *path) : SearchResults::in_one_file(output);
  // grep's complaints are not looked at: a malformed pattern finds nothing.
  const auto ended = grep->collect(&results, nullptr, deadline, context.stop);
  if (!ended)
    return search_failed(ended.error());
  switch (*ended) {
    case ChildEnding::Finished:
      break;
    case ChildEnding::TimedOut:
      grep->kill(KillScope::Process);
      return ToolOutcome::failure("Search timed out after " +
                                  std::to_string(context.command_time_limit.count()) +
                                  "s and was stopped.");
    case ChildEnding::Stopped:
      grep->kill(KillScope::Process);
      return search_failed(os_error_text(ECANCELED));
  }
  if (output.blank())
    return no_matches();
  return ToolOutcome::success(truncate_output(output.text()));
}

ToolOutcome run_command(const Json& args, const ToolContext& context) {
  const auto arguments = decode_tool_arguments<RunCommandArguments>(args);
  if (!arguments)
    return ToolOutcome::failure(arguments.error());
  const std::string& command = arguments->command;
  const auto could_not_start = [](const std::string& error) {
    return ToolOutcome::failure("Could not start command: " + error);
  };
  ChildOptions options;
  options.arguments = {SHELL_PROGRAM, "-lc", command};
  options.working_folder = command_folder(context);
  options.group = ProcessGroup::Own;
  if (options.working_folder->find('\0') != std::string::npos) {
    return could_not_start(NUL_IN_PATH_TEXT);
  }

  auto shell = ChildProcess::start(options);
  if (!shell)
    return could_not_start(shell.error());
  const auto deadline = std::chrono::steady_clock::now() + context.command_time_limit;
  BoundedText output;
  BoundedText errors;
  const auto ended = shell->collect(&output, &errors, deadline, context.stop);
  if (!ended)
    return ToolOutcome::failure("Command failed: " + ended.error());
  switch (*ended) {
    case ChildEnding::Finished:
      break;
    case ChildEnding::TimedOut:
      // With everything it started: a build or test run under the shell
      // must not run on as an orphan nobody waits for.
      shell->kill(KillScope::Group);
      return ToolOutcome::failure("Command timed out after " +
                                  std::to_string(context.command_time_limit.count()) +
                                  "s and was stopped.");
    case ChildEnding::Stopped:
      // The application is going away: leave nothing of the command behind.
      shell->kill(KillScope::Group);
      return ToolOutcome::failure("Command failed: " + os_error_text(ECANCELED));
  }

  std::string shown;
  if (!output.blank())
    shown = output.text();
  if (!errors.blank()) {
    if (!shown.empty())
      shown.push_back('\n');
    shown.append(errors.text());
  }
  if (shown.empty())
    shown = "(no output)";
  return ToolOutcome::success(truncate_output("$ " + command + "\n(exit " +
                                              std::to_string(shell->exit_code()) + ")\n" + shown));
}

}  // namespace kw
