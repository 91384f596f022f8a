/*
 * Builds the fixed table of six tools the model may call and answers lookups against it. Each row
 * pairs a run function with a describer for the permission card, a function that decides whether
 * and how the call must ask, a grant scope, its prompt line and, for write_file and edit_file, a
 * preview. The permission helpers first resolve the call's path through resolve_tool_path with the
 * context's folder and data folder. A path the policy refuses gets the read need Never, because
 * the tool will then fail without touching anything. find_tool scans the rows by exact name, and
 * permission_need and permission_preview both go through it.
 */
#include "tools/tool_table.h"

#include <array>

#include "tools/file_change.h"
#include "tools/file_tools.h"
#include "tools/path_policy.h"
#include "tools/process_tools.h"
#include "tools/sensitive_paths.h"
#include "tools/tool_arguments.h"

namespace kw {
namespace {

// The folder a listing or search reads: "." when the model named none.
std::string folder_argument(const Json& args) {
  // An empty path becomes "." so that the check resolves the working folder, the same folder the
  // listing or search would read.
  std::string path = described_arguments(args).path;
  return path.empty() ? std::string(".") : path;
}

// Where the call's path leads, as the tool itself will resolve it; none when
// the policy refuses it (the tool then fails without touching anything).
std::optional<std::string> resolved_path(std::string path, const ToolContext& context) {
  // Only whether the policy accepts the path matters here, so a refusal becomes an empty optional.
  auto resolved = resolve_tool_path(context.folder, path, context.data_dir);
  if (!resolved)
    return std::nullopt;
  return *resolved;
}

// With no credential location there is no need. Otherwise the need is ask-first, so a standing
// grant can still cover it, and its reason names the location found.
PermissionNeed reading(const std::optional<std::string>& location) {
  if (!location)
    return {};
  return {ToolAsks::First,
          *location +
              " is where keys, passwords or tokens are kept, so reading it needs your "
              "approval."};
}

// The need is judged on the resolved path, so a relative path is checked by where it really leads
// and not by how the model wrote it.
PermissionNeed read_need(const std::string& path, const ToolContext& context) {
  const auto resolved = resolved_path(path, context);
  return resolved ? reading(credential_location_of(*resolved)) : PermissionNeed{};
}

PermissionNeed listing_need(const Json& args, const ToolContext& context) {
  return read_need(folder_argument(args), context);
}

PermissionNeed file_read_need(const Json& args, const ToolContext& context) {
  return read_need(described_arguments(args).path, context);
}

// A search reads everything below its folder.
PermissionNeed search_need(const Json& args, const ToolContext& context) {
  // The folder itself is checked first. If it is not a credential location, a credential location
  // found anywhere below it still asks and is named, because the search would read into it.
  const auto resolved = resolved_path(folder_argument(args), context);
  if (!resolved)
    return {};
  if (auto location = credential_location_of(*resolved))
    return reading(location);
  return reading(credential_location_under(*resolved));
}

// Every write asks first and gives no extra reason. Only a resolved path that start_up_location_of
// recognises makes the call ask every time, which no standing grant can cover. Unlike a read, a
// path the policy refuses still asks first rather than not at all.
PermissionNeed write_need(const Json& args, const ToolContext& context) {
  const auto resolved = resolved_path(described_arguments(args).path, context);
  if (resolved) {
    if (const auto location = start_up_location_of(*resolved)) {
      return {ToolAsks::EveryTime,
              "Changing " + *location +
                  " can make programs run later on their own, so this is asked every time."};
    }
  }
  return {ToolAsks::First, {}};
}

// The preview comes from the same plan the write would follow, so the card shows the change the
// tool would actually make without making it.
Json write_preview(const Json& args, const ToolContext& context) {
  return change_preview(plan_write_file(args, context), context.folder);
}

Json edit_preview(const Json& args, const ToolContext& context) {
  return change_preview(plan_edit_file(args, context), context.folder);
}

// Every command asks first. What a standing grant covers is narrowed by the row's CommandWord
// scope, not here.
PermissionNeed command_need(const Json&, const ToolContext&) {
  return {ToolAsks::First, {}};
}

// The padding of the prompt lines is part of the text the model has always
// been sent (the dash stands in the 61st column), so they are written out.
const std::array<ToolRow, 6> ROWS = {{
    {"list_dir", &list_dir,
     [](const Json& args) {
       // This gives the same fallback as folder_argument, so a listing with no path reads "List
       // .".
       const std::string path = described_arguments(args).path;
       return "List " + (path.empty() ? std::string(".") : path);
     },
     &listing_need, GrantScope::WholeTool,
     "- list_dir   {\"path\": \".\"}                                  — list a directory"},
    {"read_file", &read_file,
     [](const Json& args) { return "Read " + described_arguments(args).path; }, &file_read_need,
     GrantScope::WholeTool,
     "- read_file  {\"path\": \"src/main.rs\"}                        — read a file"},
    {"write_file", &write_file,
     [](const Json& args) { return "Write to " + described_arguments(args).path; }, &write_need,
     GrantScope::WholeTool,
     "- write_file {\"path\": \"notes.md\", \"content\": \"...\"}         — create or overwrite a "
     "file",
     &write_preview},
    {"edit_file", &edit_file,
     [](const Json& args) { return "Edit " + described_arguments(args).path; }, &write_need,
     GrantScope::WholeTool,
     "- edit_file  {\"path\": \"a.ts\", \"old_text\": \"...\", \"new_text\": \"...\"} — replace an "
     "exact, unique snippet",
     &edit_preview},
    {"search_files", &search_files,
     [](const Json& args) {
       return "Search for \xE2\x80\x9C" + described_arguments(args).query + "\xE2\x80\x9D";
     },
     &search_need, GrantScope::WholeTool,
     "- search_files {\"query\": \"TODO\", \"path\": \"src\"}             — grep the folder"},
    {"run_command", &run_command,
     [](const Json& args) { return "Run `" + described_arguments(args).command + "`"; },
     &command_need, GrantScope::CommandWord,
     "- run_command {\"command\": \"npm test\"}                       — run a shell command in the "
     "working folder"},
}};

}  // namespace

// The span views the static array, so it stays valid for the whole program and keeps the prompt's
// order.
std::span<const ToolRow> tool_rows() {
  return ROWS;
}

// A linear scan over the six rows with an exact comparison: a name that differs only in letter
// case finds nothing.
const ToolRow* find_tool(std::string_view name) {
  for (const ToolRow& row : ROWS) {
    if (row.name == name)
      return &row;
  }
  return nullptr;
}

PermissionNeed permission_need(std::string_view name, const Json& args,
                               const ToolContext& context) {
  const ToolRow* row = find_tool(name);
  // An unknown name gets a default PermissionNeed, whose asks is Never and whose reason is empty.
  return row != nullptr ? row->asks(args, context) : PermissionNeed{};
}

Json permission_preview(std::string_view name, const Json& args, const ToolContext& context) {
  const ToolRow* row = find_tool(name);
  // An unknown name and a row without a preview both yield an empty object rather than null.
  if (row == nullptr || row->preview == nullptr)
    return Json::object();
  return row->preview(args, context);
}

}  // namespace kw
