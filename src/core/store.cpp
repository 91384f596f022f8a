#include "core/store.h"

#include <set>
#include <string>

#include "core/state_files.h"

namespace kw {
namespace {

struct StoreSaveArguments {
  Json data;
  static constexpr auto FIELDS = std::make_tuple(field("data", &StoreSaveArguments::data));
};

// A missing or damaged file reads as an empty list; loading never fails.
Result<Json> store_load(CommandContext& context, const NoArguments&) {
  std::optional<Json> stored = read_state_file(context.state.data_dir, CONVERSATIONS_FILE);
  return stored ? std::move(*stored) : Json::array();
}

// The ids of the conversations in the page's list, whose items are objects
// with an `id`; nothing when the list is not an array.
std::optional<std::set<std::string>> conversation_ids(const Json& data) {
  if (!data.is_array())
    return std::nullopt;
  std::set<std::string> ids;
  for (const Json& item : data) {
    if (item.is_object() && item.contains("id") && item["id"].is_string())
      ids.insert(item["id"].get<std::string>());
  }
  return ids;
}

Result<Json> store_save(CommandContext& context, const StoreSaveArguments& arguments) {
  if (auto written = write_state_file(context.state.data_dir, CONVERSATIONS_FILE, arguments.data);
      !written) {
    return fail(std::move(written.error()));
  }
  // Only a list that reached the disk tells which conversations were deleted.
  if (const auto ids = conversation_ids(arguments.data))
    context.state.checkpoints.keep_only_listed(*ids);
  return Json(nullptr);
}

}  // namespace

// Writing and flushing a list of many megabytes would freeze the window, so
// both run off the main thread; in order, so a load always sees every save
// dispatched before it and two saves never overtake each other.
void register_store_commands(CommandTable& table) {
  table.add("store_load", RunsOn::InOrder, &store_load);
  table.add("store_save", RunsOn::InOrder, &store_save);
}

}  // namespace kw
