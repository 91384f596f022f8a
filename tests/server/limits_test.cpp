// What protects the server from clients: body size, slow request heads,
// and the health check an operator's load balancer asks.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server_process.h"

namespace kw {
namespace {

using test::RawResponse;
using test::send;
using test::ServerProcess;

TEST(Limits, OversizedBodiesAreRefusedWith413) {
  ServerProcess server({.flags = {"--max-body-bytes", "2000"}});
  const test::TestUser ann = test::register_user(server.base_url(), "ann");
  const std::string big =
      write_json({{"conversations", Json::array()}, {"padding", std::string(5000, 'x')}});
  const RawResponse refused =
      send(server.base_url(), HttpMethod::Post, "/api/chat/sync", big, ann.cookie);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.json(), (Json{{"error", "The request body is too large."}}));
  // A body without a declared length is counted as it arrives.
  const std::string chunked = test::raw_exchange(
      server.base_url(),
      "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1000\r\n" +
          std::string(0x1000, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, 12), "HTTP/1.1 413") << chunked.substr(0, 200);
  // The server goes on serving.
  EXPECT_EQ(send(server.base_url(), HttpMethod::Get, "/healthz").json(),
            (Json{{"ok", true}, {"schema", 1}}));
}

TEST(Limits, ARequestHeadTrickledInIsCutOff) {
  ServerProcess server({.flags = {"--header-timeout", "1"}});
  const std::size_t colon = server.base_url().rfind(':');
  const int port = std::stoi(server.base_url().substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  ASSERT_GT(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), 0);
  // One header line every 200 ms keeps the connection busy but never ends
  // the head; the server must close it all the same.
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    const std::string line = "X-Slow-" + std::to_string(i) + ": 1\r\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) {
      closed = true;
      break;
    }
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 200) > 0) {
      char buffer[256];
      closed = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "the connection stayed open for 10 seconds of trickled headers";
  EXPECT_EQ(send(server.base_url(), HttpMethod::Get, "/healthz").status, 200);
}

TEST(Limits, MalformedRequestsAndBadConfigurationAreRefused) {
  ServerProcess server;
  const std::string garbage = test::raw_exchange(server.base_url(), "HELLO\r\n\r\n");
  EXPECT_EQ(garbage.substr(0, 12), "HTTP/1.1 400") << garbage;
  EXPECT_NE(garbage.find(R"({"error":"The request could not be read."})"), std::string::npos);

  // Secrets are not taken from the command line.
  const auto [status, output] = server.run_command({"--upstream-key", "sk-123"});
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace kw
