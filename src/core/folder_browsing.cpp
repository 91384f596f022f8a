/*
 * Serves the list_folder and read_text_file commands: each handler first refuses paths inside the
 * application's data folder, then calls the plain function and turns its result into JSON.
 * list_folder collects a capped set of entries through read_folder and sorts them; read_text_file
 * opens only regular files, reads one byte past the preview limit and sniffs for a zero byte.
 */
#include "core/folder_browsing.h"

#include <algorithm>
#include <cstring>

#include "core/app_state.h"
#include "core/data_dir.h"
#include "core/files.h"
#include "core/text.h"

namespace kw {
namespace {

struct PathArguments {
  std::string path;
  static constexpr auto FIELDS = std::make_tuple(field("path", &PathArguments::path));
};

bool is_never_listed(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "node_modules";
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string path = folder;
  // A folder already ending in '/', such as "/", gives "/etc" rather than "//etc".
  if (!path.ends_with('/'))
    path.push_back('/');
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

// The session token and settings live in the data folder; the page is shown
// text a prompt injection may have written, so it may not open it either.
std::optional<std::string> data_folder_refusal(CommandContext& context, const std::string& path) {
  const std::string& data_dir = context.state.data_dir;
  // An empty data folder refuses nothing; lies_inside_folder follows links, so a link pointing
  // into the data folder is refused too.
  if (data_dir.empty() || !lies_inside_folder(path, data_dir))
    return std::nullopt;
  return "it is inside the application's own data folder (" + data_dir + ")";
}

Result<Json> list_folder_command(CommandContext& context, const PathArguments& arguments) {
  if (auto refusal = data_folder_refusal(context, arguments.path)) {
    return fail("Cannot open " + arguments.path + ": " + *refusal);
  }
  auto entries = list_folder(arguments.path);
  if (!entries)
    return fail(std::move(entries.error()));
  Json result = Json::array();
  for (const FolderEntry& entry : *entries)
    result.push_back(to_json(entry));
  return result;
}

Result<Json> read_text_file_command(CommandContext& context, const PathArguments& arguments) {
  if (auto refusal = data_folder_refusal(context, arguments.path)) {
    return fail("Cannot read " + arguments.path + ": " + *refusal);
  }
  auto preview = read_text_file(arguments.path);
  if (!preview)
    return fail(std::move(preview.error()));
  return to_json(*preview);
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::string& path) {
  struct Listed {
    FolderEntry entry;
    std::string sort_key;
  };
  std::vector<Listed> listed;
  // Entries are visited in system order, so the cap keeps whichever 500 the system delivers first,
  // and the sort only orders those.
  auto read = read_folder(path, [&](const FolderItem& item) {
    if (is_never_listed(item.name()))
      return FolderReading::Continue;
    // An entry whose details cannot be read is listed as a file.
    const auto& details = item.details();
    std::string name = decode_utf8_lossy(item.name());
    std::string sort_key = to_unicode_lowercase(name);
    std::string entry_path = join_path(path, name);
    listed.push_back(
        {FolderEntry{std::move(name), std::move(entry_path), details && details->is_folder},
         std::move(sort_key)});
    // The count is checked after adding, so the 500th entry is kept and reading stops there.
    return listed.size() < FOLDER_LISTING_LIMIT ? FolderReading::Continue : FolderReading::Stop;
  });
  if (!read) {
    // A failure while reading entries keeps the bare system text; only an open failure gets the
    // "Cannot open" prefix.
    if (read.error().step == FolderError::Step::Read)
      return fail(std::move(read.error().text));
    return fail("Cannot open " + path + ": " + read.error().text);
  }

  std::stable_sort(listed.begin(), listed.end(), [](const Listed& left, const Listed& right) {
    // Returning left's flag puts a folder before a file; two entries of the same kind fall through
    // to the lowercase key.
    if (left.entry.dir != right.entry.dir)
      return left.entry.dir;
    return left.sort_key < right.sort_key;
  });
  std::vector<FolderEntry> entries;
  entries.reserve(listed.size());
  for (Listed& item : listed)
    entries.push_back(std::move(item.entry));
  return entries;
}

Result<TextFilePreview> read_text_file(const std::string& path) {
  const auto cannot_read = [&](const std::string& error) {
    return fail("Cannot read " + path + ": " + error);
  };
  const auto file = open_regular_file(path);
  if (!file)
    return cannot_read(file.error());
  // One byte past the limit tells whether the file is longer, without relying
  // on the size the file system reports.
  auto bytes = read_up_to(file->get(), PREVIEW_BYTE_LIMIT + 1);
  if (!bytes)
    return cannot_read(bytes.error());
  // A file of exactly 400000 bytes reads 400000 and is not truncated; one of 400001 or more reads
  // 400001 and is cut back to 400000.
  const bool longer = bytes->size() > PREVIEW_BYTE_LIMIT;
  if (longer)
    bytes->resize(PREVIEW_BYTE_LIMIT);

  TextFilePreview preview;
  const std::size_t sniffed = std::min(bytes->size(), BINARY_SNIFF_BYTES);
  // Only the first 1024 bytes are searched; a binary preview carries no content and is never
  // marked truncated.
  if (std::memchr(bytes->data(), 0, sniffed) != nullptr) {
    preview.binary = true;
    return preview;
  }
  preview.content = decode_utf8_lossy(*bytes);
  preview.truncated = longer;
  return preview;
}

void register_folder_browsing_commands(CommandTable& table) {
  table.add("list_folder", RunsOn::Worker, &list_folder_command);
  table.add("read_text_file", RunsOn::Worker, &read_text_file_command);
}

}  // namespace kw
