#include "tools/confined_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "tools/path_policy.h"

namespace kw {
namespace {

// A link met where the policy saw none was swapped in since; following such
// links on and on would only give a racing attacker more tries.
constexpr int LINKS_FOLLOWED_AT_MOST = 2;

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

// Writes `contents` over the entry `name` of the folder `folder` in place: the
// file is emptied first, so a failure part-way leaves it partly written. A
// link is not followed; a named pipe without a reader fails at once.
Result<void> write_in_place(int folder, const std::string& name, std::string_view contents) {
  UniqueFd file(::openat(folder, name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!file.valid() || ::fcntl(file.get(), F_SETFL, 0) != 0)
    return fail(os_error_text(errno));
  if (auto written = write_all(file.get(), contents); !written)
    return written;
  if (file.close() != 0)
    return fail(os_error_text(errno));
  return {};
}

// Replaces the entry `name` of `folder` by way of a temporary file beside it.
// Whatever `name` is by now, a link included, the rename replaces the entry
// itself and leads nowhere else.
Result<void> replace_in_folder(int folder, const std::string& name, std::string_view contents) {
  struct stat info {};
  const bool exists = ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && (!S_ISREG(info.st_mode) || info.st_nlink > 1))
    return write_in_place(folder, name, contents);

  const std::string temporary =
      "." + name.substr(0, 200) + "." + new_uuid_v4().substr(0, 8) + ".tmp";
  UniqueFd file(::openat(folder, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file.valid()) {
    // A folder that may not gain entries can still hold a writable file.
    if (errno == EACCES || errno == EPERM)
      return write_in_place(folder, name, contents);
    return fail(os_error_text(errno));
  }
  const auto abandon = [&](int code) -> Result<void> {
    ::unlinkat(folder, temporary.c_str(), 0);
    return fail(os_error_text(code));
  };
  if (exists) {
    // Changing the owner clears set-id bits, so the bits come after it.
    (void)::fchown(file.get(), info.st_uid, info.st_gid);
    if (::fchmod(file.get(), info.st_mode & 07777) != 0)
      return abandon(errno);
  }
  if (auto written = write_all(file.get(), contents); !written) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return written;
  }
  if (::fsync(file.get()) != 0)
    return abandon(errno);
  if (file.close() != 0)
    return abandon(errno);
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
    return abandon(errno);
  // Makes the rename itself durable; the content is safe either way.
  UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid())
    (void)::fsync(readable.get());
  return {};
}

// The write as it is done without a working folder: by name, a link followed
// to where it leads.
Result<void> write_by_name(const std::string& path, std::string_view contents) {
  std::string target = path;
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    const auto real = real_location(path);
    if (!real)
      return fail(os_error_text(ELOOP));
    target = *real;
  }
  UniqueFd folder(::open(folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid())
    return fail(os_error_text(errno));
  return replace_in_folder(folder.get(), file_name_of(target), contents);
}

// Where the system cannot keep a path beneath the folder, the path is
// looked at once more right before it is used, which leaves the window as
// narrow as a check by name can.
Result<void> check_again(const ToolContext& context, const std::string& path) {
  if (!really_lies_within(path, *context.folder))
    return fail(LEADS_OUT_TEXT);
  return {};
}

Result<void> write_beneath(const ToolContext& context, const std::string& path,
                           std::string_view contents, int links_left) {
  auto folder =
      open_beneath(*context.folder, folder_of(path), O_PATH | O_DIRECTORY, context.beneath);
  if (!folder) {
    if (auto checked = check_again(context, path); !checked)
      return checked;
    return write_by_name(path, contents);
  }
  if (!*folder)
    return fail(std::move(folder->error()));
  const std::string name = file_name_of(path);
  struct stat info {};
  if (::fstatat((*folder)->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    // The policy has looked at where the link leads; the write goes there,
    // kept beneath the folder again.
    const auto real = real_location(path);
    if (!real || *real == path || links_left == 0)
      return fail(os_error_text(ELOOP));
    if (!really_lies_within(*real, *context.folder))
      return fail(LEADS_OUT_TEXT);
    return write_beneath(context, *real, contents, links_left - 1);
  }
  return replace_in_folder((*folder)->get(), name, contents);
}

}  // namespace

Result<void> write_confined(const ToolContext& context, const std::string& path,
                            std::string_view contents) {
  if (auto checked = check_no_nul_byte(path); !checked)
    return checked;
  if (!context.folder)
    return write_by_name(path, contents);
  return write_beneath(context, path, contents, LINKS_FOLLOWED_AT_MOST);
}

Result<void> create_folders_confined(const ToolContext& context, const std::string& path) {
  if (auto checked = check_no_nul_byte(path); !checked)
    return checked;
  if (!context.folder)
    return create_folders(path);
  const auto by_name = [&]() -> Result<void> {
    if (auto checked = check_again(context, path); !checked)
      return checked;
    return create_folders(path);
  };
  const auto below = components_below(*context.folder, path);
  if (!below)
    return by_name();
  // The path, its parent and so on up to the working folder.
  std::vector<std::string> chain{path};
  for (std::size_t i = 0; i < below->size(); ++i)
    chain.push_back(folder_of(chain.back()));
  for (std::size_t i = chain.size() - 1; i > 0; --i) {
    auto parent = open_beneath(*context.folder, chain[i], O_PATH | O_DIRECTORY, context.beneath);
    if (!parent)
      return by_name();
    if (!*parent)
      return fail(std::move(parent->error()));
    const std::string name = file_name_of(chain[i - 1]);
    if (::mkdirat((*parent)->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(os_error_text(errno));
  }
  auto made = open_beneath(*context.folder, path, O_PATH | O_DIRECTORY, context.beneath);
  if (!made)
    return by_name();
  if (!*made)
    return fail(std::move(made->error()));
  return {};
}

}  // namespace kw
