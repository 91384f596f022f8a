// kestrova-server: the self-hostable service Kestrova Work signs in to.
//
//   kestrova-server [serve] [flags]       runs the service
//   kestrova-server memory add|remove|list --email EMAIL ...   edits a user's memories

#include <signal.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "core/text.h"
#include "server/api.h"
#include "server/completions.h"
#include "server/config.h"
#include "server/credentials.h"
#include "server/http_server.h"
#include "server/log.h"
#include "server/storage.h"

namespace kw::server {
namespace {

// Uses the configured database when one is set; otherwise it creates the data folder, limits it to
// its owner and opens a SQLite file inside it.
Result<std::unique_ptr<Storage>> open_storage(const Config& config) {
  std::string target = config.database;
  if (target.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.data_dir, ec);
    if (ec)
      return fail("cannot create the data folder " + config.data_dir + ": " + ec.message());
    std::filesystem::permissions(config.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    target = config.data_dir + "/kestrova.sqlite3";
  }
  return Storage::open(target, config.storage_threads);
}

// The database kind for logs, without the URL (it may hold a password).
std::string database_kind(const Config& config) {
  // Must name the same file that open_storage opens when no database is set.
  return config.database.empty() ? "sqlite:" + config.data_dir + "/kestrova.sqlite3" : "postgresql";
}

// Opens storage, builds the API and the upstream completions, starts listening, then runs the I/O
// context until SIGINT or SIGTERM. Exit code 1 means storage or listening failed; 2 means a bad
// upstream setting.
int serve(const Config& config) {
  auto storage = open_storage(config);
  if (!storage) {
    log_event(LogLevel::Error, "storage_unavailable", {{"error", storage.error()}});
    return 1;
  }
  net::thread_pool storage_threads(static_cast<std::size_t>(config.storage_threads));
  Api api(config, **storage);
  auto completions = Completions::create(config, api, storage_threads);
  if (!completions) {
    log_event(LogLevel::Error, "bad_upstream", {{"error", completions.error()}});
    return 2;
  }
  net::io_context context(config.io_threads);
  HttpServer server(config, **storage, api, **completions, storage_threads);
  auto port = server.start(context);
  if (!port) {
    log_event(LogLevel::Error, "listen_failed", {{"error", port.error()}});
    return 1;
  }
  std::string host = config.listen_host.find(':') != std::string::npos
                         ? "[" + config.listen_host + "]"
                         : config.listen_host;
  // The first line on standard output is the address, for scripts and tests.
  std::cout << "http://" << host << ":" << *port << std::endl;
  // The upstream key is logged only as set or none, and the database only by kind.
  log_event(LogLevel::Info, "listening",
            {{"address", "http://" + host + ":" + std::to_string(*port)},
             {"database", database_kind(config)},
             {"upstream", config.upstream},
             {"upstream_key", config.upstream_key ? "set" : "none"}});

  net::signal_set signals(context, SIGINT, SIGTERM);
  // Stopping the context makes every run() call return, which lets the threads below be joined.
  signals.async_wait([&](const error_code&, int) {
    log_event(LogLevel::Info, "stopping");
    context.stop();
  });
  std::vector<std::thread> threads;
  // The main thread also runs the context, so io_threads of 4 starts three extra threads.
  for (int i = 1; i < config.io_threads; ++i)
    threads.emplace_back([&] { context.run(); });
  context.run();
  for (std::thread& thread : threads)
    thread.join();
  // Waits for work already queued on the storage pool before the storage objects go out of scope.
  storage_threads.join();
  return 0;
}

// memory add --email E TEXT | memory remove --email E ID | memory list --email E
int memory_command(std::vector<std::string> arguments) {
  if (arguments.empty()) {
    std::cerr << usage_text();
    return 2;
  }
  const std::string action = arguments.front();
  arguments.erase(arguments.begin());
  std::string email;
  std::optional<std::string> value;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--email" && i + 1 < arguments.size()) {
      email = arguments[++i];
    } else if (arguments[i].starts_with("--") && i + 1 < arguments.size()) {
      rest.push_back(arguments[i]);
      rest.push_back(arguments[++i]);
    } else if (!value) {
      value = arguments[i];
    } else {
      std::cerr << "unexpected argument " << arguments[i] << "\n" << usage_text();
      return 2;
    }
  }
  // add and remove need exactly one value; list must have none.
  const bool needs_value = action == "add" || action == "remove";
  if (email.empty() || (action != "add" && action != "remove" && action != "list") ||
      needs_value != value.has_value()) {
    std::cerr << usage_text();
    return 2;
  }
  auto config = load_config(rest);
  if (!config) {
    std::cerr << config.error() << "\n";
    return 2;
  }
  // A single command needs only one connection.
  config->storage_threads = 1;
  auto storage = open_storage(*config);
  if (!storage) {
    std::cerr << storage.error() << "\n";
    return 1;
  }
  auto account = (*storage)->account_by_email(to_unicode_lowercase(email));
  if (!account) {
    std::cerr << account.error() << "\n";
    return 1;
  }
  // The outer result carries storage errors; an empty inner value means no such account.
  if (!*account) {
    std::cerr << "no account with the email " << email << "\n";
    return 1;
  }
  const std::int64_t user = (*account)->user.id;
  if (action == "add") {
    auto id = (*storage)->add_memory(user, *value, now_ms());
    if (!id) {
      std::cerr << id.error() << "\n";
      return 1;
    }
    std::cout << *id << "\n";
    return 0;
  }
  if (action == "remove") {
    std::int64_t id = 0;
    // The whole value must parse as an integer: "12a" fails because end stops short of the text's
    // end.
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), id);
    if (error != std::errc() || end != value->data() + value->size()) {
      std::cerr << "the memory id must be a number\n";
      return 2;
    }
    auto removed = (*storage)->remove_memory(user, id);
    if (!removed) {
      std::cerr << removed.error() << "\n";
      return 1;
    }
    if (!*removed) {
      std::cerr << "that account has no memory " << id << "\n";
      return 1;
    }
    return 0;
  }
  // Lists at most 1000 memories, newest first, one per line as the id, a tab and the content.
  auto memories = (*storage)->memories(user, 1000);
  if (!memories) {
    std::cerr << memories.error() << "\n";
    return 1;
  }
  for (const MemoryRecord& memory : *memories)
    std::cout << memory.id << "\t" << memory.content << "\n";
  return 0;
}

}  // namespace
}  // namespace kw::server

int main(int argc, char** argv) {
  using namespace kw::server;
  // With SIGPIPE ignored, writing to a socket the peer has closed returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (!init_credentials()) {
    std::cerr << "kestrova-server: libsodium cannot run on this machine\n";
    return 1;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && (arguments.front() == "--help" || arguments.front() == "-h")) {
    std::cout << usage_text();
    return 0;
  }
  // Only the first argument selects the mode. "memory" runs the memory command; "serve" or
  // anything else runs the service, with the remaining arguments read as flags.
  if (!arguments.empty() && arguments.front() == "memory") {
    arguments.erase(arguments.begin());
    return memory_command(std::move(arguments));
  }
  if (!arguments.empty() && arguments.front() == "serve")
    arguments.erase(arguments.begin());
  auto config = load_config(arguments);
  if (!config) {
    std::cerr << config.error() << "\n";
    return 2;
  }
  return serve(*config);
}
