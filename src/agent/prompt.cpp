/*
 * Builds the message list a turn starts from. system_prompt joins a fixed opening that names the
 * platform, a paragraph chosen by the mode word, the protocol opening, one line per row of the
 * tool table, the rules, and either the working folder with its top-level listing or a note that
 * none is chosen. page_mode gives the mode word and working_folder_for the folder, both from the
 * page name. initial_messages then puts that text first as a user message, the priming_reply
 * acknowledgement second, and the newest history after them.
 */
#include "agent/prompt.h"

#include <algorithm>

#include "core/files.h"
#include "core/text.h"
#include "tools/tool_table.h"

namespace kw {
namespace {

// The protocol block around the tools' own lines: the tool fence before them,
// the rules after them.
constexpr std::string_view PROTOCOL_OPENING =
    "You act on this computer through one strict protocol. To call a tool, emit exactly this, on "
    "its own lines:\n"
    "\n"
    "```kestrova-tool\n"
    "{\"tool\": \"<name>\", \"args\": {...}}\n"
    "```\n"
    "\n"
    "Available tools:\n";

// Starts with a line break: each tool line already ends in one, so this leaves a blank line before
// "Rules:". The tool names in rule 4 are fixed text and are not read from the tool table.
constexpr std::string_view PROTOCOL_RULES =
    "\n"
    "Rules:\n"
    "1. Say in one short sentence what you are about to do, then emit the tool block. Never "
    "narrate a tool block you did not emit.\n"
    "2. Never write the tool output yourself. Stop after the block; the real result comes back to "
    "you on the next turn.\n"
    "3. Paths are relative to the working folder. Read a file before you edit it.\n"
    "4. write_file, edit_file and run_command ask the user for permission first. If they decline, "
    "you will be told — accept it and offer another route.\n"
    "5. When the task is done, reply in plain prose with what changed. Do not emit a tool block in "
    "that final reply.\n"
    "6. Prefer a few decisive tool calls over many tiny ones.";

// Stands in the place of the folder and listing when no folder is given.
constexpr std::string_view NO_FOLDER_CONTEXT =
    "No working folder is selected yet. If a task needs files, ask the user to pick one with the "
    "folder button at the top of the window.";

// Takes the mode word from page_mode, not the page name, so the Work page arrives here as "agent";
// "chat" and any other word get the Chat paragraph.
std::string_view page_paragraph(std::string_view mode) {
  if (mode == "agent") {
    return "You are on the Work page: getting real tasks done in the selected folder — files, "
           "documents, scripts, research.";
  }
  if (mode == "code") {
    return "You are on the Code page: writing, reading and refactoring code in the selected "
           "folder.";
  }
  return "You are on the Chat page: answering questions and helping think things through. You "
         "still have full access to the tools below when a task needs them.";
}

// Exact, case-sensitive matches: "Target" is listed.
bool is_skipped(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "node_modules";
}

}  // namespace

std::string page_mode(std::string_view page) {
  if (page == "code")
    return "code";
  if (page == "work")
    return "agent";
  return "chat";
}

// Works on a copy, so no lock is held once it returns. An unusable record gives none, as does any
// page other than "code" or "work".
std::optional<std::string> working_folder_for(AppState& state, std::string_view page) {
  const auto workspaces = state.workspaces.copy();
  if (!workspaces)
    return std::nullopt;
  if (page == "code")
    return workspaces->code;
  if (page == "work")
    return workspaces->work;
  return std::nullopt;
}

std::string folder_listing(const std::string& folder) {
  std::vector<std::string> items;
  // A folder that cannot be read, wholly or from some entry on, lists what
  // was read before.
  (void)read_folder(folder, [&](const FolderItem& item) {
    if (is_skipped(item.name()))
      return FolderReading::Continue;
    // Names go into the instructions: one holding a line break must not be
    // able to add lines of its own.
    std::string name = escape_control_characters(decode_utf8_lossy(item.name()));
    const auto& details = item.details();
    // An entry whose details cannot be read is listed without the trailing "/".
    if (details && details->is_folder)
      name.push_back('/');
    items.push_back(std::move(name));
    // The 60th kept name brings the size to 60, so "…" follows it even when nothing else remains.
    // Which 60 names appear depends on the order in which read_folder gives them, not on the sort
    // below.
    if (items.size() < LISTING_LIMIT)
      return FolderReading::Continue;
    items.push_back("…");
    return FolderReading::Stop;
  });
  // "…" is sorted along with the names. Its first byte is above every ASCII byte, so it lands
  // after every ASCII name, but not always last.
  std::sort(items.begin(), items.end());
  std::string listing;
  for (const std::string& item : items) {
    if (!listing.empty())
      listing.append("  ");
    listing.append(item);
  }
  return listing;
}

std::string system_prompt(std::string_view mode, const std::optional<std::string>& folder,
                          Platform platform) {
  std::string prompt = "You are Kestrova Work, running as a native ";
  prompt.append(platform_name(platform));
  prompt.append(" desktop app on the user's own computer. ");
  prompt.append(page_paragraph(mode));
  prompt.append("\n\n");
  prompt.append(PROTOCOL_OPENING);
  for (const ToolRow& tool : tool_rows()) {
    prompt.append(tool.prompt_line);
    prompt.push_back('\n');
  }
  prompt.append(PROTOCOL_RULES);
  prompt.append("\n\n");
  if (folder) {
    const std::string listing = folder_listing(*folder);
    prompt.append("Working folder: " + *folder +
                  "\nTop level: " + (listing.empty() ? "(empty)" : listing));
  } else {
    prompt.append(NO_FOLDER_CONTEXT);
  }
  prompt.append("\nPlatform: ");
  prompt.append(platform_name(platform));
  prompt.append(". Shell: zsh.");
  return prompt;
}

std::string priming_reply(Platform platform) {
  // Any platform other than MacOS is described as Linux.
  const std::string_view where = platform == Platform::MacOS ? "your Mac" : "your Linux computer";
  return "Understood. I'm running on " + std::string(where) +
         " and will use the kestrova-tool protocol for anything that touches this computer, one "
         "step at a time.";
}

std::vector<ChatTurn> initial_messages(const std::string& system_prompt,
                                       const std::vector<ChatTurn>& history, Platform platform) {
  std::vector<ChatTurn> messages;
  messages.reserve(2 + std::min(history.size(), HISTORY_WINDOW));
  messages.push_back({"user", system_prompt});
  messages.push_back({"assistant", priming_reply(platform)});
  // For 70 history turns: skipped = 70 − 50 = 20, so turns 21 to 70 follow the two opening
  // messages. With 30 turns, skipped is 0 and every turn is kept.
  const std::size_t skipped = history.size() > HISTORY_WINDOW ? history.size() - HISTORY_WINDOW : 0;
  messages.insert(messages.end(), history.begin() + static_cast<std::ptrdiff_t>(skipped),
                  history.end());
  return messages;
}

}  // namespace kw
