/*
 * Registers four commands that read or change the settings and workspaces records held in the
 * shared app state. Each setter changes its record under the lock and releases the lock before
 * calling `save_*`, which locks the record again. Getters answer with a copy, or with the defaults
 * when the copy fails. Arguments arrive decoded into structs whose `FIELDS` tuples pair JSON names
 * with members.
 */
#include "core/settings_commands.h"

#include <sys/stat.h>

#include "core/state_files.h"
#include "core/text.h"

namespace kw {
namespace {

// The error text when the record's lock or copy fails.
constexpr const char* POISONED_TEXT = "state poisoned";

struct SetSettingsArguments {
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> theme;
  static constexpr auto FIELDS = std::make_tuple(field("baseUrl", &SetSettingsArguments::base_url),
                                                 field("model", &SetSettingsArguments::model),
                                                 field("theme", &SetSettingsArguments::theme));
};

struct SetWorkspaceArguments {
  std::string page;
  std::optional<std::string> path;
  static constexpr auto FIELDS = std::make_tuple(field("page", &SetWorkspaceArguments::page),
                                                 field("path", &SetWorkspaceArguments::path));
};

Result<Json> get_settings(CommandContext& context, const NoArguments&) {
  // A failed copy answers with the default settings.
  return settings_to_json(context.state.settings.copy().value_or(Settings{}));
}

// The base URL loses its surrounding white space and every trailing slash; an
// empty remainder means "leave it as it is".
std::optional<std::string> normalized_base_url(const std::string& given) {
  std::string_view url = trim_unicode_whitespace(given);
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  if (url.empty())
    return std::nullopt;
  return std::string(url);
}

// A model or theme that is blank after trimming leaves the setting unchanged;
// otherwise the text is stored untrimmed.
void apply_unless_blank(const std::optional<std::string>& given, std::string& setting) {
  if (given && !trim_unicode_whitespace(*given).empty())
    setting = *given;
}

Result<Json> set_settings(CommandContext& context, const SetSettingsArguments& arguments) {
  {
    auto settings = context.state.settings.lock();
    if (!settings)
      return fail(POISONED_TEXT);
    if (arguments.base_url) {
      if (auto url = normalized_base_url(*arguments.base_url))
        (*settings)->base_url = *url;
    }
    apply_unless_blank(arguments.model, (*settings)->model);
    apply_unless_blank(arguments.theme, (*settings)->theme);
  }
  // A failed save is ignored, so the reply is null either way.
  save_settings(context.state);
  return Json(nullptr);
}

Result<Json> get_workspaces(CommandContext& context, const NoArguments&) {
  return workspaces_to_json(context.state.workspaces.copy().value_or(Workspaces{}));
}

bool is_folder(const std::string& path) {
  // A path holding NUL would be cut short by `c_str`, so it counts as no folder. `stat` follows
  // links, so a link to a folder passes.
  struct stat info {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode);
}

Result<Json> set_workspace(CommandContext& context, const SetWorkspaceArguments& arguments) {
  // The folder is tested before the page, so a bad path is reported first.
  if (arguments.path && !is_folder(*arguments.path)) {
    return fail(*arguments.path + " is not a folder.");
  }
  {
    auto workspaces = context.state.workspaces.lock();
    if (!workspaces)
      return fail(POISONED_TEXT);
    // Only "work" and "code" pick a slot; any other page fails before anything changes.
    std::optional<std::string>* slot = nullptr;
    if (arguments.page == "work")
      slot = &(*workspaces)->work;
    if (arguments.page == "code")
      slot = &(*workspaces)->code;
    if (slot == nullptr)
      return fail("Unknown page `" + arguments.page + "`");
    *slot = arguments.path;
  }
  save_workspaces(context.state);
  // The reply is read back after the save, and the state can turn poisoned in between.
  auto workspaces = context.state.workspaces.copy();
  if (!workspaces)
    return fail(POISONED_TEXT);
  return workspaces_to_json(*workspaces);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add("get_settings", RunsOn::Main, &get_settings);
  table.add("set_settings", RunsOn::Main, &set_settings);
  table.add("get_workspaces", RunsOn::Main, &get_workspaces);
  table.add("set_workspace", RunsOn::Main, &set_workspace);
}

}  // namespace kw
