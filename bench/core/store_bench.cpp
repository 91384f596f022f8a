// Saves and loads a generated conversation list of about 20 MB through the
// real store commands, and writes the same list to a file for the Node
// baseline (bench/core/run compares the two). Also reports the longest time
// a store_save held the dispatching thread, the window's main thread in the
// application, where anything above a frame (16 ms) is a visible freeze.
//
// Usage: store_bench <work folder> [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "core/core_commands.h"
#include "core/dispatcher.h"
#include "core/files.h"
#include "core/json.h"
#include "core/task_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drops every event it is given; the benchmark needs only the replies of the store commands, so
// events the dispatcher or the commands send go nowhere.
class NoEvents : public kw::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// Markdown-like text with code, lists, quotes, escapes and non-ASCII words.
std::string paragraph(std::mt19937& random, int words) {
  // The entries mix multi-byte UTF-8, quotes, backslashes, tabs, newlines and code fences, so
  // writing the list must escape characters and reading it must unescape them rather than copy
  // plain ASCII.
  static const char* VOCABULARY[] = {"the",
                                     "test",
                                     "fails",
                                     "because",
                                     "`parse_config()`",
                                     "returns",
                                     "**null**",
                                     "when",
                                     "función",
                                     "naïve",
                                     "東京",
                                     "résumé",
                                     "Привет",
                                     "données",
                                     "emoji 😀",
                                     "path/to/file.ts",
                                     "\"quoted\"",
                                     "back\\slash",
                                     "- item\n",
                                     "1. step\n",
                                     "> note\n",
                                     "```ts\nconst x = 1;\n```\n",
                                     "| a | b |\n",
                                     "tab\there",
                                     "λ",
                                     "and",
                                     "then",
                                     "we",
                                     "fix",
                                     "it",
                                     "\n\n"};
  // Both bounds are inclusive, hence size minus one, so every entry can be drawn.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(VOCABULARY) - 1);
  std::string text;
  // Words are joined by single spaces with none before the first; `words` of 0 gives an empty
  // string.
  for (int i = 0; i < words; ++i) {
    if (i)
      text.push_back(' ');
    text += VOCABULARY[pick(random)];
  }
  return text;
}

