#pragma once

// The two commands through which the interface's working-folder panel browses
// and previews files. They serve the user directly: the path is taken as it
// is, with no confinement, trimming or "~" expansion.

#include <string>

#include "core/dispatcher.h"
#include "core/result.h"

namespace kw {

inline constexpr std::size_t FOLDER_LISTING_LIMIT = 500;
inline constexpr std::size_t PREVIEW_BYTE_LIMIT = 400000;
inline constexpr std::size_t BINARY_SNIFF_BYTES = 1024;

struct FolderEntry {
  std::string name;
  std::string path;
  bool dir = false;
};

struct TextFilePreview {
  std::string content;
  bool binary = false;
  bool truncated = false;
};

// At most 500 entries, hidden names, "target" and "node_modules" left out;
// folders first, then by the names' Unicode lower-case form, stable.
Result<std::vector<FolderEntry>> list_folder(const std::string& path);

// The first 400000 bytes as text, or nothing for a file with a zero byte in
// its first 1024 bytes.
Result<TextFilePreview> read_text_file(const std::string& path);

// list_folder and read_text_file, both on worker threads.
void register_folder_browsing_commands(CommandTable& table);

}  // namespace kw
