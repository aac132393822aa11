#include "tests/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace kel::testing {

// Reads the number after the first space of the status line, so "HTTP/1.0 503 ..." gives 503; an
// empty answer has no space and gives 0.
int HttpAnswer::status() const {
  size_t sp = text.find(' ');
  return sp == std::string::npos ? 0 : atoi(text.c_str() + sp + 1);
}

// An answer whose headers never ended yields an empty body.
std::string HttpAnswer::body() const {
  size_t end = text.find("\r\n\r\n");
  return end == std::string::npos ? "" : text.substr(end + 4);
}

HttpAnswer Exchange(uint16_t port, const std::string& request, int timeout_ms,
                    const std::string& source) {
  HttpAnswer answer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  // Binding before connect makes the server see this source address, so a test can act as several
  // distinct clients.
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return answer;
  }
  answer.connected = true;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send stops writing but still reads whatever the server answered, such as an early
    // 413 or 503.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms slices lets the deadline be checked again even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

HttpAnswer Get(uint16_t port, const std::string& target, const std::string& headers) {
  return Exchange(port, "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n");
}

HttpAnswer PostForm(uint16_t port, const std::string& target, const std::string& body,
                    const std::string& headers) {
  return Exchange(port, "POST " + target + " HTTP/1.0\r\n" + headers +
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // A leftover single octet gives two characters and "=="; two octets give three and "=", so "ab"
  // gives "YWI=".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace kel::testing
