#pragma once

// Starts kestrova-test-service as a separate process for one test and talks
// to its control interface. The process ends with the object (and also when
// the test process dies: it watches its standard input).
//
//   kw::test::ServiceProcess service;
//   service.script({{"path", "/api/chat/history"}, {"status", 503}, {"body", "<html>"}});
//   ... point the settings' base_url at service.base_url() and run commands ...
//   EXPECT_EQ(service.requests().at(0)["method"], "GET");

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw::test {

struct ServiceOptions {
  // A loopback address, such as "127.0.0.2" for a second host.
  std::string host = "127.0.0.1";
  // Both set: the service speaks HTTPS with this certificate and key.
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
};

class ServiceProcess {
 public:
  using Json = nlohmann::json;

  // Starts the service and waits for it to listen; a failure to start fails
  // the test fatally (it throws std::runtime_error).
  explicit ServiceProcess(ServiceOptions options = {});
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();

  // "http://127.0.0.1:{port}" (or https), without a trailing slash.
  const std::string& base_url() const { return m_base_url; }

  // Queues scripted responses: one object, or a list of them.
  void script(const Json& responses);
  // Every request received so far except control requests, in order of
  // arrival: objects with method, target, path, query, headers (a list of
  // [lower-case name, value]), body and remote_port (the client's port,
  // which shows whether two requests came over one connection).
  std::vector<Json> requests() const;
  // Forgets scripts, recorded requests and all in-memory data.
  void reset();
  // Accounts (with passwords, conversations and memories) and the session count.
  Json state() const;
  void add_memories(const std::string& email, const std::vector<std::string>& contents);

  // The values of header `name` (lower case) in a recorded request.
  static std::vector<std::string> header_values(const Json& request, const std::string& name);

 private:
  void stop();
  Json control(const std::string& method, const std::string& path, const Json& body) const;

  ServiceOptions m_options;
  pid_t m_pid = -1;
  int m_stdin = -1;  // closing it tells the service to stop
  std::string m_base_url;
};

// A self-signed certificate for "127.0.0.1" made with the openssl program in
// `folder`: {certificate path, key path}. Throws std::runtime_error.
std::pair<std::string, std::string> make_self_signed_certificate(const std::string& folder);

}  // namespace kw::test