kw::Json generate(std::size_t conversations) {
  // The fixed seed gives the same list in every process, so separate invocations of the benchmark
  // time the same data.
  std::mt19937 random(7);
  // Each conversation gets 6 to 16 messages, about 11 on average, each of 30 to 130 words.
  std::uniform_int_distribution<int> message_count(6, 16);
  std::uniform_int_distribution<int> length(30, 130);
  kw::Json list = kw::Json::array();
  // Advanced by 1731 for every message, so `ts` rises strictly through the whole list.
  std::int64_t clock = 1734000000000;
  for (std::size_t c = 0; c < conversations; ++c) {
    kw::Json messages = kw::Json::array();
    const int count = message_count(random);
    for (int m = 0; m < count; ++m) {
      // Ids join the conversation and message indexes, so they are unique across the list; even
      // indexes are user messages, odd ones assistant messages.
      kw::Json message = {{"id", "m-" + std::to_string(c) + "-" + std::to_string(m)},
                          {"role", m % 2 ? "assistant" : "user"},
                          {"content", paragraph(random, length(random))},
                          {"ts", clock += 1731}};
      // Only assistant messages carry `thinking`; of those, indexes 1, 7 and 13 (odd with m % 3 ==
      // 1) also carry one finished tool call.
      if (m % 2) {
        message["thinking"] = paragraph(random, 25);
        if (m % 3 == 1) {
          message["tools"] = kw::Json::array({{{"id", "t" + std::to_string(m)},
                                               {"tool", "read_file"},
                                               {"args", {{"path", "src/app.ts"}}},
                                               {"status", "done"},
                                               {"result", paragraph(random, 40)}}});
        }
      }
      messages.push_back(std::move(message));
    }
    // `createdAt` is the clock after the conversation's last message and `updatedAt` 5000 later;
    // `page` cycles through chat, work and code by index.
    list.push_back({{"id", "c-" + std::to_string(c)},
                    {"title", paragraph(random, 4)},
                    {"page", c % 3 == 0 ? "chat" : (c % 3 == 1 ? "work" : "code")},
                    {"messages", std::move(messages)},
                    {"createdAt", clock},
                    {"updatedAt", clock + 5000}});
  }
  return list;
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes a copy so the caller's order is kept; with 5 runs it returns the third smallest, and with
// an even count the upper of the two middle values. Needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: store_bench <work folder> [runs]\n");
    return 2;
  }
  const std::string folder = argv[1];
  // Without a second argument there are 5 runs.
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const kw::Json data = generate(2000);

  // No HTTP client is given, and only the core commands are registered below, so the store
  // commands are all this dispatcher serves.
  auto state = kw::load_app_state(folder + "/data", nullptr);
  NoEvents events;
  kw::TaskRunner runner;
  kw::CommandTable table;
  kw::register_core_commands(table);
  kw::Dispatcher dispatcher(std::move(table), *state, events, runner);

  // Dispatches and waits for the reply, from whichever thread it comes;
  // gives how long `dispatch` itself held this thread.
  const auto call = [&](const char* name, kw::Json arguments, kw::Json* result) {
    // A promise lets the reply arrive on the runner's thread or on this one, and `answered.get()`
    // waits for either.
    std::promise<kw::Result<kw::Json>> reply;
    auto answered = reply.get_future();
    const auto start = Clock::now();
    // The callback holds `reply` by reference, which stays valid because `call` does not return
    // before the future is fulfilled.
    dispatcher.dispatch(name, std::move(arguments), [&reply](kw::Result<kw::Json> value) {
      reply.set_value(std::move(value));
    });
    // Taken as soon as `dispatch` returns and before waiting, so it measures only how long the
    // dispatching thread was blocked, not the whole command.
    const double held = milliseconds(Clock::now() - start);
    kw::Result<kw::Json> value = answered.get();
    // Any failed command ends the process with status 1.
    if (!value)
      std::fprintf(stderr, "%s failed: %s\n", name, value.error().c_str()), std::exit(1);
    if (result)
      *result = std::move(*value);
    return held;
  };

  std::vector<double> save_times, load_times, serialise_times, parse_times;
  double longest_stall = 0;
  std::size_t bytes = 0;
  for (int run = 0; run < runs; ++run) {
    kw::Json arguments = {{"data", data}};  // the copy is not timed
    auto start = Clock::now();
    // The stall kept is the largest over all runs, while the save time also includes waiting for
    // the reply.
    longest_stall = std::max(longest_stall, call("store_save", std::move(arguments), nullptr));
    save_times.push_back(milliseconds(Clock::now() - start));

    start = Clock::now();
    kw::Json loaded;
    call("store_load", kw::Json::object(), &loaded);
    load_times.push_back(milliseconds(Clock::now() - start));
    // Timings count only if the load gives back exactly what was saved; any difference ends the
    // benchmark with status 1.
    if (loaded != data) {
      std::fprintf(stderr, "store_load gave back a different value\n");
      return 1;
    }

    // The in-memory halves alone, comparable with JSON.stringify and JSON.parse.
    start = Clock::now();
    // Written in the Pretty layout, like the file for the Node baseline, so `bytes` reports the
    // size both sides handle.
    const std::string text = kw::write_json(data, kw::JsonLayout::Pretty);
    serialise_times.push_back(milliseconds(Clock::now() - start));
    start = Clock::now();
    const auto parsed = kw::parse_json(text);
    parse_times.push_back(milliseconds(Clock::now() - start));
    bytes = text.size();
    // A failed parse ends the run with status 1 and prints nothing.
    if (!parsed)
      return 1;
  }
  // The same list for the Node baseline.
  (void)kw::replace_file_atomically(folder + "/input.json",
                                    kw::write_json(data, kw::JsonLayout::Pretty));

  // One JSON object on one line, so the comparing script can read the figures directly.
  std::printf(
      "{\"bytes\": %zu, \"save_ms\": %.1f, \"load_ms\": %.1f, \"serialise_ms\": %.1f, "
      "\"parse_ms\": %.1f, "
      "\"save_stall_ms\": %.2f}\n",
      bytes, median(save_times), median(load_times), median(serialise_times), median(parse_times),
      longest_stall);
  return 0;
}
