#include "tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/files.h"
#include "core/os_error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "tools/path_policy.h"
#include "tools/tool_arguments.h"

namespace kw {
namespace {

constexpr std::string_view MORE_ENTRIES_LINE = "\xE2\x80\xA6 (more entries not shown)";
constexpr std::string_view FILE_TRUNCATED_NOTE = "\n\xE2\x80\xA6 (file truncated)";
constexpr std::string_view INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

bool is_listed(std::string_view name) {
  return !name.starts_with('.') || name == ".env.example";
}

std::string listing_line(const FolderItem& item) {
  // A name is data: it must not start a line of its own in the listing.
  std::string line = escape_control_characters(decode_utf8_lossy(item.name()));
  const auto& details = item.details();
  if (!details)
    return line + "  (0 bytes)";
  if (details->is_folder)
    return line + "/";
  return line + "  (" + std::to_string(details->size) + " bytes)";
}

// Writes `contents` over the file at `path` in place: the file is emptied
// first, so a failure part-way leaves it partly written.
Result<void> write_in_place(const std::string& path, std::string_view contents) {
  auto file = open_for_writing(path);
  if (!file)
    return fail(std::move(file.error()));
  if (auto written = write_all(file->get(), contents); !written)
    return written;
  if (file->close() != 0)
    return fail(os_error_text(errno));
  return {};
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives `contents` to the file at `path` so that a full disk or a crash leaves
// either the old or the new content, never a truncated file: the bytes go to
// a temporary file beside it, which is flushed and renamed over it. A link is
// followed to its target (the path policy has already checked where it
// leads) and stays a link. A file with several names is rewritten in place,
// since a rename would part it from its other names; so is anything that is
// not a regular file. A replaced file keeps its permission bits and, where
// allowed, its owner; a new one gets the default permissions.
Result<void> write_contents(const std::string& path, std::string_view contents) {
  if (auto checked = check_no_nul_byte(path); !checked)
    return checked;
  std::string target = path;
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    const auto real = real_location(path);
    if (!real)
      return fail(os_error_text(ELOOP));
    target = *real;
  }
  struct stat info {};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && (!S_ISREG(info.st_mode) || info.st_nlink > 1))
    return write_in_place(target, contents);

  const std::string folder = folder_of(target);
  const std::string temporary = folder + "/." + file_name_of(target).substr(0, 200) + "." +
                                new_uuid_v4().substr(0, 8) + ".tmp";
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid()) {
    // A folder that may not gain entries can still hold a writable file.
    if (errno == EACCES || errno == EPERM)
      return write_in_place(target, contents);
    return fail(os_error_text(errno));
  }
  const auto abandon = [&](int code) -> Result<void> {
    ::unlink(temporary.c_str());
    return fail(os_error_text(code));
  };
  if (exists) {
    // Changing the owner clears set-id bits, so the bits come after it.
    (void)::fchown(file.get(), info.st_uid, info.st_gid);
    if (::fchmod(file.get(), info.st_mode & 07777) != 0)
      return abandon(errno);
  }
  if (auto written = write_all(file.get(), contents); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::fsync(file.get()) != 0)
    return abandon(errno);
  if (file.close() != 0)
    return abandon(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return abandon(errno);
  // Makes the rename itself durable; the content is safe either way.
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid())
    (void)::fsync(directory.get());
  return {};
}

// Opens a regular file to read. Where there is a working folder the system
// keeps the opening beneath it, so a link swapped in since the path policy
// looked cannot lead out.
Result<UniqueFd> open_to_read(const ToolContext& context, const std::string& path) {
  if (context.folder) {
    if (auto beneath = open_beneath(*context.folder, path, O_RDONLY)) {
      if (*beneath)
        return keep_regular_file(std::move(**beneath));
      struct stat info {};
      if (beneath->error() != LEADS_OUT_TEXT && ::stat(path.c_str(), &info) == 0 &&
          S_ISSOCK(info.st_mode)) {
        return fail(NOT_A_REGULAR_FILE_TEXT);
      }
      return fail(std::move(beneath->error()));
    }
  }
  return open_regular_file(path);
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

// What the file that write_file is about to replace holds, read the way
// edit_file reads it; the write itself never depends on this.
void read_before(const ToolContext& context, FileChange& change) {
  struct stat info {};
  if (::stat(change.path.c_str(), &info) != 0 && errno == ENOENT) {
    change.state = FileChange::Before::Absent;
    return;
  }
  auto file = open_to_read(context, change.path);
  if (!file) {
    change.state = FileChange::Before::Unreadable;
    return;
  }
  auto bytes = read_up_to(file->get(), EDIT_BYTE_LIMIT + 1);
  if (!bytes) {
    change.state = FileChange::Before::Unreadable;
    return;
  }
  if (bytes->size() > EDIT_BYTE_LIMIT) {
    change.state = FileChange::Before::TooLarge;
    return;
  }
  change.state = FileChange::Before::Read;
  change.before = std::move(*bytes);
}

}  // namespace

