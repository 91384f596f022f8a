#include "tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/os_error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "tools/path_policy.h"

namespace kw {
namespace {

constexpr std::string_view MORE_ENTRIES_LINE = "\xE2\x80\xA6 (more entries not shown)";
constexpr std::string_view FILE_TRUNCATED_NOTE = "\n\xE2\x80\xA6 (file truncated)";
constexpr std::string_view INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

bool is_listed(std::string_view name) {
  return !name.starts_with('.') || name == ".env.example";
}

std::string listing_line(DIR* folder, const char* raw_name) {
  std::string line = decode_utf8_lossy(raw_name);
  struct stat info {};
  if (::fstatat(::dirfd(folder), raw_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return line + "  (0 bytes)";
  }
  if (S_ISDIR(info.st_mode))
    return line + "/";
  return line + "  (" + std::to_string(info.st_size) + " bytes)";
}

// Opens a file for reading without waiting: a named pipe with no writer would
// otherwise hold the call forever. Reads then block as usual, and a pipe with
// no writer reads as empty.
Result<UniqueFd> open_for_reading(const std::string& path) {
  auto system_path = to_system_path(path);
  if (!system_path)
    return fail(std::move(system_path.error()));
  UniqueFd file(::open(system_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid())
    return fail(os_error_text(errno));
  ::fcntl(file.get(), F_SETFL, 0);
  return file;
}

// Reads at most `limit` bytes; the error is `os_error_text` of the failure.
Result<std::string> read_up_to(int file, std::size_t limit) {
  std::string bytes;
  struct stat info {};
  if (::fstat(file, &info) == 0 && info.st_size > 0) {
    bytes.reserve(std::min(limit, static_cast<std::size_t>(info.st_size)));
  }
  char buffer[65536];
  while (bytes.size() < limit) {
    const ssize_t got = ::read(file, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error_text(errno));
    }
    if (got == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Writes `contents` over the file at `path`, creating it with the default
// permissions. Like opening for reading, a named pipe without a reader fails
// at once instead of waiting.
Result<void> write_contents(const std::string& path, std::string_view contents) {
  auto system_path = to_system_path(path);
  if (!system_path)
    return fail(std::move(system_path.error()));
  UniqueFd file(
      ::open(system_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!file.valid())
    return fail(os_error_text(errno));
  ::fcntl(file.get(), F_SETFL, 0);
  while (!contents.empty()) {
    const ssize_t written = ::write(file.get(), contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error_text(errno));
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  if (file.close() != 0)
    return fail(os_error_text(errno));
  return {};
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return {};
  if (slash == 0)
    return path.size() > 1 ? "/" : "";
  return path.substr(0, slash);
}

// Counts non-overlapping occurrences, each search starting right after the
// previous match. An empty snippet occurs at every character boundary.
std::size_t count_occurrences(std::string_view text, std::string_view snippet) {
  if (snippet.empty())
    return count_scalars(text) + 1;
  std::size_t count = 0;
  for (std::size_t at = text.find(snippet); at != std::string_view::npos;
       at = text.find(snippet, at + snippet.size())) {
    ++count;
  }
  return count;
}

}  // namespace

ToolOutcome list_dir(const Json& args, const ToolContext& context) {
  const auto path = resolve_tool_path(context.folder, optional_path_arg(args), context.data_dir);
  if (!path)
    return ToolOutcome::failure(path.error());
  const auto cannot_list = [&](const std::string& error) {
    return ToolOutcome::failure("Cannot list " + *path + ": " + error);
  };
  auto system_path = to_system_path(*path);
  if (!system_path)
    return cannot_list(system_path.error());
  std::unique_ptr<DIR, CloseFolder> folder(::opendir(system_path->c_str()));
  if (!folder)
    return cannot_list(os_error_text(errno));

  std::vector<std::string> lines;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0)
        return ToolOutcome::failure(os_error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_listed(name))
      continue;
    // One listable entry past the limit is enough to know the listing is cut.
    if (lines.size() == LISTING_LINE_LIMIT) {
      lines.emplace_back(MORE_ENTRIES_LINE);
      break;
    }
    lines.push_back(listing_line(folder.get(), entry->d_name));
  }
  if (lines.empty())
    return ToolOutcome::success(*path + " is empty.");

  std::stable_sort(lines.begin(), lines.end());
  std::string text = *path + ":";
  for (const std::string& line : lines) {
    text.push_back('\n');
    text.append(line);
  }
  return ToolOutcome::success(std::move(text));
}

ToolOutcome read_file(const Json& args, const ToolContext& context) {
  const auto raw_path = required_text_arg(args, "path");
  if (!raw_path)
    return ToolOutcome::failure(raw_path.error());
  const auto path = resolve_tool_path(context.folder, *raw_path, context.data_dir);
  if (!path)
    return ToolOutcome::failure(path.error());
  const auto cannot_read = [&](const std::string& error) {
    return ToolOutcome::failure("Cannot read " + *path + ": " + error);
  };
  const auto file = open_for_reading(*path);
  if (!file)
    return cannot_read(file.error());
  // One byte past the limit tells whether the file goes on.
  auto bytes = read_up_to(file->get(), READ_BYTE_LIMIT + 1);
  if (!bytes)
    return cannot_read(bytes.error());

  const bool longer = bytes->size() > READ_BYTE_LIMIT;
  if (longer)
    bytes->resize(READ_BYTE_LIMIT);
  std::string text = *path + ":\n";
  append_utf8_lossy(text, *bytes);
  if (longer)
    text.append(FILE_TRUNCATED_NOTE);
  return ToolOutcome::success(std::move(text));
}

ToolOutcome write_file(const Json& args, const ToolContext& context) {
  const auto raw_path = required_text_arg(args, "path");
  if (!raw_path)
    return ToolOutcome::failure(raw_path.error());
  const auto content = required_text_arg(args, "content");
  if (!content)
    return ToolOutcome::failure(content.error());
  const auto path = resolve_tool_path(context.folder, *raw_path, context.data_dir);
  if (!path)
    return ToolOutcome::failure(path.error());

  if (const std::string parent = parent_of(*path); !parent.empty()) {
    auto created = to_system_path(parent).and_then(
        [](const std::string& folder) { return create_folders(folder); });
    if (!created)
      return ToolOutcome::failure("Cannot create " + parent + ": " + created.error());
  }
  if (auto written = write_contents(*path, *content); !written) {
    return ToolOutcome::failure("Cannot write " + *path + ": " + written.error());
  }
  return ToolOutcome::success("Wrote " + *path + " (" + std::to_string(content->size()) +
                              " bytes).");
}

ToolOutcome edit_file(const Json& args, const ToolContext& context) {
  const auto raw_path = required_text_arg(args, "path");
  if (!raw_path)
    return ToolOutcome::failure(raw_path.error());
  const auto old_text = required_text_arg(args, "old_text");
  if (!old_text)
    return ToolOutcome::failure(old_text.error());
  const auto new_text = required_text_arg(args, "new_text");
  if (!new_text)
    return ToolOutcome::failure(new_text.error());
  const auto path = resolve_tool_path(context.folder, *raw_path, context.data_dir);
  if (!path)
    return ToolOutcome::failure(path.error());

  const auto cannot_read = [&](std::string_view error) {
    return ToolOutcome::failure("Cannot read " + *path + ": " + std::string(error));
  };
  const auto file = open_for_reading(*path);
  if (!file)
    return cannot_read(file.error());
  const auto text = read_up_to(file->get(), std::string::npos);
  if (!text)
    return cannot_read(text.error());
  if (!is_valid_utf8(*text))
    return cannot_read(INVALID_UTF8_TEXT);

  const std::size_t occurrences = count_occurrences(*text, *old_text);
  if (occurrences == 0) {
    return ToolOutcome::failure("`old_text` does not appear in " + *path +
                                ". Read the file again and match it exactly.");
  }
  if (occurrences > 1) {
    return ToolOutcome::failure("`old_text` appears " + std::to_string(occurrences) + " times in " +
                                *path + ". Include more surrounding lines so it is unique.");
  }
  std::string edited = *text;
  edited.replace(text->find(*old_text), old_text->size(), *new_text);
  if (auto written = write_contents(*path, edited); !written) {
    return ToolOutcome::failure("Cannot write " + *path + ": " + written.error());
  }
  return ToolOutcome::success("Edited " + *path + ".");
}

}  // namespace kw
