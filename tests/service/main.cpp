// kestrova-test-service: a scripted stand-in for the hosted service, for
// integration and end-to-end tests and demos. Listens on loopback only. See
// README.md beside this file.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "hosted_api.h"
#include "scripted_response.h"

namespace kw::service {
namespace {

// Requests under this prefix drive the service itself; they are neither recorded nor matched
// against scripts.
constexpr const char* CONTROL_PREFIX = "/__control/";

struct Options {
  std::string host = "127.0.0.1";
  // 0 lets the system pick a free port, which `run` prints.
  int port = 0;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  bool watch_stdin = false;
  // Each open stream holds one pool thread, so this caps how many responses can be in progress at
  // once.
  int threads = 64;
};

// A textual check only: any host string starting with "127.", the literal "::1", or "localhost"
// passes.
bool is_loopback(const std::string& host) {
  return host.starts_with("127.") || host == "::1" || host == "localhost";
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // A value flag given as the last argument, with no value after it, falls through to the usage
    // message.
    const bool has_value = i + 1 < argc;
    if (argument == "--host" && has_value) {
      options.host = argv[++i];
    } else if (argument == "--port" && has_value) {
      // `atoi` reads a non-numeric port as 0, which means any free port.
      options.port = std::atoi(argv[++i]);
    } else if (argument == "--tls-cert" && has_value) {
      options.tls_cert = argv[++i];
    } else if (argument == "--tls-key" && has_value) {
      options.tls_key = argv[++i];
    } else if (argument == "--threads" && has_value) {
      // Clamped so that a value of 0, a negative number or a non-numeric value still leaves one
      // worker.
      options.threads = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--watch-stdin") {
      options.watch_stdin = true;
    } else {
      std::cerr << "usage: kestrova-test-service [--host 127.0.0.1] [--port 0] "
                   "[--tls-cert FILE --tls-key FILE] [--watch-stdin] [--threads 64]\n";
      // Any unknown argument stops start-up, and `main` then exits with status 2.
      return std::nullopt;
    }
  }
  if (!is_loopback(options.host)) {
    std::cerr << "kestrova-test-service: listens on loopback addresses only\n";
    return std::nullopt;
  }
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    std::cerr << "kestrova-test-service: --tls-cert and --tls-key go together\n";
    return std::nullopt;
  }
  return options;
}

// Wakes every waiting response when the service is reset.
class Interruption : public Interrupt {
 public:
  // Returns true when the whole delay passed, and false when `interrupt_waiting` bumped the
  // generation first. The generation is captured under the lock, so only a reset made after the
  // wait began cuts it short.
  bool sleep(std::chrono::milliseconds delay) const override {
    std::unique_lock<std::mutex> lock(m_mutex);
    const unsigned long long generation = m_generation;
    return !m_wake.wait_for(lock, delay, [&] { return m_generation != generation; });
  }
  // Counts disconnections reported by the streaming code; `/__control/state` exposes the total as
  // `clients_left`.
  void client_left() const override { ++m_clients_left; }
  int clients_left() const { return m_clients_left; }
  // Bumping the counter rather than setting a flag wakes every sleeper at once while leaving later
  // sleeps unaffected.
  void interrupt_waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_generation;
    m_wake.notify_all();
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_wake;
  unsigned long long m_generation = 0;
  mutable std::atomic<int> m_clients_left{0};
};

class Service {
 public:
  void handle(const httplib::Request& request, httplib::Response& response) {
    // Control requests come first so test set-up and inspection never show up in the request log
    // or use up a script.
    if (request.path.starts_with(CONTROL_PREFIX)) {
      control(request, response);
      return;
    }
    record(request);
    // Scripted responses take precedence over the built-in API and the completion endpoint.
    if (auto scripted = next_scripted(request)) {
      if (!m_interrupt.sleep(scripted->delay)) {
        // A reset during the scripted delay ends the request with 503 and an empty body.
        response.status = 503;
        return;
      }
      serve_scripted(*scripted, response, m_interrupt);
      return;
    }
    if (request.path.starts_with("/api/")) {
      m_api.handle(request, response, m_interrupt);
      return;
    }
    if (request.path.ends_with("/chat/completions") && request.method == "POST") {
      complete_openai(request, response);
      return;
    }
    response.status = 404;
    response.set_content(R"({"error":"Not found."})", "application/json");
  }

