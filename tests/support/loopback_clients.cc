/*
 * Stand-alone POSIX helpers for client-side tests that share no state: a connect bound to a chosen
 * loopback source, a non-waiting read of received bytes, a thread count read from /proc, and a
 * raise of the descriptor limit.
 */
#include "tests/support/loopback_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace kel::testing {

int ConnectFrom(uint16_t port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Binding before connect fixes the source address, so the server sees `source` as the peer.
  bool up = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  if (up && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // EINPROGRESS means the handshake is still pending. The code waits up to 3000 ms for
    // writability, then reads SO_ERROR, because a failed connect also makes the socket writable.
    up = errno == EINPROGRESS && poll(&p, 1, 3000) == 1 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  if (!up) {
    close(fd);
    return -1;
  }
  // The socket is switched back to blocking so that callers' reads and writes wait.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string Loopback(int a, int b) {
  return "127.0." + std::to_string(a) + "." + std::to_string(b);
}

std::string Pending(int fd) {
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  // No data yet gives "". A return of 0 (the peer closed) or any other error gives "<closed>".
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "";
  return "<closed>";
}

int ThreadCount(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

void RaiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // A hard limit of 4096 gives a soft limit of 4096. A hard limit of RLIM_INFINITY gives 8192.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace kel::testing
