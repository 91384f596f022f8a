#pragma once

// Starts kestrova-server for one test on a free loopback port with a
// temporary data folder, and the helpers the tests share: raw requests
// through the application's HTTP client, and a signed-in user.
//
// The database is SQLite in the data folder, unless KW_TEST_DATABASE names
// a PostgreSQL URL (the PostgreSQL run of the suite sets it to
// "postgresql://", which libpq completes from the PG* variables).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace kw::test {

struct ServerOptions {
  // Extra flags, such as {"--upstream", url}.
  std::vector<std::string> flags = {};
  // Share another server's data folder (two instances on one database).
  std::optional<std::string> data_dir = std::nullopt;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  const std::string& base_url() const { return m_base_url; }
  const std::string& data_dir() const { return m_data_dir; }
  // What the server wrote to standard error so far (its log).
  std::string log() const;
  // Runs the binary with `arguments` against this server's storage; its exit
  // status and standard output.
  std::pair<int, std::string> run_command(const std::vector<std::string>& arguments) const;

 private:
  std::vector<std::string> storage_flags() const;

  std::unique_ptr<TempDir> m_own_data;
  std::string m_data_dir;
  std::string m_log_path;
  pid_t m_pid = -1;
  std::string m_base_url;
};

// The database the suite runs on: empty for SQLite.
std::string test_database();

struct RawResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;
  Json json() const;  // the body parsed, or null
};

// One request through the application's HTTP client (no User-Agent games,
// no redirects followed across origins). The cookie is the whole header.
RawResponse send(const std::string& base_url, HttpMethod method, const std::string& path,
                 const std::optional<std::string>& body = std::nullopt,
                 const std::optional<std::string>& cookie = std::nullopt);

struct TestUser {
  std::string email;  // unique for each registration
  std::string password;
  std::string cookie;  // "auth_token=..."
};

// Registers a new account named `name` with a fresh e-mail address.
TestUser register_user(const std::string& base_url, const std::string& name,
                       const std::string& password = "correct horse battery");

// Sends `request` as it is over a new connection and reads until the server
// closes it or `limit` passes; the bytes received.
std::string raw_exchange(const std::string& base_url, const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// The auth_token value of the response's Set-Cookie headers, if any.
std::optional<std::string> token_cookie(const RawResponse& response);

}  // namespace kw::test
