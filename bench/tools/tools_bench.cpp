// Local-tool benchmarks, each against the plain command line that does the
// same work, measured in the same run:
//   list_dir on a folder of 200,000 entries   vs  ls -f | head -n 401
//   search_files on a tree of 50,000 files    vs  the same grep command line
//   run_command printing 1 GB                 vs  zsh -lc writing to /dev/null
// Fixtures are made under the system's temporary folder and removed at the end.
// Prints one line per benchmark: both medians and their ratio.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/executor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double elapsed_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Medians of `runs` timings of each candidate, taken in turn so that a change
// in the machine's load falls on all of them alike.
std::vector<double> interleaved_medians(int runs,
                                        const std::vector<std::function<void()>>& candidates) {
  std::vector<std::vector<double>> times(candidates.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      times[c].push_back(elapsed_ms(candidates[c]));
    }
  }
  std::vector<double> medians;
  for (auto& series : times)
    medians.push_back(median(series));
  return medians;
}

// Runs a program to its end with standard output (and error) going to `output_path`.
void run_program(const std::vector<std::string>& arguments, const std::string& output_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

void make_empty_files(const std::string& folder, int count, const std::string& prefix) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const std::string path = folder + "/" + prefix + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
      ::close(fd);
  }
}

void write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void report(const char* name, double ours_ms, double baseline_ms, const char* baseline) {
  std::printf("%-34s %9.1f ms   %-36s %9.1f ms   ratio %.2fx\n", name, ours_ms, baseline,
              baseline_ms, ours_ms / baseline_ms);
  std::fflush(stdout);
}

void check(const kw::ToolOutcome& outcome, const char* what) {
  if (outcome.is_error) {
    std::fprintf(stderr, "%s failed: %s\n", what, outcome.text.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Optionally only the named benchmarks: list, search, command.
  const auto wanted = [&](std::string_view name) {
    if (argc < 2)
      return true;
    for (int i = 1; i < argc; ++i) {
      if (name == argv[i])
        return true;
    }
    return false;
  };
  std::string pattern = (fs::temp_directory_path() / "kw-tools-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const std::string root = fs::canonical(pattern).string();
  const std::string sink = root + "/baseline-output";
  kw::ToolContext context{root, root + "/app-data", {}, kw::COMMAND_TIME_LIMIT};

  // list_dir on 200,000 entries: the baseline is the floor of reading that
  // many entries' first part without looking at any of them.
  if (wanted("list")) {
    const std::string many = root + "/many";
    make_empty_files(many, 200000, "entry-");
    const kw::Json list_args = {{"path", "many"}};
    check(kw::execute_tool("list_dir", list_args, context), "list_dir");
    const auto medians = interleaved_medians(
        21, {[&] { kw::execute_tool("list_dir", list_args, context); },
             [&] {
               run_program({"sh", "-c", "ls -f \"$0\" | head -n 401", many}, sink);
             }});
    report("list_dir, 200,000 entries", medians[0], medians[1], "ls -f | head -n 401");
    fs::remove_all(many);
  }

  // search_files on 50,000 files in 500 folders; one file in ten matches.
  if (wanted("search")) {
    const std::string tree = root + "/tree";
    for (int folder = 0; folder < 500; ++folder) {
      const std::string dir = tree + "/dir" + std::to_string(folder);
      fs::create_directories(dir);
      for (int file = 0; file < 100; ++file) {
        std::string text;
        for (int line = 0; line < 20; ++line) {
          text += "line " + std::to_string(line) + " of an ordinary source file with some words\n";
        }
        if (file % 10 == 0)
          text += "here is the needle we look for\nand a needle again\n";
        write_text(dir + "/file" + std::to_string(file) + ".txt", text);
      }
    }
    const kw::Json search_args = {{"query", "needle"}, {"path", "tree"}};
    check(kw::execute_tool("search_files", search_args, context), "search_files");
    // grep writing to the null device stops at the first match, so the
    // baseline writes to a file.
    const auto medians = interleaved_medians(
        9, {[&] { kw::execute_tool("search_files", search_args, context); },
            [&] {
              run_program(
                  {"grep", "-rIn", "--exclude-dir=.git", "--exclude-dir=node_modules",
                   "--exclude-dir=target", "--exclude-dir=dist", "-m", "5", "-e", "needle", tree},
                  sink);
            }});
    report("search_files, 50,000 files", medians[0], medians[1], "grep -rIn ... > file");
    fs::remove_all(tree);
  }

  // run_command printing 1 GB, once as bytes and once as text lines.
  if (wanted("command")) {
    const long rss_before = peak_rss_kib();
    for (const std::string command :
         {"head -c 1000000000 /dev/zero",
          "yes 'a line of ordinary text output' | head -c 1000000000"}) {
      const kw::Json command_args = {{"command", command}};
      check(kw::execute_tool("run_command", command_args, context), "run_command");
      // Any reader of a pipe pays for the copy into it; `| cat` shows that floor.
      const auto medians = interleaved_medians(
          5, {[&] { kw::execute_tool("run_command", command_args, context); },
              [&] {
                run_program({"/bin/zsh", "-lc", command}, "/dev/null");
              },
              [&] {
                run_program({"sh", "-c", "/bin/zsh -lc \"$0\" | cat", command}, "/dev/null");
              }});
      const std::string name = "run_command, " + command.substr(0, command.find(' ')) + " 1 GB";
      report(name.c_str(), medians[0], medians[1], "zsh -lc ... > /dev/null");
      report(name.c_str(), medians[0], medians[2], "zsh -lc ... | cat > /dev/null");
    }
    std::printf("run_command peak memory: %.1f MB before, %.1f MB after 1 GB of output\n",
                rss_before / 1024.0, peak_rss_kib() / 1024.0);
  }

  fs::remove_all(root);
  return 0;
}
