#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kw::test {
namespace {

// Reads one byte at a time, so nothing past the newline is consumed. A timed-out or failed poll
// loops back and recomputes the time left. The function throws when the deadline passes, or when
// the read ends because the child closed stdout before a full line.
std::string read_first_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw std::runtime_error("kestrova-server did not start in time");
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0)
      throw std::runtime_error("kestrova-server ended before listening");
    if (c == '\n')
      return line;
    line += c;
  }
}

const std::shared_ptr<HttpClient>& test_client() {
  // Created once on first use (the function-local static initialisation is thread-safe) and shared
  // by every send in the process.
  static const std::shared_ptr<HttpClient> client = make_http_client();
  return client;
}

std::pair<int, std::string> spawn_and_wait(std::vector<std::string> arguments,
                                           const std::string& log_path, bool wait) {
  // argv points into the by-value arguments copy, which outlives the spawn call.
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  int out[2];
  // The pipe is close-on-exec. Only the dup2 onto stdout survives into the child, which stops the
  // child from holding other copies of the pipe open.
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // stderr is appended to the log, so several runs against one data directory add to the same
  // file; the file is created with mode 0600.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  // argv[0] is used as a path with no PATH search, and the child inherits this environment.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start kestrova-server");
  }
  if (!wait)
    return {pid, std::to_string(out[0])};
  std::string output;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Output is read to end-of-file before waitpid. A child ended by a signal reports -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

std::string test_database() {
  const char* database = std::getenv("KW_TEST_DATABASE");
  // Empty when KW_TEST_DATABASE is unset, in which case storage_flags adds no --database flag.
  return database ? database : "";
}

ServerProcess::ServerProcess(ServerOptions options) {
  if (options.data_dir) {
    m_data_dir = *options.data_dir;
  } else {
    // Without a given directory each process gets its own TempDir, held for the object's lifetime.
    m_own_data = std::make_unique<TempDir>();
    m_data_dir = m_own_data->path();
  }
  // The pid and the object's address go into the name, so two servers sharing a directory write
  // separate logs.
  m_log_path = m_data_dir + "/server-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log";
  // Port 0 lets the system pick a free port. The server's first stdout line then gives the URL.
  std::vector<std::string> arguments = {KW_SERVER_PATH, "--listen", "127.0.0.1:0"};
  for (const std::string& flag : storage_flags())
    arguments.push_back(flag);
  for (const std::string& flag : options.flags)
    arguments.push_back(flag);
  auto [pid, fd_text] = spawn_and_wait(arguments, m_log_path, false);
  m_pid = pid;
  const int fd = std::stoi(fd_text);
  try {
    // Allows up to 60 s. On failure the child is killed and reaped, and its log goes into the
    // error.
    m_base_url = read_first_line(fd, std::chrono::seconds(60));
  } catch (...) {
    ::close(fd);
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    throw std::runtime_error("kestrova-server did not start; its log:\n" + log());
  }
  ::close(fd);
}

ServerProcess::~ServerProcess() {
  // Skipped when no child was started.
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
}

std::vector<std::string> ServerProcess::storage_flags() const {
  std::vector<std::string> flags = {"--data", m_data_dir};
  if (!test_database().empty()) {
    flags.push_back("--database");
    flags.push_back(test_database());
  }
  return flags;
}

std::string ServerProcess::log() const {
  std::ifstream in(m_log_path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::pair<int, std::string> ServerProcess::run_command(
    const std::vector<std::string>& arguments) const {
  std::vector<std::string> full = {KW_SERVER_PATH};
  full.insert(full.end(), arguments.begin(), arguments.end());
  // Storage flags come after the command's own arguments, so the command sees the same data and
  // database as the server.
  for (const std::string& flag : storage_flags())
    full.push_back(flag);
  return spawn_and_wait(full, m_log_path, true);
}

Json RawResponse::json() const {
  // Yields a null Json when the body is not JSON, so field checks fail instead of throwing.
  return parse_json(body).value_or(Json());
}

RawResponse send(const std::string& base_url, HttpMethod method, const std::string& path,
                 const std::optional<std::string>& body, const std::optional<std::string>& cookie) {
  HttpRequest request;
  request.method = method;
  request.url = base_url + path;
  request.json_body = body;
  request.cookie = cookie;
  auto response = test_client()->send(request);
  // Throws only on transport failure or a broken-off body; HTTP error statuses come back normally.
  if (!response)
    throw std::runtime_error("request to " + path + " failed: " + response.error());
  if (!response->body)
    throw std::runtime_error("reply to " + path + " broke off: " + response->body.error());
  return RawResponse{response->status, *response->body, response->headers};
}

std::optional<std::string> token_cookie(const RawResponse& response) {
  for (const std::string_view value : header_values(response.headers, "set-cookie")) {
    if (value.starts_with("auth_token=")) {
      // 11 is the length of "auth_token=". The value runs up to the first ';', and an empty value,
      // as when a cookie is cleared, is passed over.
      const std::string_view rest = value.substr(11);
      const std::string token(rest.substr(0, rest.find(';')));
      if (!token.empty())
        return token;
    }
  }
  return std::nullopt;
}

TestUser register_user(const std::string& base_url, const std::string& name,
                       const std::string& password) {
  // Unique addresses, so suites may share one database.
  static std::atomic<int> counter{0};
  // The pid, the counter and the clock make each address unique, even across parallel processes
  // that share one KW_TEST_DATABASE.
  const std::string email =
      name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "@example.test";
  const Json body{{"name", name}, {"email", email}, {"password", password}};
  const RawResponse response =
      send(base_url, HttpMethod::Post, "/api/auth/register", write_json(body));
  const auto token = token_cookie(response);
  if (response.status != 200 || !token)
    throw std::runtime_error("registration failed: " + response.body);
  // The cookie is returned ready for send, as "auth_token=<token>".
  return TestUser{email, password, "auth_token=" + *token};
}

}  // namespace kw::test

namespace kw::test {

std::string raw_exchange(const std::string& base_url, const std::string& request,
                         std::chrono::milliseconds limit) {
  const std::size_t colon = base_url.rfind(':');
  const int port = std::stoi(base_url.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + base_url);
  }
  std::size_t sent = 0;
  // Sending stops early on any error, and whatever the server answers is still read.
  while (sent < request.size()) {
    const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0)
      break;
    sent += static_cast<std::size_t>(wrote);
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads until the peer closes, an error occurs, or the limit passes, and returns what arrived,
  // which may be empty.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return received;
}

}  // namespace kw::test
