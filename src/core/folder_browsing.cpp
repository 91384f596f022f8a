#include "core/folder_browsing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/os_error.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace kw {
namespace {

struct PathArguments {
  std::string path;
  static constexpr auto FIELDS = std::make_tuple(field("path", &PathArguments::path));
};

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

bool is_never_listed(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "node_modules";
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  return path;
}

Json to_json(const FolderEntry& entry) {
  return Json{{"dir", entry.dir}, {"name", entry.name}, {"path", entry.path}};
}

Json to_json(const TextFilePreview& preview) {
  return Json{
      {"binary", preview.binary}, {"content", preview.content}, {"truncated", preview.truncated}};
}

Result<Json> list_folder_command(CommandContext&, const PathArguments& arguments) {
  auto entries = list_folder(arguments.path);
  if (!entries) return fail(std::move(entries.error()));
  Json result = Json::array();
  for (const FolderEntry& entry : *entries) result.push_back(to_json(entry));
  return result;
}

Result<Json> read_text_file_command(CommandContext&, const PathArguments& arguments) {
  auto preview = read_text_file(arguments.path);
  if (!preview) return fail(std::move(preview.error()));
  return to_json(*preview);
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return fail("Cannot open " + path + ": " + NUL_IN_PATH_TEXT);
  }
  std::unique_ptr<DIR, CloseFolder> folder(::opendir(path.c_str()));
  if (!folder) return fail("Cannot open " + path + ": " + os_error_text(errno));

  struct Listed {
    FolderEntry entry;
    std::string sort_key;
  };
  std::vector<Listed> listed;
  while (listed.size() < FOLDER_LISTING_LIMIT) {
    errno = 0;
    const dirent* item = ::readdir(folder.get());
    if (item == nullptr) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    const std::string_view raw_name = item->d_name;
    if (raw_name == "." || raw_name == ".." || is_never_listed(raw_name)) continue;
    struct stat info {};
    const bool is_dir = ::fstatat(::dirfd(folder.get()), item->d_name, &info,
                                  AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(info.st_mode);
    std::string name = decode_utf8_lossy(raw_name);
    std::string sort_key = to_unicode_lowercase(name);
    std::string entry_path = join_path(path, name);
    listed.push_back({FolderEntry{std::move(name), std::move(entry_path), is_dir}, std::move(sort_key)});
  }

  std::stable_sort(listed.begin(), listed.end(), [](const Listed& left, const Listed& right) {
    if (left.entry.dir != right.entry.dir) return left.entry.dir;
    return left.sort_key < right.sort_key;
  });
  std::vector<FolderEntry> entries;
  entries.reserve(listed.size());
  for (Listed& item : listed) entries.push_back(std::move(item.entry));
  return entries;
}

Result<TextFilePreview> read_text_file(const std::string& path) {
  const auto cannot_read = [&](const std::string& error) {
    return fail("Cannot read " + path + ": " + error);
  };
  if (path.find('\0') != std::string::npos) return cannot_read(NUL_IN_PATH_TEXT);
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return cannot_read(os_error_text(errno));

  // One byte past the limit tells whether the file is longer, without relying
  // on the size the file system reports.
  std::string bytes(PREVIEW_BYTE_LIMIT + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return cannot_read(os_error_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  const bool longer = filled > PREVIEW_BYTE_LIMIT;
  bytes.resize(std::min(filled, PREVIEW_BYTE_LIMIT));

  TextFilePreview preview;
  const std::size_t sniffed = std::min(bytes.size(), BINARY_SNIFF_BYTES);
  if (std::memchr(bytes.data(), 0, sniffed) != nullptr) {
    preview.binary = true;
    return preview;
  }
  preview.content = decode_utf8_lossy(bytes);
  preview.truncated = longer;
  return preview;
}

void register_folder_browsing_commands(CommandTable& table) {
  table.add("list_folder", RunsOn::Worker, &list_folder_command);
  table.add("read_text_file", RunsOn::Worker, &read_text_file_command);
}

}  // namespace kw