ToolOutcome list_dir(const Json& args, const ToolContext& context) {
  // Every key of it is lenient: this never fails.
  const ListDirArguments arguments =
      decode_tool_arguments<ListDirArguments>(args).value_or(ListDirArguments{});
  const auto path = resolve_tool_path(context.folder, arguments.path, context.data_dir);
  if (!path)
    return ToolOutcome::failure(path.error());
  const auto cannot_list = [&](const std::string& error) {
    return ToolOutcome::failure("Cannot list " + *path + ": " + error);
  };
  std::vector<std::string> lines;
  auto read = read_folder(*path, [&](const FolderItem& item) {
    if (!is_listed(item.name()))
      return FolderReading::Continue;
    // One listable entry past the limit is enough to know the listing is cut.
    if (lines.size() == LISTING_LINE_LIMIT) {
      lines.emplace_back(MORE_ENTRIES_LINE);
      return FolderReading::Stop;
    }
    lines.push_back(listing_line(item));
    return FolderReading::Continue;
  });
  if (!read) {
    if (read.error().step == FolderError::Step::Read)
      return ToolOutcome::failure(std::move(read.error().text));
    return cannot_list(read.error().text);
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
  const auto arguments = decode_tool_arguments<ReadFileArguments>(args);
  if (!arguments)
    return ToolOutcome::failure(arguments.error());
  const auto path = resolve_tool_path(context.folder, arguments->path, context.data_dir);
  if (!path)
    return ToolOutcome::failure(path.error());
  const auto cannot_read = [&](const std::string& error) {
    return ToolOutcome::failure("Cannot read " + *path + ": " + error);
  };
  auto file = open_to_read(context, *path);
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

Result<FileChange> plan_write_file(const Json& args, const ToolContext& context) {
  const auto arguments = decode_tool_arguments<WriteFileArguments>(args);
  if (!arguments)
    return fail(arguments.error());
  auto path = resolve_tool_path(context.folder, arguments->path, context.data_dir);
  if (!path)
    return fail(path.error());
  FileChange change{std::move(*path), FileChange::Before::Absent, {}, arguments->content};
  read_before(context, change);
  return change;
}

Result<FileChange> plan_edit_file(const Json& args, const ToolContext& context) {
  const auto arguments = decode_tool_arguments<EditFileArguments>(args);
  if (!arguments)
    return fail(arguments.error());
  const std::string& old_text = arguments->old_text;
  const std::string& new_text = arguments->new_text;
  const auto path = resolve_tool_path(context.folder, arguments->path, context.data_dir);
  if (!path)
    return fail(path.error());

  const auto cannot_read = [&](std::string_view error) {
    return fail("Cannot read " + *path + ": " + std::string(error));
  };
  auto file = open_to_read(context, *path);
  if (!file)
    return cannot_read(file.error());
  const auto too_large = [&] {
    return fail(*path +
                " is larger than 16 MB, too large for edit_file. Use write_file "
                "to replace it whole, or run_command with a tool that edits files "
                "in place.");
  };
  struct stat info {};
  if (::fstat(file->get(), &info) == 0 &&
      static_cast<std::uint64_t>(info.st_size) > EDIT_BYTE_LIMIT)
    return too_large();
  // One byte past the limit also catches a file that grew since.
  auto text = read_up_to(file->get(), EDIT_BYTE_LIMIT + 1);
  if (!text)
    return cannot_read(text.error());
  if (text->size() > EDIT_BYTE_LIMIT)
    return too_large();
  if (!is_valid_utf8(*text))
    return cannot_read(INVALID_UTF8_TEXT);

  const std::size_t occurrences = count_occurrences(*text, old_text);
  if (occurrences == 0) {
    return fail("`old_text` does not appear in " + *path +
                ". Read the file again and match it exactly.");
  }
  if (occurrences > 1) {
    return fail("`old_text` appears " + std::to_string(occurrences) + " times in " + *path +
                ". Include more surrounding lines so it is unique.");
  }
  std::string edited = *text;
  edited.replace(text->find(old_text), old_text.size(), new_text);
  return FileChange{*path, FileChange::Before::Read, std::move(*text), std::move(edited)};
}

ToolOutcome write_file(const Json& args, const ToolContext& context) {
  const auto change = plan_write_file(args, context);
  if (!change)
    return ToolOutcome::failure(change.error());
  const std::string& path = change->path;
  if (const std::string parent = parent_of(path); !parent.empty()) {
    if (auto created = create_folders(parent); !created)
      return ToolOutcome::failure("Cannot create " + parent + ": " + created.error());
  }
  if (context.before_change)
    context.before_change(*change);
  if (auto written = write_contents(path, change->after); !written) {
    return ToolOutcome::failure("Cannot write " + path + ": " + written.error());
  }
  return ToolOutcome::success("Wrote " + path + " (" + std::to_string(change->after.size()) +
                              " bytes).");
}

ToolOutcome edit_file(const Json& args, const ToolContext& context) {
  const auto change = plan_edit_file(args, context);
  if (!change)
    return ToolOutcome::failure(change.error());
  if (context.before_change)
    context.before_change(*change);
  if (auto written = write_contents(change->path, change->after); !written) {
    return ToolOutcome::failure("Cannot write " + change->path + ": " + written.error());
  }
  return ToolOutcome::success("Edited " + change->path + ".");
}

}  // namespace kw
