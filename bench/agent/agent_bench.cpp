// Agent benchmarks, each against its floor in the same run:
//  stream   — stream_completion of a ~20 MB reply made of small content
//             deltas from the scripted service, against `curl -sN` fetching
//             the same stream from the same service (just receiving the bytes);
//  filter   — the display filter fed a reply one byte at a time: time per
//             byte at 100 KB and at 1 MB (flat means linear cost);
//  line     — the completion stream's line reader fed one unbroken line in
//             16 KB pieces: time per byte from 512 KB up to the 8 MB limit
//             (flat means linear cost);
//  stop     — stop_generation → agent:done while the service has gone silent
//             in the middle of the body, against the goal of 1.5 s (given up
//             after 10 s).
// Usage: agent_bench [stream|filter|line|stop]...   (all when none)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "agent/completion_stream.h"
#include "agent/tool_protocol.h"
#include "agent/turn.h"
#include "core/core_commands.h"
#include "net/http_client.h"
#include "service_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class CountingSink : public kw::EventSink {
 public:
  void emit(std::string_view, std::string) override { ++count; }
  std::atomic<long> count = 0;
};

// About 20 MB of `data:` lines, each a content delta of a few words, sent in
// pieces of about 64 KB.
nlohmann::json big_stream(std::size_t& bytes) {
  const char* words[] = {"the ",   "reply ",   "streams ",     "in ",
                         "small ", "pieces, ", "caf\xC3\xA9 ", "\xE6\x9D\xB1 "};
  nlohmann::json pieces = nlohmann::json::array();
  std::string piece;
  bytes = 0;
  for (std::size_t line = 0; bytes < 20'000'000; ++line) {
    std::string delta = std::string(words[line % 8]) + words[(line / 8) % 8];
    piece += "data: " + nlohmann::json{{"type", "content"}, {"delta", delta}}.dump() + "\n\n";
    if (piece.size() >= 65536) {
      bytes += piece.size();
      pieces.push_back({{"raw", std::move(piece)}});
      piece.clear();
    }
  }
  pieces.push_back({{"raw", piece + "data: [DONE]\n\n"}});
  return {{"path", "/api/vireon"}, {"method", "POST"}, {"stream", pieces}, {"repeat", true}};
}

void bench_stream(int runs) {
  kw::test::ServiceProcess service;
  std::size_t bytes = 0;
  service.script(big_stream(bytes));

  auto state = kw::load_app_state("/nonexistent-kestrova-bench", kw::make_http_client());
  (*state->settings.lock())->base_url = service.base_url();
  const std::string curl =
      "curl -sN -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' " +
      service.base_url() + "/api/vireon";

  std::vector<double> core_times, curl_times;
  std::size_t reply_size = 0;
  long events = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      std::exit(1);
    }
    curl_times.push_back(seconds_since(start));

    CountingSink sink;
    start = Clock::now();
    const auto reply = kw::stream_completion(
        *state, sink, {"bench", {{"user", "go"}}, "chat", "m", {}}, [] { return false; });
    core_times.push_back(seconds_since(start));
    if (!reply) {
      std::fprintf(stderr, "stream_completion failed: %s\n", reply.error().c_str());
      std::exit(1);
    }
    reply_size = reply->size();
    events = sink.count;
  }
  const double core = median(core_times), floor = median(curl_times);
  std::printf(
      "stream: %.1f MB body, %.1f MB reply, %ld events; stream_completion %.3f s, curl -sN %.3f s, "
      "ratio %.2fx (goal <= 1.5x)\n",
      bytes / 1e6, reply_size / 1e6, events, core, floor, core / floor);
}

double filter_ns_per_byte(std::size_t size) {
  std::string reply;
  const std::string block =
      "\n```kestrova-tool\n{\"tool\": \"read_file\", \"args\": {\"path\": \"a\"}}\n```\n";
  while (reply.size() < size)
    reply += (reply.size() % 5000 < 100 ? block : "some visible text, caf\xC3\xA9. ");
  reply.resize(size);
  std::vector<double> times;
  std::size_t shown = 0;
  for (int run = 0; run < 5; ++run) {
    kw::ToolBlockFilter filter;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < reply.size(); ++i)
      shown += filter.feed(std::string_view(reply).substr(i, 1)).size();
    shown += filter.finish().size();
    times.push_back(seconds_since(start) * 1e9 / static_cast<double>(size));
  }
  if (shown == 0)
    std::puts("");  // keeps the work observable
  return median(times);
}