 private:
  // Taken from the raw target rather than the decoded path, so percent-escapes stay as sent, and
  // scripts must match them literally.
  static std::string raw_path(const httplib::Request& request) {
    return request.target.substr(0, request.target.find('?'));
  }

  void record(const httplib::Request& request) {
    Json headers = Json::array();
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      // Header names are lowercased so tests can compare names regardless of the case the client
      // sent.
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // httplib adds these itself; they were not sent.
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
          lower == "local_port") {
        continue;
      }
      headers.push_back(Json::array({lower, value}));
    }
    const std::size_t question = request.target.find('?');
    Json entry{{"method", request.method},
               {"target", request.target},
               {"path", raw_path(request)},
               {"query", question == std::string::npos ? "" : request.target.substr(question + 1)},
               {"headers", headers},
               {"body", request.body},
               {"remote_port", request.remote_port}};
    // JSON strings must be UTF-8; a body that is not keeps its bytes in hex.
    try {
      (void)entry.dump();
    } catch (const Json::exception&) {
      std::string hex;
      for (const unsigned char byte : request.body) {
        constexpr char DIGITS[] = "0123456789abcdef";
        // Two lowercase hex digits per byte; for example, byte 200 gives "c8".
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 15];
      }
      entry["body"] = nullptr;
      entry["body_hex"] = hex;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(std::move(entry));
  }

  std::optional<ScriptedResponse> next_scripted(const httplib::Request& request) {
    const std::string path = raw_path(request);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first match in queue order wins, and a script without a method matches any method. A
    // repeating script is never removed, so it shadows later scripts for the same path.
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
      if (it->path != path || (it->method && *it->method != request.method))
        continue;
      // Copied so the caller can wait and stream without holding `m_mutex`.
      ScriptedResponse found = *it;
      if (!found.repeat)
        m_scripts.erase(it);
      return found;
    }
    return std::nullopt;
  }

  // An OpenAI-compatible model server that echoes the last message (or
  // sends the configured number of tokens).
  void complete_openai(const httplib::Request& request, httplib::Response& response) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("messages", Json()).is_array() ||
        body["messages"].empty()) {
      return reply_json(response, 400, {{"error", {{"message", "messages is required"}}}});
    }
    const Json& last = body["messages"].back();
    const std::string content = last.is_object() && last.value("content", Json()).is_string()
                                    ? last["content"].get<std::string>()
                                    : "";
    int tokens = 0;
    std::chrono::milliseconds delay{0};
    {
      // The settings are read under the lock and the stream is built outside it, so a slow stream
      // never blocks control requests.
      std::lock_guard<std::mutex> lock(m_mutex);
      tokens = m_completion_tokens;
      delay = m_completion_delay;
    }
    ScriptedResponse scripted;
    scripted.path = request.path;
    scripted.stream = openai_stream(content, tokens, delay);
    scripted.headers.emplace_back("Content-Type", "text/event-stream");
    serve_scripted(scripted, response, m_interrupt);
  }

  static void reply_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
  }

  void control(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (path == "/__control/script" && method == "POST") {
      const Json body = Json::parse(request.body, nullptr, false);
      // Accepts an object with `responses`, a bare array, or a single response object treated as a
      // list of one.
      const Json list = body.is_object() && body.contains("responses") ? body["responses"]
                        : body.is_array()                              ? body
                                                                       : Json::array({body});
      std::vector<ScriptedResponse> parsed;
      for (const Json& item : list) {
        std::string error;
        auto scripted = parse_scripted_response(item, error);
        // Every item is parsed before any is queued, so one invalid item leaves the queue as it
        // was.
        if (!scripted)
          return reply_json(response, 400, {{"error", error}});
        parsed.push_back(std::move(*scripted));
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& scripted : parsed)
        m_scripts.push_back(std::move(scripted));
      // Reports the whole queue length, including scripts queued earlier.
      return reply_json(response, 200, {{"queued", m_scripts.size()}});
    }
    if (path == "/__control/requests" && method == "GET") {
      std::lock_guard<std::mutex> lock(m_mutex);
      return reply_json(response, 200, {{"requests", m_requests}});
    }
    if (path == "/__control/requests" && method == "DELETE") {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.clear();
      return reply_json(response, 200, {{"ok", true}});
    }
    if (path == "/__control/reset" && method == "POST") {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.clear();
        m_requests.clear();
      }
      m_api.reset();
      // Wakes responses sleeping through a scripted delay, and they answer 503. The completion
      // token and delay settings are left as they are.
      m_interrupt.interrupt_waiting();
      return reply_json(response, 200, {{"ok", true}});
    }
    if (path == "/__control/memories" && method == "POST") {
      const Json body = Json::parse(request.body, nullptr, false);
      std::vector<std::string> contents;
      if (body.is_object() && body.value("memories", Json()).is_array()) {
        for (const Json& item : body["memories"]) {
          if (item.is_string())
            contents.push_back(item.get<std::string>());
        }
      }
      // A missing e-mail reads as "", which matches no account and gives 404.
      const std::string email = body.is_object() ? body.value("email", "") : "";
      if (!m_api.add_memories(email, contents)) {
        return reply_json(response, 404, {{"error", "no account with that email"}});
      }
      return reply_json(response, 200, {{"ok", true}});
    }
    if (path == "/__control/state" && method == "GET") {
      Json state = m_api.snapshot();
      state["clients_left"] = m_interrupt.clients_left();
      return reply_json(response, 200, state);
    }
    if (path == "/__control/completions" && method == "POST") {
      const Json body = Json::parse(request.body, nullptr, false);
      std::lock_guard<std::mutex> lock(m_mutex);
      // Missing fields read as 0, so an empty body puts both settings back to 0.
      m_completion_tokens = body.is_object() ? body.value("tokens", 0) : 0;
      m_completion_delay =
          std::chrono::milliseconds(body.is_object() ? body.value("delay_ms", 0) : 0);
      return reply_json(response, 200, {{"ok", true}});
    }
    reply_json(response, 404, {{"error", "unknown control request"}});
  }

  std::mutex m_mutex;
  std::deque<ScriptedResponse> m_scripts;           // guarded by m_mutex
  std::vector<Json> m_requests;                     // guarded by m_mutex
  int m_completion_tokens = 0;                      // guarded by m_mutex
  std::chrono::milliseconds m_completion_delay{0};  // guarded by m_mutex
  HostedApi m_api;
  Interruption m_interrupt;
};

