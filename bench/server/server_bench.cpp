// Load for kestrova-server benchmarks, over plain loopback sockets so the
// client costs as little as it can.
//
//   server_bench streams URL PATH BODY COUNT [COOKIE]
//       COUNT concurrent POSTs, each read to its end; prints the wall time,
//       the bytes and the number of content items received.
//   server_bench rate URL METHOD PATH BODY COOKIE CLIENTS SECONDS
//       CLIENTS keep-alive connections repeating one request; prints
//       requests per second and the failures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The host never changes; every connection goes to loopback.
struct Target {
  std::string host = "127.0.0.1";
  int port = 0;
};

Target parse_url(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return Target{"127.0.0.1", std::atoi(url.c_str() + colon + 1)};
}

// Returns -1 when the connection is refused. TCP_NODELAY sends each small request at once instead
// of holding it back to coalesce with later writes.
int connect_to(const Target& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(target.port));
  ::inet_pton(AF_INET, target.host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because `send` may take only part of the text; MSG_NOSIGNAL turns a peer that has closed
// into a failed send instead of a SIGPIPE.
bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t wrote = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0)
      return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// POST always gets a Content-Length, even 0 for an empty body. `close` asks the server to end the
// connection after the response, which `streams` relies on to find the end.
std::string request_text(const std::string& method, const std::string& path,
                         const std::string& body, const std::string& cookie, bool close) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty())
    text += "Cookie: " + cookie + "\r\n";
  if (close)
    text += "Connection: close\r\n";
  if (!body.empty() || method == "POST")
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// Searches again from one past each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++found;
  return found;
}

// Starts one thread per request before joining any, so all COUNT streams run at once and the wall
// time covers them together.
int streams(const Target& target, const std::string& path, const std::string& body, int total,
            const std::string& cookie) {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> items{0};
  std::atomic<int> failed{0};
  const std::string request = request_text("POST", path, body, cookie, true);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < total; ++i) {
    // Captures by reference; everything the threads write is atomic and the request text is only
    // read.
    threads.emplace_back([&] {
      const int fd = connect_to(target);
      if (fd < 0 || !send_all(fd, request)) {
        ++failed;
        if (fd >= 0)
          ::close(fd);
        return;
      }
      std::string received;
      char buffer[64 * 1024];
      ssize_t got = 0;
      // Reads until the server closes the connection, which marks the end of the body because the
      // request asked for Connection: close.
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, static_cast<std::size_t>(got));
      ::close(fd);
      bytes += received.size();
      // Either form: the app's items or the upstream's chunks.
      items += count(received, "\"type\":\"content\"") + count(received, "\"delta\":{\"content\"");
      // A stream without the final [DONE] counts as failed, whatever it received before.
      if (received.find("[DONE]") == std::string::npos)
        ++failed;
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("wall_seconds=%.3f bytes=%zu content_items=%zu failed=%d\n", seconds, bytes.load(),
              items.load(), failed.load());
  // Exit status 0 only when every stream succeeded.
  return failed.load() == 0 ? 0 : 1;
}

// Reads one response with a Content-Length body from a kept-alive
// connection; its status, or 0 when the connection broke.
int read_response(int fd, std::string& pending) {
  // `pending` may already hold the start of this response, read along with the previous one.
  char buffer[16 * 1024];
  while (pending.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
      return 0;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t head_end = pending.find("\r\n\r\n") + 4;
  // Skips "HTTP/1.1 ", nine characters, so atoi reads the three-digit status.
  const int status = std::atoi(pending.c_str() + 9);
  std::size_t length = 0;
  // Counts the field only when it lies inside the head; without it the body is taken as empty.
  const std::size_t field = pending.find("Content-Length: ");
  if (field != std::string::npos && field < head_end)
    length = std::strtoul(pending.c_str() + field + 16, nullptr, 10);
  while (pending.size() < head_end + length) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
      return 0;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  // Removes only this response, leaving any bytes of the next one for the following call.
  pending.erase(0, head_end + length);
  return status;
}

int rate(const Target& target, const std::string& method, const std::string& path,
         const std::string& body, const std::string& cookie, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const std::string request = request_text(method, path, body, cookie, false);
  // The deadline is checked only between requests, so a request already sent is still read to its
  // end after it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int fd = connect_to(target);
      std::string pending;
      while (std::chrono::steady_clock::now() < until) {
        // A failed connect or send counts once and ends that client; it never reconnects.
        if (fd < 0 || !send_all(fd, request)) {
          ++failed;
          break;
        }
        const int status = read_response(fd, pending);
        // A non-200 answer counts as failed but keeps the connection; only a broken one (status 0)
        // stops the client.
        if (status == 200) {
          ++done;
        } else {
          ++failed;
          if (status == 0)
            break;
        }
      }
      if (fd >= 0)
        ::close(fd);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The rate divides by the time from the first thread's start to the last join, including
  // requests that finished after the deadline.
  std::printf("requests_per_second=%.0f requests=%ld failed=%ld\n", done.load() / elapsed,
              done.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // `streams` needs at least five arguments, the cookie being optional; `rate` needs exactly
  // eight.
  if (args.size() >= 5 && args[0] == "streams")
    return streams(parse_url(args[1]), args[2], args[3], std::atoi(args[4].c_str()),
                   args.size() > 5 ? args[5] : "");
  if (args.size() == 8 && args[0] == "rate")
    return rate(parse_url(args[1]), args[2], args[3], args[4], args[5], std::atoi(args[6].c_str()),
                std::atof(args[7].c_str()));
  std::fprintf(stderr,
               "usage: server_bench streams URL PATH BODY COUNT [COOKIE]\n"
               "       server_bench rate URL METHOD PATH BODY COOKIE CLIENTS SECONDS\n");
  // Status 2 marks arguments that match neither form.
  return 2;
}