void bench_filter() {
  const double small = filter_ns_per_byte(100'000);
  std::printf("filter: one byte at a time, %.1f ns/byte at 100 KB", small);
  for (std::size_t size : {250'000u, 500'000u, 1'000'000u}) {
    std::printf(", %.1f at %zu KB", filter_ns_per_byte(size), size / 1000);
  }
  std::printf(" (1 MB / 100 KB ratio %.2fx; flat is linear)\n",
              filter_ns_per_byte(1'000'000) / small);
}

// CompletionLines fed one `data:` line of `size` bytes in pieces of 16 KB
// (about what the HTTP client hands over), its line feed last: time per byte.
double line_ns_per_byte(std::size_t size) {
  const std::string prefix = "data: {\"type\":\"content\",\"delta\":\"";
  const std::string line = prefix + std::string(size - prefix.size() - 3, 'a') + "\"}\n";
  constexpr std::size_t PIECE = 16384;
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    CountingSink sink;
    kw::CompletionLines lines(sink, "c");
    const auto start = Clock::now();
    for (std::size_t at = 0; at < line.size(); at += PIECE) {
      if (!lines.feed(std::string_view(line).substr(at, PIECE))) {
        std::fprintf(stderr, "a %zu-byte line was refused\n", size);
        std::exit(1);
      }
    }
    if (lines.finish().size() != size - prefix.size() - 3) {
      std::fprintf(stderr, "the %zu-byte line was not handled whole\n", size);
      std::exit(1);
    }
    times.push_back(seconds_since(start) * 1e9 / static_cast<double>(size));
  }
  return median(times);
}

void bench_line() {
  const double small = line_ns_per_byte(512 * 1024);
  std::printf("line: one unbroken line in 16 KB pieces, %.2f ns/byte at 512 KB", small);
  for (std::size_t size : {2u << 20, 4u << 20}) {
    std::printf(", %.2f at %zu MB", line_ns_per_byte(size), size >> 20);
  }
  const double largest = line_ns_per_byte(kw::MAX_LINE_BYTES);
  std::printf(", %.2f at 8 MB (8 MB / 512 KB ratio %.2fx; flat is linear)\n", largest,
              largest / small);
}

// Remembers when each event name was first seen.
class TimingSink : public kw::EventSink {
 public:
  void emit(std::string_view name, std::string) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_first.try_emplace(std::string(name), Clock::now());
    m_changed.notify_all();
  }

  // When `name` was first emitted, waiting up to `limit` for it.
  std::optional<Clock::time_point> wait_for(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, limit, [&] { return m_first.count(name) != 0; }))
      return std::nullopt;
    return m_first.at(name);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, Clock::time_point> m_first;
};

void bench_stop(int runs) {
  constexpr auto GIVE_UP = std::chrono::seconds(10);
  kw::test::ServiceProcess service;
  std::vector<double> latencies;
  for (int run = 0; run < runs; ++run) {
    service.script(
        {{"path", "/api/vireon"},
         {"stream", nlohmann::json::array(
                        {{{"data",
                           {{"type", "content"},
                            {"delta", "The first half of a reply that never ends, and"}}}}})},
         {"end", "hang"}});
    auto state = kw::load_app_state("/nonexistent-kestrova-bench", kw::make_http_client());
    (*state->settings.lock())->base_url = service.base_url();
    TimingSink sink;
    double latency = -1;
    {
      kw::TaskRunner runner;
      kw::CommandTable table;
      kw::register_core_commands(table);
      kw::register_agent_commands(table);
      kw::Dispatcher dispatcher(std::move(table), *state, sink, runner);
      const std::string id = "stop-" + std::to_string(run);
      dispatcher.dispatch("send_message",
                          {{"conversationId", id},
                           {"page", "chat"},
                           {"messages", kw::Json::array({{{"role", "user"}, {"content", "go"}}})},
                           {"model", "kavri-5"}},
                          [](kw::Result<kw::Json>) {});
      if (!sink.wait_for("agent:content", std::chrono::seconds(20))) {
        std::fprintf(stderr, "the stream never started\n");
        std::exit(1);
      }
      // Let the body go quiet before stopping.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto pressed = Clock::now();
      dispatcher.dispatch("stop_generation", {{"conversationId", id}}, [](kw::Result<kw::Json>) {});
      if (const auto done = sink.wait_for("agent:done", GIVE_UP)) {
        latency = std::chrono::duration<double>(*done - pressed).count();
      }
      // Leaving the scope shuts the runner down, which ends a turn still hanging.
    }
    latencies.push_back(latency < 0 ? 1e9 : latency);
    service.reset();
  }
  const double typical = median(latencies);
  if (typical >= 1e9) {
    std::printf(
        "stop: stop_generation -> agent:done with a silent body: none within %lld s (goal < 1.5 "
        "s)\n",
        static_cast<long long>(GIVE_UP.count()));
  } else {
    std::printf(
        "stop: stop_generation -> agent:done with a silent body: %.3f s median, %.3f s worst "
        "(%.2fx the 1.5 s goal)\n",
        typical, *std::max_element(latencies.begin(), latencies.end()), typical / 1.5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> chosen(argv + 1, argv + argc);
  const auto wanted = [&](const char* name) {
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
  };
  const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 5;
  if (wanted("stream"))
    bench_stream(runs);
  if (wanted("filter"))
    bench_filter();
  if (wanted("line"))
    bench_line();
  if (wanted("stop"))
    bench_stop(std::min(runs, 3));
  return 0;
}
