/*
 * Checks the command table that register_all_commands builds against the page's bridge module
 * source. The table's names must match the page's COMMAND_NAMES list exactly, and only a fixed set
 * of network, tool and store commands may run off the main thread.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app_commands.h"
#include "support/temp_dir.h"

namespace kw {
namespace {

// The names listed between `start` and the next "]" of the page's bridge
// module, which the page's own types are checked against.
std::vector<std::string> names_in_bridge_module(const std::string& start) {
  const std::string source = test::read_file(KW_UI_BRIDGE_PATH);
  // A missing marker yields an empty list, which the first test's ASSERT_FALSE turns into a
  // failure instead of a comparison against nothing.
  const std::size_t begin = source.find(start);
  if (begin == std::string::npos)
    return {};
  // The slice runs from the marker up to the first "]" after it. If no "]" follows, find returns
  // npos and substr takes the rest of the file.
  const std::string list = source.substr(begin, source.find(']', begin) - begin);
  std::vector<std::string> names;
  const std::regex quoted("'([^']+)'");
  for (auto match = std::sregex_iterator(list.begin(), list.end(), quoted);
       match != std::sregex_iterator(); ++match) {
    names.push_back((*match)[1]);
  }
  // Sorted so it can be compared directly with table.names(), which the test treats as sorted as
  // well.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CommandTable, HoldsExactlyTheCommandsThePageKnows) {
  CommandTable table;
  register_all_commands(table);
  const std::vector<std::string> page_names = names_in_bridge_module("COMMAND_NAMES = [");
  ASSERT_FALSE(page_names.empty()) << "no command list found in " << KW_UI_BRIDGE_PATH;
  EXPECT_EQ(table.names(), page_names);  // both sorted
}

TEST(CommandTable, RunsTheNetworkToolAndStoreCommandsOffTheMainThread) {
  CommandTable table;
  register_all_commands(table);
  const std::set<std::string> off_main = {"api_request", "auth_login",     "auth_register",
                                          "auth_me",     "auth_logout",    "send_message",
                                          "list_folder", "read_text_file", "store_load",
                                          "store_save",  "undo_tool_calls"};
  for (const std::string& name : table.names()) {
    // The check runs in both directions, so a worker command missing from this set fails, and so
    // does a listed command left on Main.
    EXPECT_EQ(table.find(name)->runs_on != RunsOn::Main, off_main.contains(name)) << name;
  }
}

}  // namespace
}  // namespace kw
