#include "service/core/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"

namespace kel::core {

std::vector<std::string> LocalHostAddresses() {
  std::vector<std::string> out;
  char host[256];
  if (gethostname(host, sizeof host) != 0) return out;
  host[sizeof host - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a && out.size() < 100; a = a->ai_next) {
    char dotted[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted)) out.emplace_back(dotted);
  }
  freeaddrinfo(list);
  return out;
}

std::string ListeningAddress() {
  std::string configured = MainKey("IPAddress", "", 249);
  if (configured.empty()) return "";
  for (const std::string& local : LocalHostAddresses())
    if (EqualsNoCase(local, configured)) return local;
  return "";
}

ListenerResult OpenTcpListener(uint16_t port, int backlog) {
  ListenerResult r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.stage = ListenerResult::kSocket;
    r.error = errno;
    return r;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  std::string bind_to = ListeningAddress();
  if (!bind_to.empty()) inet_pton(AF_INET, bind_to.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.stage = ListenerResult::kBind;
    r.error = errno;
    ::close(fd);
    return r;
  }
  if (::listen(fd, backlog) != 0) {
    r.stage = ListenerResult::kListen;
    r.error = errno;
    ::close(fd);
    return r;
  }
  r.fd = fd;
  return r;
}

std::string PeerAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET)
    inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
  return dotted;
}

uint16_t PeerPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

namespace {

// Logs refusals at most once every 10 seconds, so a flood cannot flood the log.
class RefusalLog {
 public:
  void Note(const sockaddr_in& peer, ConnectionGate::Refusal why) {
    ++count_;
    if (logged_ && TickElapsed(TickMs(), last_) < 10000) return;
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    DebugLinef("main", "Connection from %s refused: too many connections %s (%u refused)", dotted,
               why == ConnectionGate::Refusal::kAddress ? "from that address" : "at once", count_);
    logged_ = true;
    last_ = TickMs();
    count_ = 0;
  }

 private:
  bool logged_ = false;
  uint32_t last_ = 0;
  unsigned count_ = 0;
};

// Answers (when asked), drops what the peer already sent so that the close
// does not reset the answer away, and closes; never blocks.
void CloseRefused(int fd, const ListenerAdmission& admission) {
  if (admission.refuse) admission.refuse(fd);
  char sink[4096];
  (void)::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

void RunListenerLoop(int listen_fd, const std::string& connection_thread,
                     const ConnectionHandler& handler, const ListenerAdmission& admission) {
  RefusalLog refusals;
  uint32_t waited_since = TickMs();
  while (!StopRequested()) {
    // Waits in one-second slices so that the stop flag is seen promptly; the
    // overall wait for a connection is unbounded, like a 30-second wait in a loop.
    pollfd p{listen_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (TickElapsed(TickMs(), waited_since) >= 30000) waited_since = TickMs();
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off instead of spinning; the peer waits in the backlog.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      break;  // the socket was shut down or failed
    }
    ConnectionGate* gate = admission.gate;
    uint32_t address = peer.sin_addr.s_addr;
    if (gate) {
      ConnectionGate::Refusal why = gate->Admit(address);
      if (why != ConnectionGate::Refusal::kNone) {
        refusals.Note(peer, why);
        CloseRefused(fd, admission);
        continue;
      }
    }
    if (!StartServiceThread(connection_thread, [handler, fd, gate, address] {
          handler(fd);
          if (gate) gate->Release(address);
        })) {
      DebugLine("main", "Error starting thread");
      GracefulClose(fd);
      if (gate) gate->Release(address);
    }
  }
}

void GracefulClose(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  uint32_t start = TickMs();
  char buf[500];
  const char* reason = nullptr;
  unsigned condition = 0;
  while (!StopRequested() && TickElapsed(TickMs(), start) < 60000) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 5000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      reason = "WinSock reported select condition %u";
      condition = static_cast<unsigned>(errno);
      break;
    }
    if (ready == 0) continue;
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) {
      reason = "WinSock reported ioctlsocket condition %u";
      condition = static_cast<unsigned>(errno);
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      reason = "WinSock reported recv complete";
      break;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      reason = "WinSock reported recv condition %u";
      condition = static_cast<unsigned>(errno);
      break;
    }
  }
  if (reason) {
    char text[96];
    snprintf(text, sizeof text, reason, condition);
    DebugLine("WaitForSocketClose", text);
  }
  ::close(fd);
}

}  // namespace kel::core