int run(const Options& options) {
  std::unique_ptr<httplib::Server> server;
  if (options.tls_cert) {
    server =
        std::make_unique<httplib::SSLServer>(options.tls_cert->c_str(), options.tls_key->c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // An `SSLServer` built from certificate or key files it cannot load reports itself invalid here.
  if (!server->is_valid()) {
    std::cerr << "kestrova-test-service: could not set up the server (check the TLS files)\n";
    return 1;
  }
  // Streams that hang hold a thread each until they are released.
  server->new_task_queue = [threads = options.threads] {
    return new httplib::ThreadPool(static_cast<std::size_t>(threads));
  };
  server->set_tcp_nodelay(true);

  Service service;
  const auto handler = [&service](const httplib::Request& request, httplib::Response& response) {
    service.handle(request, response);
  };
  // Every method goes to one handler, which does all routing by path.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);

  int port = options.port;
  if (port == 0) {
    // `bind_to_any_port` returns the chosen port, or a value of 0 or less on failure.
    port = server->bind_to_any_port(options.host);
  } else if (!server->bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "kestrova-test-service: cannot listen on " << options.host << "\n";
    return 1;
  }
  const std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  // `endl` flushes, so a parent process reading standard output gets the URL as soon as the port
  // is bound.
  std::cout << (options.tls_cert ? "https://" : "http://") << host << ":" << port << std::endl;

  // SIGTERM and SIGINT end it at once, as does the end of standard input
  // when asked: a test service has nothing to save, and waiting for open
  // keep-alive connections to time out would only slow the tests down.
  if (options.watch_stdin) {
    std::thread([] {
      char buffer[256];
      // Reads and discards input until end of file or a read error; `_Exit` then ends the process
      // without running destructors.
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      std::_Exit(0);
    }).detach();
  }
  // Blocks until the process ends.
  server->listen_after_bind();
  return 0;
}

}  // namespace
}  // namespace kw::service

int main(int argc, char** argv) {
  // Ignored so that writing to a socket the client has already closed returns an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  const auto options = kw::service::parse_options(argc, argv);
  if (!options)
    return 2;
  return kw::service::run(*options);
}
