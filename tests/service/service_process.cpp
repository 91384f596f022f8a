/*
 * Runs the test service as a child process and talks to its HTTP control endpoints. The
 * constructor spawns it with pipes on its standard input and output, reads the base URL from the
 * first output line, and keeps only the write end of the input pipe. stop closes that end, sends
 * SIGTERM and reaps the child; it runs from the destructor and when startup fails. Each control
 * call opens a fresh client against the base URL and parses the JSON answer.
 */
#include "service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

extern char** environ;

namespace kw::test {
namespace {

// Reads the first line the service prints: its base URL.
std::string read_first_line(int fd, std::chrono::seconds limit) {
  std::string line;
  // One deadline covers the whole line, so the poll timeout shrinks as bytes arrive; a poll
  // timeout or error just loops back to the deadline check.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw std::runtime_error("the test service did not start in time");
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char c = 0;
    // Reading one byte at a time takes nothing past the newline; end of file or a read error means
    // the child exited before printing its URL.
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0)
      throw std::runtime_error("the test service ended before listening");
    if (c == '\n')
      return line;
    line += c;
  }
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceOptions options) : m_options(std::move(options)) {
  // --watch-stdin ties the service's life to the input pipe held here as m_stdin.
  std::vector<std::string> arguments = {KW_TEST_SERVICE_PATH, "--host", m_options.host,
                                        "--watch-stdin"};
  // TLS flags are passed only when both certificate and key are set; one alone starts plain HTTP.
  if (m_options.tls_cert && m_options.tls_key) {
    arguments.insert(arguments.end(),
                     {"--tls-cert", *m_options.tls_cert, "--tls-key", *m_options.tls_key});
  }
  // argv points into the strings of arguments, which must stay alive until posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out[2];
  int in[2];
  // O_CLOEXEC keeps the pipe ends out of the child except for the two dup2 copies, which do not
  // inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends were closed in the parent so that end of file on out[0] shows the child's
  // exit.
  m_stdin = in[1];
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("cannot start ") + KW_TEST_SERVICE_PATH);
  }
  try {
    // On a timeout or early exit, stop kills and reaps the child before the error is rethrown,
    // since a throwing constructor runs no destructor.
    m_base_url = read_first_line(out[0], std::chrono::seconds(20));
  } catch (...) {
    ::close(out[0]);
    stop();
    throw;
  }
  ::close(out[0]);
}

ServiceProcess::~ServiceProcess() {
  stop();
}

// Resetting m_stdin and m_pid makes a later call, such as the destructor, do nothing.
void ServiceProcess::stop() {
  if (m_stdin >= 0)
    ::close(m_stdin);
  m_stdin = -1;
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
}

ServiceProcess::Json ServiceProcess::control(const std::string& method, const std::string& path,
                                             const Json& body) const {
  httplib::Client client(m_base_url);
  // Certificate checks are off so the self-signed certificate of the HTTPS mode is accepted.
  client.enable_server_certificate_verification(false);
  client.set_read_timeout(std::chrono::seconds(20));
  // Any method other than GET and DELETE is sent as a POST with the body as JSON; any answer but
  // 200 throws with the response body in the message.
  httplib::Result result = method == "GET" ? client.Get(path.c_str())
                           : method == "DELETE"
                               ? client.Delete(path.c_str())
                               : client.Post(path.c_str(), body.dump(), "application/json");
  if (!result)
    throw std::runtime_error("control request " + path + " failed");
  if (result->status != 200) {
    throw std::runtime_error("control request " + path + " answered " + result->body);
  }
  return Json::parse(result->body);
}

void ServiceProcess::script(const Json& responses) {
  control("POST", "/__control/script", responses);
}

std::vector<ServiceProcess::Json> ServiceProcess::requests() const {
  return control("GET", "/__control/requests", nullptr)["requests"].get<std::vector<Json>>();
}

void ServiceProcess::reset() {
  control("POST", "/__control/reset", Json::object());
}

ServiceProcess::Json ServiceProcess::state() const {
  return control("GET", "/__control/state", nullptr);
}

void ServiceProcess::add_memories(const std::string& email,
                                  const std::vector<std::string>& contents) {
  control("POST", "/__control/memories", Json{{"email", email}, {"memories", contents}});
}

std::vector<std::string> ServiceProcess::header_values(const Json& request,
                                                       const std::string& name) {
  std::vector<std::string> values;
  // Names are compared exactly, so callers pass the lower-case name the service records.
  for (const Json& header : request.at("headers")) {
    if (header.at(0) == name)
      values.push_back(header.at(1).get<std::string>());
  }
  return values;
}

std::pair<std::string, std::string> make_self_signed_certificate(const std::string& folder) {
  const std::string certificate = folder + "/cert.pem";
  const std::string key = folder + "/key.pem";
  // The key and certificate paths are single-quoted for the shell; output is discarded and only
  // the exit status is checked.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
      " -keyout '" +
      key + "' -out '" + certificate + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl could not make a certificate");
  return {certificate, key};
}

}  // namespace kw::test
