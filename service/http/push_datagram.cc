/*
 * Sends a WSP Push PDU as one UDP datagram using raw BSD sockets. The IPv4 address and the PDU
 * size are checked first. A socket is then opened, bound with SO_REUSEADDR to the WSP source port
 * where possible, and the datagram is sent to the push port. A failed bind is only logged, so the
 * datagram then leaves from a port the system chooses.
 */
#include "service/http/push_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "service/core/log.h"

namespace kel::http {
namespace {

// Owns one UDP descriptor and closes it on destruction. Copying is deleted so the descriptor is
// closed only once, and a failed socket() leaves -1, which is never closed.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool SendPushDatagram(std::string_view ipv4, std::string_view pdu, size_t max_octets,
                      const char* source) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kWapPushPort);
  // The destination is filled in before the size check, so a bad address returns false without any
  // log line.
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &to.sin_addr) != 1) return false;
  if (pdu.size() > max_octets) {
    core::DebugLinef(source, "WAP Push of %zu bytes too large for UDP to %s", pdu.size(),
                     std::string(ipv4).c_str());
    return false;
  }
  Socket s;
  if (s.fd() < 0) {
    core::DebugLinef(source, "Error %lu opening UDP socket", static_cast<unsigned long>(errno));
    return false;
  }
  int on = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(kWspSourcePort);
  from.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    core::DebugLinef(source, "Error %lu binding UDP port %u, sending from another port",
                     static_cast<unsigned long>(errno), kWspSourcePort);
  ssize_t sent =
      ::sendto(s.fd(), pdu.data(), pdu.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // A partial send is treated like an error, and errno is read straight after sendto.
  if (sent != static_cast<ssize_t>(pdu.size())) {
    core::DebugLinef(source, "Error %lu sending WAP Push to %s", static_cast<unsigned long>(errno),
                     std::string(ipv4).c_str());
    return false;
  }
  return true;
}

}  // namespace kel::http
